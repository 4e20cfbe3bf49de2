/*
 * Turns the target of an HTTP request into a file under the web root, or into a verdict that says
 * why there is none. A target is cut at its query, percent-decoded, checked segment by segment and
 * appended to the root; the file system then resolves it, and the result is compared with the root
 * once more. That comparison works on text, so the root must be a real path as real_directory
 * gives it. No state is kept between calls, and file system failures come back as empty texts or
 * verdicts.
 */
#include "kestrelvaunty/web/web_files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>

namespace kestrelvaunty::web {

namespace {

// Gives 0 to 15, or -1 for any other character, so that decode can tell a broken escape from the
// digit 0.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent-decoding; false for a broken escape or a decoded NUL.
bool decode(std::string_view in, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '%') {
            // An escape cut short by the end of the text gives -1 here, so "%4" is refused without
            // a read past the end.
            const int a = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
            const int b = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
            if (a < 0 || b < 0) {
                return false;
            }
            // "%2F" gives 2 * 16 + 15 = 47, a '/'. Decoded characters are not looked at again:
            // "%252e" becomes the text "%2e", not a dot.
            c = static_cast<char>(a * 16 + b);
            i += 2;
        }
        if (c == '\0') {
            return false;
        }
        out.push_back(c);
    }
    return true;
}

// The real path of `path`, or empty when it does not exist.
std::string real_path(const std::string& path)
{
    // With a null second argument realpath allocates the result, which is why it is copied and
    // freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The slash after the root matters: with root "/srv/www", the path "/srv/www2/a" begins with the
// same text but lies outside. The root must not be empty, because back() reads its last character.
bool inside(const std::string& root, const std::string& path)
{
    if (path == root) {
        return true;
    }
    // The root "/" holds every path.
    const std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Only `text` is folded to lower case, so `end` must be given in lower case.
bool ends_with(std::string_view text, std::string_view end)
{
    if (text.size() < end.size()) {
        return false;
    }
    for (size_t i = 0; i < end.size(); i++) {
        char c = text[text.size() - end.size() + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != end[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string real_directory(const char* dir)
{
    if (dir == nullptr) {
        return {};
    }
    std::string real = real_path(dir);
    struct stat info {};
    if (real.empty() || ::stat(real.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return {};
    }
    return real;
}

// The result is a view into `target` and lives no longer than it. The cut comes before decoding,
// so an escaped "%3F" stays part of the file name.
std::string_view target_path(std::string_view target)
{
    const size_t end = target.find_first_of("?#");
    return end == std::string_view::npos ? target : target.substr(0, end);
}

ResolvedPath resolve_path(const std::string& root, std::string_view target)
{
    if (root.empty()) {
        return {PathVerdict::missing, {}};
    }
    const std::string_view encoded = target_path(target);
    std::string decoded;
    if (encoded.empty() || encoded.front() != '/' || !decode(encoded, decoded)) {
        return {PathVerdict::refused, {}};
    }
    // Every segment is checked after decoding, so "%2e%2e" and "..%2f" are
    // the same ".." as a plain one. Empty segments ("//") add nothing.
    std::string relative;
    // "/a//b/" is rebuilt as "/a/b", and "/" as the empty text, which leaves the root itself to be
    // looked up.
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) {
            end = decoded.size();
        }
        const std::string_view segment(decoded.data() + start, end - start);
        if (segment == "." || segment == "..") {
            return {PathVerdict::refused, {}};
        }
        if (!segment.empty()) {
            relative += '/';
            relative += segment;
        }
        start = end + 1;
    }

    std::string found = real_path(root + relative);
    if (found.empty()) {
        return {PathVerdict::missing, {}};
    }
    // Symbolic links are resolved, so a link that leads out shows here.
    if (!inside(root, found)) {
        return {PathVerdict::refused, {}};
    }
    struct stat info {};
    if (::stat(found.c_str(), &info) != 0) {
        return {PathVerdict::missing, {}};
    }
    // The index.html may itself be a symbolic link, so the containment check and stat are repeated
    // for it.
    if (S_ISDIR(info.st_mode)) {
        found = real_path(found + "/index.html");
        if (found.empty()) {
            return {PathVerdict::missing, {}};
        }
        if (!inside(root, found)) {
            return {PathVerdict::refused, {}};
        }
        if (::stat(found.c_str(), &info) != 0) {
            return {PathVerdict::missing, {}};
        }
    }
    // A directory named index.html, a FIFO or a device counts as missing.
    if (!S_ISREG(info.st_mode)) {
        return {PathVerdict::missing, {}};
    }
    return {PathVerdict::file, found};
}

// Matches the end of the name without regard to case, so "A.JS" is JavaScript. Each extension
// begins with its only dot, so no row can hide another and their order is free. The result is a
// static text.
const char* content_type(std::string_view path)
{
    struct Type {
        const char* extension;
        const char* type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".ts", "text/plain; charset=utf-8"},
        {".md", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    };
    for (const Type& t : types) {
        if (ends_with(path, t.extension)) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace kestrelvaunty::web

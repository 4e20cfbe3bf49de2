#pragma once
// The files of the web root: which file a request target names, and its
// content type. Internal to the web endpoint.

#include <string>
#include <string_view>

namespace kestrelvaunty::web {

enum class PathVerdict {
    file,     // `path` is a regular file inside the root
    missing,  // no such file inside the root
    refused,  // the target tries to leave the root, or cannot be a path
};

struct ResolvedPath {
    PathVerdict verdict;
    std::string path;  // the file's real path, for PathVerdict::file
};

// The real path of a directory (symbolic links resolved), or empty.
std::string real_directory(const char* dir);

// The file that an origin-form request target ("/a/b.js?x=1") names under
// `root`, a real path as real_directory gives. The query and fragment are
// ignored; percent-escapes are decoded before the path is taken apart, so an
// escaped '.' or '/' counts as one; a "." or ".." segment, a NUL, an escape
// that is not two hexadecimal digits, or a target that does not begin with
// '/' is refused, and so is a file that is reached through a symbolic link
// leading out of the root. A directory stands for its index.html.
ResolvedPath resolve_path(const std::string& root, std::string_view target);

// The Content-Type of a file, by its extension.
const char* content_type(std::string_view path);

// The request target without its query and fragment.
std::string_view target_path(std::string_view target);

}  // namespace kestrelvaunty::web

#include "support/capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "kestrelvaunty/util/report.hpp"

namespace kvtest {

FdCapture::FdCapture(int fd) : fd_(fd)
{
    char name[] = "/tmp/kv-capture-XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::unlink(name);
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
    if (fd_ == 2) {
        // What a test counts of the reports must not depend on the reports
        // of the tests that ran before it in the same process.
        kestrelvaunty::detail::restart_report_limits();
    }
}

FdCapture::~FdCapture()
{
    finish();
}

std::string FdCapture::finish()
{
    // Already finished: a repeated call, or the destructor after finish(), changes nothing and
    // gives the stored text.
    if (saved_ < 0) {
        return text_;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    // After dup2, fd_ shared its file offset with file_, so that offset stands where the last
    // write ended; reading needs the rewind below.
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) {
        text_.append(buf, static_cast<size_t>(n));
    }
    ::close(file_);
    file_ = -1;
    return text_;
}

std::string FdCapture::peek() const
{
    if (saved_ < 0) {
        return text_;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::string text;
    char buf[4096];
    // pread takes its own offset and leaves the shared one alone; moving that would misplace the
    // writes still to come.
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(file_, buf, sizeof buf, offset)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // mkdtemp has replaced the X's in place, so pattern now holds the real name.
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Restore permissions that a test may have taken away, so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const
{
    const std::filesystem::path full = path_ / name;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out << content;
    return full;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_fd(int fd)
{
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

std::string report_prefix(const std::string& file, int line)
{
    return "Erreur dans le fichier " + file + " ligne " + std::to_string(line) + ", ";
}

ReportLines split_reports(const std::string& text, const std::string& file)
{
    std::string escaped;
    for (const char c : file) {
        if (std::strchr(".[]()*+?^$|{}\\", c) != nullptr) {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    // With file "a.cpp", "Erreur dans le fichier a.cpp ligne 12, x" yields the message "x", while
    // "ligne 0" fails [1-9] and becomes a stray.
    const std::regex report("Erreur dans le fichier " + escaped + " ligne [1-9][0-9]*, (.*)");
    ReportLines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, report)) {
            lines.messages.push_back(match[1]);
        } else {
            lines.strays.push_back(line);
        }
    }
    // getline drops line ends, so only the text itself tells whether the last line had one.
    lines.ended = text.empty() || text.back() == '\n';
    return lines;
}

}  // namespace kvtest

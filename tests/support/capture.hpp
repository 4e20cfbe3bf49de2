#pragma once
// Test helpers: capture what a descriptor receives, and temporary folders.

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

// Points `fd` (1 or 2, or any descriptor) at a temporary file until finish()
// or destruction, so that a test can read back the exact bytes written to it.
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Restores the descriptor and returns everything written meanwhile.
    std::string finish();
    // Everything written so far; the capture goes on.
    std::string peek() const;

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

// A fresh directory under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file relative to the directory and returns its full path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// The whole content of a file, or of a descriptor read from its start.
std::string read_file(const std::filesystem::path& path);

// Threads of this process with that name.
inline int threads_named(const std::string& name)
{
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        n += read_file(entry.path() / "comm") == name + "\n" ? 1 : 0;
    }
    return n;
}
std::string read_fd(int fd);

// The report prefix for a source file and line, as the library writes it.
std::string report_prefix(const std::string& file, int line);

// The lines of `text` read as reports of the source file `file` (any line
// number from 1): the messages of those that are, in order; the lines that
// are not; and whether the text is empty or ends with a line end. A last
// line without one is read like the others.
struct ReportLines {
    std::vector<std::string> messages;
    std::vector<std::string> strays;
    bool ended = true;
};
ReportLines split_reports(const std::string& text, const std::string& file);

}  // namespace kvtest

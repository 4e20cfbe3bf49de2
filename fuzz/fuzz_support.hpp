#pragma once
// Shared by the fuzz targets: failed checks, and keeping the library's
// failure reports out of the fuzzer's output.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kvfuzz {

// Where failed checks are written: the original standard error, also once
// descriptor 2 points at /dev/null.
inline int diagnostic_fd = 2;

// The bytes as a C string literal body, for diagnostics.
inline std::string printable(const void* data, size_t size)
{
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

inline std::string printable(const std::string& text)
{
    return printable(text.data(), text.size());
}

// Writes the failed check and aborts, which libFuzzer records as a crash
// and saves the input of.
[[noreturn]] __attribute__((format(printf, 4, 5))) inline void fail(const char* file, int line, const char* condition,
                                                                    const char* format, ...)
{
    char message[4096];
    int n = std::snprintf(message, sizeof message, "%s:%d: check failed: %s\n  ", file, line, condition);
    if (n < 0) {
        n = 0;
    }
    if (static_cast<size_t>(n) < sizeof message) {
        va_list args;
        va_start(args, format);
        const int m = std::vsnprintf(message + n, sizeof message - static_cast<size_t>(n), format, args);
        va_end(args);
        n += m < 0 ? 0 : m;
    }
    size_t length = static_cast<size_t>(n) < sizeof message - 1 ? static_cast<size_t>(n) : sizeof message - 2;
    message[length++] = '\n';
    ssize_t written;
    do {
        written = ::write(diagnostic_fd, message, length);
    } while (written < 0 && errno == EINTR);
    std::abort();
}

// Sends descriptor 2 to /dev/null before fuzzing starts, keeping libFuzzer's
// own output and the sanitizers' reports on the original standard error.
//
// The request and discovery paths write a failure report to descriptor 2 for
// nearly every malformed input, which would bury the fuzzer's output. A plain
// dup2 here would also silence libFuzzer, whose stdio stream is bound to
// descriptor 2, so the target asks libFuzzer for -close_fd_mask=2 instead
// (LLVMFuzzerInitialize may edit argv, and runs before the flags are read):
// right after this call libFuzzer duplicates descriptor 2 for itself and the
// sanitizers, then points descriptor 2 at /dev/null. The duplicate taken here
// serves the target's own diagnostics. KV_FUZZ_REPORTS=1 in the environment
// leaves descriptor 2 alone, to read the reports while replaying an input.
inline void quiet_stderr(int* argc, char*** argv)
{
    const char* show = std::getenv("KV_FUZZ_REPORTS");
    if (show != nullptr && std::strcmp(show, "1") == 0) {
        return;
    }
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved >= 0) {
        diagnostic_fd = saved;
    }

    // The edited argv must outlive the fuzzer run.
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    long mask = 2;
    bool replaced = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        static constexpr char flag[] = "-close_fd_mask=";
        if (arg.compare(0, sizeof flag - 1, flag) == 0) {
            // A mask given on the command line keeps its other bits.
            mask |= std::strtol(arg.c_str() + sizeof flag - 1, nullptr, 10);
            arg = flag + std::to_string(mask);
            replaced = true;
        }
        storage.push_back(arg);
    }
    if (!replaced) {
        storage.push_back("-close_fd_mask=2");
    }
    for (std::string& arg : storage) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    *argc = static_cast<int>(storage.size());
    *argv = pointers.data();
}

}  // namespace kvfuzz

#define KVF_CHECK(condition, ...) \
    do { \
        if (!(condition)) { \
            ::kvfuzz::fail(__FILE__, __LINE__, #condition, __VA_ARGS__); \
        } \
    } while (0)

#pragma once
// Failure reports: one line on descriptor 2, written in a single write(2).
//
//   Erreur dans le fichier <file> ligne <line>, <message>[<separator><detail>]\n
//
// <file> is the base name of the reporting source file and <line> the line of
// the reporting statement; both come from the macros below, so a report names
// the place that wrote it. Because the whole line leaves in one write, reports
// from several threads never interleave, and they follow descriptor 2 wherever
// it points (the error log's file once it runs).
//
// An application may take the lines instead (set_report_handler below): the
// handler then gets each whole line, newline included, and nothing reaches
// descriptor 2.
//
// Reports that a peer can cause at will (a bad request, a connection left
// waiting, a refused handshake) go through the _LIMITED forms, so that a
// stranger cannot fill the log: each such statement is a kind of its own,
// whose first `ReportLimit::burst` lines are written as the plain forms write
// them, then at most one line per second. A line written after others of its
// kind were held back ends with " (N rapports semblables supprimés)".

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace kestrelvaunty {

// Receives one whole report line (`length` bytes, the last one '\n'; not
// NUL-terminated) and the context given to set_report_handler.
using ReportFn = void (*)(const char* line, size_t length, void* context);

// Routes every report of the library to `fn` instead of descriptor 2; a null
// `fn` puts the default back (one write(2) to descriptor 2). Thread-safe.
// Reports come from the library's threads, so the handler may run in several
// threads at once; it must not call set_report_handler itself. Once
// set_report_handler returns, no call of the previous handler is still
// running, so its context may go. A report made from inside the handler (a
// library call that fails there) goes to descriptor 2 rather than back in.
void set_report_handler(ReportFn fn, void* context) noexcept;

}  // namespace kestrelvaunty

namespace kestrelvaunty::detail {

// Hands a finished line to the application's handler, or writes it to
// descriptor 2 in one write(2).
void deliver_report(const char* line, std::size_t length) noexcept;

// The clock of the report limits, in nanoseconds from any fixed point, for
// tests; null puts the system's monotonic clock back. Every change, and
// restart_report_limits, starts every limit afresh.
using ReportClock = std::int64_t (*)() noexcept;
void set_report_clock(ReportClock clock) noexcept;
void restart_report_limits() noexcept;

// The rate of one kind of report (one statement). Constant-initialised, so a
// function-local static of it costs no guard; thread-safe without a lock.
class ReportLimit {
public:
    // Lines written at once before the rate applies: as many as one client's
    // end writes of a kind (its three failed requests), so that a single
    // client's reports stay whole.
    static constexpr int burst = 3;
    static constexpr std::int64_t interval_ns = 1000 * 1000 * 1000;

    constexpr ReportLimit() noexcept = default;
    ReportLimit(const ReportLimit&) = delete;
    ReportLimit& operator=(const ReportLimit&) = delete;

    // True when a line of this kind may be written now; `*suppressed` is
    // then how many were held back since the last one written.
    bool admit(unsigned long* suppressed) noexcept;

private:
    static constexpr std::int64_t never = INT64_MIN;
    // When the next line would be on time at the steady rate (the generic
    // cell rate algorithm); up to `burst - 1` intervals early are allowed.
    std::atomic<std::int64_t> due_{never};
    std::atomic<unsigned long> suppressed_{0};
    // The generation of the clock that due_ and suppressed_ belong to, or
    // `resetting` while one thread starts them afresh for a new one.
    static constexpr unsigned resetting = ~0u;
    std::atomic<unsigned> generation_{0};
};

// Base name of a path known at compile time ("a/b/file.cpp" -> "file.cpp").
consteval const char* source_base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

// Longest report line; longer messages are cut, the newline always stays.
inline constexpr std::size_t report_capacity = 1024;

// Appends text to buf[*len..] without passing `capacity - 1` (room for '\n').
inline void report_append(char* buf, std::size_t* len, std::size_t capacity, const char* text) noexcept
{
    while (*text != '\0' && *len + 1 < capacity) {
        buf[(*len)++] = *text++;
    }
}

// `value` in decimal into `number` (16 bytes), NUL-terminated.
inline void report_decimal(unsigned long value, char* number) noexcept
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 15);
    for (int i = 0; i < n; ++i) {
        number[i] = digits[n - 1 - i];
    }
    number[n] = '\0';
}

// Writes one report line. `separator` and `detail` may be null (message form).
// `suppressed`: lines of its kind held back before it, noted at its end.
inline void report_line(const char* file, int line, const char* message, const char* separator, const char* detail,
                        unsigned long suppressed = 0) noexcept
{
    char buf[report_capacity];
    std::size_t len = 0;
    char number[16];
    report_decimal(line < 0 ? 0u : static_cast<unsigned>(line), number);

    report_append(buf, &len, sizeof buf, "Erreur dans le fichier ");
    report_append(buf, &len, sizeof buf, file);
    report_append(buf, &len, sizeof buf, " ligne ");
    report_append(buf, &len, sizeof buf, number);
    report_append(buf, &len, sizeof buf, ", ");
    report_append(buf, &len, sizeof buf, message != nullptr ? message : "");
    if (separator != nullptr && detail != nullptr) {
        report_append(buf, &len, sizeof buf, separator);
        report_append(buf, &len, sizeof buf, detail);
    }
    if (suppressed > 0) {
        char count[16];
        report_decimal(suppressed, count);
        report_append(buf, &len, sizeof buf, " (");
        report_append(buf, &len, sizeof buf, count);
        report_append(buf, &len, sizeof buf,
                      suppressed == 1 ? " rapport semblable supprimé)" : " rapports semblables supprimés)");
    }
    buf[len++] = '\n';
    deliver_report(buf, len);
}

// perror form: the message, ": ", the system's text for the current errno.
inline void report_errno(const char* file, int line, const char* message, unsigned long suppressed = 0) noexcept
{
    const int saved = errno;
    char text[256];
    // GNU strerror_r may return a static text instead of filling `text`.
    const char* detail = ::strerror_r(saved, text, sizeof text);
    report_line(file, line, message, ": ", detail, suppressed);
    errno = saved;
}

}  // namespace kestrelvaunty::detail

// The file that a report line names: the reporting source file, or, for a
// module written in several files, the module's one file name, which such a
// file defines as KV_REPORT_FILE_NAME before its first include.
#ifndef KV_REPORT_FILE_NAME
#define KV_REPORT_FILE_NAME ::kestrelvaunty::detail::source_base_name(__FILE__)
#endif

// The three forms. The socket form needs net/server.hpp (serrno, serrlib).
#define KV_REPORT_PERROR(message) ::kestrelvaunty::detail::report_errno(KV_REPORT_FILE_NAME, __LINE__, (message))
#define KV_REPORT_MESSAGE(message) \
    ::kestrelvaunty::detail::report_line(KV_REPORT_FILE_NAME, __LINE__, (message), nullptr, nullptr)
#define KV_REPORT_SOCKET(message) \
    ::kestrelvaunty::detail::report_line(KV_REPORT_FILE_NAME, __LINE__, (message), " : ", \
                                         ::kestrelvaunty::serrlib[::kestrelvaunty::serrno])

// The same three forms, limited by kind (see the top of this file). The
// statement is the kind: a second statement with the same message is another.
#define KV_REPORT_LIMITED_(report) \
    do { \
        static ::kestrelvaunty::detail::ReportLimit kv_report_limit_; \
        unsigned long kv_report_suppressed_ = 0; \
        if (kv_report_limit_.admit(&kv_report_suppressed_)) { \
            report; \
        } \
    } while (false)
#define KV_REPORT_PERROR_LIMITED(message) \
    KV_REPORT_LIMITED_( \
        ::kestrelvaunty::detail::report_errno(KV_REPORT_FILE_NAME, __LINE__, (message), kv_report_suppressed_))
#define KV_REPORT_MESSAGE_LIMITED(message) \
    KV_REPORT_LIMITED_(::kestrelvaunty::detail::report_line(KV_REPORT_FILE_NAME, __LINE__, (message), nullptr, \
                                                            nullptr, kv_report_suppressed_))
// The message form limited by a ReportLimit of the caller's choosing, for a
// statement that reports several kinds.
#define KV_REPORT_MESSAGE_LIMITED_BY(limit, message) \
    do { \
        unsigned long kv_report_suppressed_ = 0; \
        if ((limit).admit(&kv_report_suppressed_)) { \
            ::kestrelvaunty::detail::report_line(KV_REPORT_FILE_NAME, __LINE__, (message), nullptr, nullptr, \
                                                 kv_report_suppressed_); \
        } \
    } while (false)
#define KV_REPORT_SOCKET_LIMITED(message) \
    KV_REPORT_LIMITED_(::kestrelvaunty::detail::report_line(KV_REPORT_FILE_NAME, __LINE__, (message), " : ", \
                                                            ::kestrelvaunty::serrlib[::kestrelvaunty::serrno], \
                                                            kv_report_suppressed_))

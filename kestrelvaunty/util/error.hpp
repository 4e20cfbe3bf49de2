#pragma once
// The error log: sends the process's standard error into a per-run file.

#include <cstdint>

namespace kestrelvaunty {

struct ErrorLog {
    int32_t active;        // 1 while a log runs
    char* filename;        // owned copy of the log file's name
    int32_t saved_stderr;  // what descriptor 2 referred to before the start
    int64_t start_time;    // seconds since the epoch; 0 when inactive
    void (*end)();
    void (*exit_ok)();
    void (*exit_err)();
    void (*exit_status)(int status);
    void (*exit_msg)(int status, const char* format, ...);
    void (*add)(const char* format, ...);
    void (*printerr)(const char* format, ...);
    void (*printadd)(const char* format, ...);
};

// The process-wide log. Slots are filled from a successful start until end.
extern ErrorLog error;

// Starts a log in "err-<seconds>.log" in the working directory.
void error_init();
// Starts a log in `path` (the record keeps its own copy).
void error_finit(const char* path);

// Writes the closing line, points descriptor 2 back, closes the log file.
// Does nothing when no log is active.
void end();
// End the log (when active) and the process with status 0, 1, or `status`.
[[noreturn]] void exit_ok();
[[noreturn]] void exit_err();
[[noreturn]] void exit_status(int status);
// Writes the message on standard output, then exit_status(status).
[[noreturn]] void exit_msg(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes to standard error (the log while one runs).
void add(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes to what standard error was before the log; nothing when inactive.
void printerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printerr, then add, with identical text; add alone when inactive.
void printadd(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Points fd at what fd2 refers to and closes fd2. Returns a new descriptor
// for what fd referred to before, or -1.
int redirect_fd(int fd, int fd2);
// As redirect_fd, but fd2 stays open.
int redirect_fd2(int fd, int fd2);

}  // namespace kestrelvaunty

#include "kestrelvaunty/util/error.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

ErrorLog error = {};

namespace {

// A formatted message, kept whole so that it leaves in one write(2): lines
// from several threads then never interleave in the log.
class Message {
public:
    Message(const char* format, va_list args)
    {
        if (format == nullptr) {
            return;
        }
        va_list first;
        va_copy(first, args);
        const int length = std::vsnprintf(local_, sizeof local_, format, first);
        va_end(first);
        if (length < 0) {
            return;
        }
        if (static_cast<size_t>(length) < sizeof local_) {
            size_ = static_cast<size_t>(length);
            return;
        }
        heap_ = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (heap_ == nullptr) {
            // Out of memory: the message goes out cut to the local room.
            size_ = sizeof local_ - 1;
            return;
        }
        std::vsnprintf(heap_, static_cast<size_t>(length) + 1, format, args);
        size_ = static_cast<size_t>(length);
    }
    ~Message() { std::free(heap_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    void write_to(int fd) const;

private:
    char local_[1024] = {};
    char* heap_ = nullptr;
    size_t size_ = 0;
};

// Writes everything; a regular file or a terminal takes it in one call, the
// loop only matters after an interruption or a short write.
void write_all(int fd, const char* text, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text += written;
        size -= static_cast<size_t>(written);
    }
}

void Message::write_to(int fd) const
{
    write_all(fd, heap_ != nullptr ? heap_ : local_, size_);
}

void write_line(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void write_line(int fd, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const Message line(format, args);
    va_end(args);
    line.write_to(fd);
}

enum RedirectStep { STEP_NONE, STEP_DUPLICATE, STEP_REDIRECT, STEP_CLOSE };

// redirect_fd and redirect_fd2, telling which step failed: after a failed
// close of fd2 that descriptor is gone, before it fd2 is still the caller's.
int redirect(int fd, int fd2, bool close_fd2, RedirectStep* failed)
{
    *failed = STEP_NONE;
    const int copy = ::dup(fd);
    if (copy < 0) {
        *failed = STEP_DUPLICATE;
        KV_REPORT_PERROR("Erreur pendant la duplication ");
        return -1;
    }
    if (::dup2(fd2, fd) < 0) {
        *failed = STEP_REDIRECT;
        KV_REPORT_PERROR("Erreur pendant le changement de fd ");
        ::close(copy);
        return -1;
    }
    if (close_fd2 && ::close(fd2) != 0) {
        *failed = STEP_CLOSE;
        KV_REPORT_PERROR("Erreur pendant la fermeture de fd2 ");
        // Nobody would learn the copy's number: release it rather than leak.
        ::close(copy);
        return -1;
    }
    return copy;
}

void start_log(const char* name)
{
    if (error.active != 0) {
        (error.end != nullptr ? error.end : &end)();
    }

    if (name == nullptr) {
        errno = EFAULT;
        KV_REPORT_PERROR("Erreur lors de l'ouverture du fichier de log ");
        return;
    }
    // Never truncated: a run appends after whatever the file holds. The
    // default name can be guessed, so a symbolic link planted there is not
    // followed: it would make the process create or write a file of the
    // planter's choosing.
    const int fd = ::open(name, O_RDWR | O_CREAT | O_NOFOLLOW, 0700);
    if (fd < 0) {
        KV_REPORT_PERROR("Erreur lors de l'ouverture du fichier de log ");
        return;
    }
    if (::lseek(fd, 0, SEEK_END) < 0) {
        KV_REPORT_PERROR("Erreur lors du deplacement dans le fichier ");
        ::close(fd);
        return;
    }

    RedirectStep failed;
    const int saved = redirect(2, fd, true, &failed);
    if (saved < 0) {
        if (failed != STEP_CLOSE) {
            ::close(fd);
        }
        error.saved_stderr = -1;
        KV_REPORT_MESSAGE("Impossible de rediriger la sortie d'erreur standard");
        return;
    }

    std::free(error.filename);  // left behind by an end that failed
    error.saved_stderr = saved;
    error.filename = ::strdup(name);
    error.start_time = static_cast<int64_t>(std::time(nullptr));
    error.end = &end;
    error.exit_ok = &exit_ok;
    error.exit_err = &exit_err;
    error.exit_status = &exit_status;
    error.exit_msg = &exit_msg;
    error.add = &add;
    error.printerr = &printerr;
    error.printadd = &printadd;
    write_line(2, "----- Log processus %d (timestamp : %ld) -----\n", static_cast<int>(::getpid()),
               static_cast<long>(error.start_time));
    error.active = 1;
}

// The exit operations go through the slots; with no log running the slots
// are empty and the operations themselves stand in, so the process still
// ends with the status asked for.
[[noreturn]] void leave_with(int status)
{
    (error.exit_status != nullptr ? error.exit_status : &exit_status)(status);
    // A slot holding a function that returns must not keep the process alive.
    std::exit(status);
}

}  // namespace

void error_init()
{
    // Room for "err-" + any 64-bit seconds count + ".log": 19 bytes would cut
    // a count of more than 10 digits, and two runs would share a cut name.
    char name[32];
    std::snprintf(name, sizeof name, "err-%ld.log", static_cast<long>(std::time(nullptr)));
    start_log(name);
}

void error_finit(const char* path)
{
    start_log(path);
}

void end()
{
    if (error.active == 0) {
        return;
    }
    write_line(2, "----- Fin log processus %d (temps en seconde : %ld) -----\n", static_cast<int>(::getpid()),
               static_cast<long>(static_cast<int64_t>(std::time(nullptr)) - error.start_time));

    RedirectStep failed;
    const int log_fd = redirect(2, error.saved_stderr, true, &failed);
    if (log_fd < 0) {
        if (failed == STEP_CLOSE) {
            // Descriptor 2 is back and the saved descriptor is gone; keeping
            // its number would let printerr write to whatever reuses it.
            error.saved_stderr = -1;
        }
        KV_REPORT_MESSAGE("Impossible de rediriger la sortie d'erreur standard");
        return;
    }
    error.saved_stderr = -1;  // closed by the redirection
    if (::close(log_fd) != 0) {
        KV_REPORT_PERROR("Erreur pendant la fermeture du fichier de log ");
        return;
    }

    std::free(error.filename);
    error.filename = nullptr;
    error.start_time = 0;
    error.end = nullptr;
    error.exit_ok = nullptr;
    error.exit_err = nullptr;
    error.exit_status = nullptr;
    error.exit_msg = nullptr;
    error.add = nullptr;
    error.printerr = nullptr;
    error.printadd = nullptr;
    error.active = 0;
}

void exit_ok()
{
    leave_with(0);
}

void exit_err()
{
    leave_with(1);
}

void exit_status(int status)
{
    (error.end != nullptr ? error.end : &end)();
    std::exit(status);  // normal exit: stdio buffers are flushed
}

void exit_msg(int status, const char* format, ...)
{
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vfprintf(stdout, format, args);
        va_end(args);
        // Out before the closing line, in case the two streams meet.
        std::fflush(stdout);
    }
    leave_with(status);
}

void add(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const Message text(format, args);
    va_end(args);
    text.write_to(2);
}

void printerr(const char* format, ...)
{
    // Without a log there is no saved descriptor to write to: nothing goes out.
    if (error.active == 0 || error.saved_stderr < 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    const Message text(format, args);
    va_end(args);
    text.write_to(error.saved_stderr);
}

void printadd(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const Message text(format, args);
    va_end(args);
    // Without a log, standard error is the terminal already: one copy only.
    if (error.active != 0 && error.saved_stderr >= 0) {
        text.write_to(error.saved_stderr);
    }
    text.write_to(2);
}

int redirect_fd(int fd, int fd2)
{
    RedirectStep failed;
    return redirect(fd, fd2, true, &failed);
}

int redirect_fd2(int fd, int fd2)
{
    RedirectStep failed;
    return redirect(fd, fd2, false, &failed);
}

}  // namespace kestrelvaunty

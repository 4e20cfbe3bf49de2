#include "kestrelvaunty/util/report.hpp"

#include <cerrno>

#include <pthread.h>
#include <unistd.h>

namespace kestrelvaunty {

namespace {

// The handler and its context change together under the write lock; a
// report holds the read lock while it calls the handler, so reports run
// their handler side by side and set_report_handler waits until the calls
// of the old one are over. A pthread lock, statically initialised, serves
// reports made before main and never throws.
pthread_rwlock_t handler_lock = PTHREAD_RWLOCK_INITIALIZER;
ReportFn handler = nullptr;
void* handler_context = nullptr;

// Set while this thread runs the handler: a report made from inside it goes
// to descriptor 2 instead of taking the read lock a second time.
thread_local bool in_handler = false;

void write_to_stderr(const char* line, std::size_t length) noexcept
{
    ssize_t written;
    do {
        written = ::write(2, line, length);
    } while (written < 0 && errno == EINTR);
}

}  // namespace

void set_report_handler(ReportFn fn, void* context) noexcept
{
    pthread_rwlock_wrlock(&handler_lock);
    handler = fn;
    handler_context = fn != nullptr ? context : nullptr;
    pthread_rwlock_unlock(&handler_lock);
}

namespace detail {

void deliver_report(const char* line, std::size_t length) noexcept
{
    // A report never changes errno for the code that made it.
    const int saved = errno;
    if (!in_handler && pthread_rwlock_rdlock(&handler_lock) == 0) {
        if (handler != nullptr) {
            in_handler = true;
            handler(line, length, handler_context);
            in_handler = false;
            pthread_rwlock_unlock(&handler_lock);
            errno = saved;
            return;
        }
        pthread_rwlock_unlock(&handler_lock);
    }
    write_to_stderr(line, length);
    errno = saved;
}

}  // namespace detail

}  // namespace kestrelvaunty

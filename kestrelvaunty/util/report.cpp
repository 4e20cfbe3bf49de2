#include "kestrelvaunty/util/report.hpp"

#include <cerrno>
#include <ctime>

#include <pthread.h>
#include <sched.h>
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

std::int64_t monotonic_ns() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}

std::atomic<detail::ReportClock> report_clock{monotonic_ns};
// A limit whose generation is older than this one starts afresh.
std::atomic<unsigned> limits_generation{1};

}  // namespace

void set_report_handler(ReportFn fn, void* context) noexcept
{
    pthread_rwlock_wrlock(&handler_lock);
    handler = fn;
    handler_context = fn != nullptr ? context : nullptr;
    pthread_rwlock_unlock(&handler_lock);
}

namespace detail {

void set_report_clock(ReportClock clock) noexcept
{
    report_clock.store(clock != nullptr ? clock : monotonic_ns);
    restart_report_limits();
}

void restart_report_limits() noexcept
{
    // A generation is never the value that marks a limit being reset.
    if (limits_generation.fetch_add(1) + 1 == ~0u) {
        limits_generation.fetch_add(1);
    }
}

bool ReportLimit::admit(unsigned long* suppressed) noexcept
{
    const unsigned generation = limits_generation.load(std::memory_order_acquire);
    unsigned seen = generation_.load(std::memory_order_acquire);
    while (seen != generation) {
        // Only after a change of clock (tests): one thread starts the limit
        // afresh while the others wait, so that no thread counts against
        // the state of the clock before.
        if (seen != resetting && generation_.compare_exchange_weak(seen, resetting, std::memory_order_acquire)) {
            due_.store(never, std::memory_order_relaxed);
            suppressed_.store(0, std::memory_order_relaxed);
            generation_.store(generation, std::memory_order_release);
            break;
        }
        sched_yield();
        seen = generation_.load(std::memory_order_acquire);
    }
    const std::int64_t now = report_clock.load(std::memory_order_relaxed)();
    constexpr std::int64_t early = (burst - 1) * interval_ns;
    std::int64_t due = due_.load(std::memory_order_relaxed);
    for (;;) {
        if (due != never && now < due - early) {
            suppressed_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const std::int64_t next = (due == never || due < now ? now : due) + interval_ns;
        if (due_.compare_exchange_weak(due, next, std::memory_order_relaxed)) {
            break;
        }
    }
    *suppressed = suppressed_.exchange(0, std::memory_order_relaxed);
    return true;
}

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

#include "kestrelvaunty/net/outbound.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

namespace {

// Bytes waiting for the socket: queue[head..] is still to be written.
struct PendingBytes {
    std::string bytes;
    size_t head = 0;

    size_t size() const { return bytes.size() - head; }
};

}  // namespace

struct Outbound final : OutputAccount {
    enum class State : uint8_t { open, cut, broken, closed };

    std::mutex lock;
    // One reference for the owner (outbound_open to outbound_close), one while
    // the writer watches the connection, one for each writer step or cut in
    // progress, one held by the partner.
    std::atomic<int> refs{1};
    int fd;
    State state = State::open;
    bool fd_closed = false;               // under shutdown_lock(this), not under `lock`: see outbound_shutdown
    bool registered = false;              // in writer.connections
    bool owns_fd = false;                 // lingering: the owner has gone, the descriptor is ours to close
    bool refusing = false;                // takes no new message (outbound_stop_posts); the queue still drains
    std::unique_ptr<PendingBytes> queue;  // null while nothing waits
    Outbound* partner = nullptr;          // the client's other connection (a reference of ours)
    std::chrono::steady_clock::time_point linger_until{};

    Outbound(int descriptor, size_t hard) : OutputAccount(retain, cut_off, hard), fd(descriptor) {}

    void account(size_t pending, size_t held) { output_update(pending, held); }

    // Listed with the budget means a queue, which only a holder of a
    // reference (the owner, the writer) drops, and unlists first.
    static bool retain(OutputAccount* self)
    {
        static_cast<Outbound*>(self)->refs.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    static void cut_off(OutputAccount* self);
};

namespace {

constexpr int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL;

using Clock = std::chrono::steady_clock;

// A writer with nothing to watch for this long ends; the next queue starts
// another one. Connections that fall behind now and then do not start a
// thread each time, and a server with no slow reader keeps none.
constexpr int writer_idle_ms = 1000;
// How often the writer looks at lingering connections' deadlines and at the
// soft limits while it runs.
constexpr int tick_ms = 100;

constexpr size_t most_lingering = 256;

std::atomic<size_t> default_limit{OUTBOUND_DEFAULT_LIMIT};
std::atomic<size_t> default_soft_limit{OUTBOUND_DEFAULT_SOFT_LIMIT};
std::atomic<int> default_soft_ms{OUTBOUND_DEFAULT_SOFT_MS};
std::atomic<int> linger_ms{5000};

// What an allocation of `n` bytes takes from the heap (glibc: an 8-byte
// header, 16-byte steps, 32 bytes at least).
constexpr size_t heap_block(size_t n)
{
    return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15});
}

// Memory that a queue holds: its record and its buffer.
size_t held_by(const PendingBytes& q)
{
    return heap_block(sizeof(PendingBytes)) + (q.bytes.capacity() > 15 ? heap_block(q.bytes.capacity() + 1) : 0);
}

// Shutting a connection down must not wait behind the connection's lock
// (a post, a flush, the budget's cut in progress), yet must
// never reach a descriptor that its owner has closed since and the system
// may have given to another connection. One of a few process-wide locks
// orders the two instead: both are rare, and a connection's record grows
// by no mutex.
std::mutex& shutdown_lock(const Outbound* out)
{
    static std::mutex locks[16];
    return locks[(reinterpret_cast<uintptr_t>(out) / alignof(Outbound)) % 16];
}

bool output_over_soft();

void unref(Outbound* out)
{
    if (out->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete out;
    }
}

// The writer thread and the connections it watches. Lock order: a
// connection's lock before the writer's, never the other way round.
struct Writer {
    enum class State { idle, running, stopping };

    std::mutex lock;
    State state = State::idle;
    pthread_t thread{};
    bool joinable = false;  // a thread that has ended by itself, not yet joined
    int epoll_fd = -1;
    int wake_fd = -1;  // registered with data 0: no Outbound has that address
    // Each member holds one reference. Events name connections by address
    // only; the writer follows an address only after finding it here, so an
    // event that names a connection already closed does nothing.
    std::unordered_set<Outbound*> connections;
    // Watched connections whose owner has gone (outbound_close_lingering).
    std::vector<Outbound*> lingering;
};
// Never destroyed: connections may still be closed while the process runs
// its exit-time destructors.
Writer& writer = *new Writer;

void* writer_main(void*);

void close_writer_descriptors()
{
    ::close(writer.epoll_fd);
    ::close(writer.wake_fd);
    writer.epoll_fd = -1;
    writer.wake_fd = -1;
}

// Starts the writer; writer.lock held, state idle.
bool start_writer()
{
    if (writer.joinable) {
        // It has already given the lock up for the last time.
        pthread_join(writer.thread, nullptr);
        writer.joinable = false;
    }
    writer.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    writer.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0;
    bool started = writer.epoll_fd >= 0 && writer.wake_fd >= 0 &&
                   ::epoll_ctl(writer.epoll_fd, EPOLL_CTL_ADD, writer.wake_fd, &wake) == 0;
    if (started) {
        // pthread_create gives its error as its result, not in errno.
        const int error = pthread_create(&writer.thread, nullptr, writer_main, nullptr);
        started = error == 0;
        errno = error;
    }
    if (!started) {
        KV_REPORT_PERROR("Impossible de démarrer l'envoi en attente ");
        if (writer.epoll_fd >= 0) {
            ::close(writer.epoll_fd);
        }
        if (writer.wake_fd >= 0) {
            ::close(writer.wake_fd);
        }
        writer.epoll_fd = -1;
        writer.wake_fd = -1;
        return false;
    }
    // Named at once, so that a thread listing tells it from the client
    // threads by the time the connection that needed it is watched.
    pthread_setname_np(writer.thread, "kv-writer");
    writer.state = Writer::State::running;
    return true;
}

// Has the writer watch a connection with queued bytes; out->lock held. False
// (reported) when it cannot.
bool watch(Outbound* out)
{
    std::lock_guard<std::mutex> guard(writer.lock);
    if (writer.state == Writer::State::stopping) {
        return true;  // shutting down: the next post after the stop watches it
    }
    if (writer.state == Writer::State::idle && !start_writer()) {
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = reinterpret_cast<uintptr_t>(out);
    if (::epoll_ctl(writer.epoll_fd, EPOLL_CTL_ADD, out->fd, &ev) != 0) {
        KV_REPORT_PERROR("Impossible de démarrer l'envoi en attente ");
        return false;
    }
    writer.connections.insert(out);
    out->refs.fetch_add(1, std::memory_order_relaxed);
    out->registered = true;
    return true;
}

// Ends the watch; out->lock held. The writer's reference is released here,
// never the last one: the caller holds one too. The descriptor leaves the
// epoll set while it is still open, so a newer connection given the same
// number is never mistaken for this one.
void unwatch(Outbound* out)
{
    out->registered = false;
    std::lock_guard<std::mutex> guard(writer.lock);
    const auto it = writer.connections.find(out);
    if (it == writer.connections.end()) {
        return;  // outbound_stop_writer has taken it over
    }
    writer.connections.erase(it);
    ::epoll_ctl(writer.epoll_fd, EPOLL_CTL_DEL, out->fd, nullptr);
    out->refs.fetch_sub(1, std::memory_order_relaxed);
}

void drop_queue(Outbound* out)
{
    if (out->queue != nullptr) {
        out->queue.reset();
        out->account(0, 0);
    }
    if (out->registered) {
        unwatch(out);
    }
}

// The end of a lingering connection: the descriptor is closed here, under
// the lock that outbound_shutdown takes, so that no shutdown reaches a
// number the system gives to a newer connection; out->lock held.
void end_linger(Outbound* out)
{
    out->state = Outbound::State::closed;
    drop_queue(out);
    out->owns_fd = false;
    {
        std::lock_guard<std::mutex> guard(writer.lock);
        const auto it = std::find(writer.lingering.begin(), writer.lingering.end(), out);
        if (it != writer.lingering.end()) {
            writer.lingering.erase(it);
        }
    }
    std::lock_guard<std::mutex> guard(shutdown_lock(out));
    out->fd_closed = true;
    ::close(out->fd);
}

// A lingering connection that has nothing more to write, or can write
// nothing more, ends; out->lock held.
void end_linger_if_done(Outbound* out)
{
    if (out->owns_fd && (out->queue == nullptr || out->state != Outbound::State::open)) {
        end_linger(out);
    }
}

// The connection is cut off: queue dropped, both ways shut down; out->lock
// held. The partner, with a new reference, for the caller to shut down once
// the lock is released.
Outbound* cut_locked(Outbound* out)
{
    out->state = Outbound::State::cut;
    drop_queue(out);
    ::shutdown(out->fd, SHUT_RDWR);
    end_linger_if_done(out);
    Outbound* other = out->partner;
    if (other != nullptr) {
        other->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return other;
}

// The partner of a connection just cut off goes too, its queue dropped;
// under no lock. Releases the reference that cut_locked took.
void shut_partner(Outbound* other)
{
    if (other == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(other->lock);
        if (other->state == Outbound::State::open) {
            other->state = Outbound::State::cut;
            drop_queue(other);
            ::shutdown(other->fd, SHUT_RDWR);
            end_linger_if_done(other);
        }
    }
    unref(other);
}

// A send that failed for another reason than a full socket; out->lock held.
// Part of a message may be on its way: anything after it would read as the
// rest of a torn message, so the stream ends here.
void broken(Outbound* out, bool torn)
{
    KV_REPORT_PERROR_LIMITED("Impossible d'envoyer les données ");
    serrno = SERR_SEND;
    if (torn) {
        ::shutdown(out->fd, SHUT_WR);
    }
    out->state = Outbound::State::broken;
    drop_queue(out);
}

// Written bytes are dropped from the front once they are the larger part,
// and a buffer left much larger than what waits after a burst is given
// back, so the queue holds little more than twice what waits.
void compact(PendingBytes& q)
{
    if (q.head > 0 && q.head >= q.size()) {
        q.bytes.erase(0, q.head);
        q.head = 0;
        if (q.bytes.capacity() > 2 * q.bytes.size() + 64 * 1024) {
            q.bytes.shrink_to_fit();
        }
    }
}

// How send_now stopped: everything written, the socket full for now, or
// the connection broken.
enum class SendStop { done, full, failed };

// Writes as much of `bytes` as the socket takes now, without waiting; the
// count written.
size_t send_now(int fd, const char* bytes, size_t length, SendStop* stop)
{
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::send(fd, bytes + written, length - written, send_flags);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            *stop = n == 0 || errno == EAGAIN || errno == EWOULDBLOCK ? SendStop::full : SendStop::failed;
            return written;
        }
    }
    *stop = SendStop::done;
    return written;
}

// Writes as much of the queue as the socket takes now; out->lock held.
void flush(Outbound* out)
{
    PendingBytes& q = *out->queue;
    SendStop stop = SendStop::done;
    q.head += send_now(out->fd, q.bytes.data() + q.head, q.size(), &stop);
    if (stop == SendStop::full) {
        compact(q);
        out->account(q.size(), held_by(q));
        return;
    }
    if (stop == SendStop::failed) {
        // A message has been started (a queue always holds a message's
        // rest or whole ones written after it).
        broken(out, true);
        return;
    }
    drop_queue(out);
    if (out->refusing) {
        ::shutdown(out->fd, SHUT_WR);  // the end that outbound_stop_posts held back
    }
}

// One event: the socket can take more.
void writable(Outbound* out)
{
    std::lock_guard<std::mutex> guard(out->lock);
    if (out->registered && out->state == Outbound::State::open && out->queue != nullptr) {
        flush(out);
    }
    end_linger_if_done(out);
}

// Lingering connections whose time is up drop what they still hold.
void expire_lingering()
{
    const Clock::time_point now = Clock::now();
    std::vector<Outbound*> due;
    {
        std::lock_guard<std::mutex> guard(writer.lock);
        for (Outbound* out : writer.lingering) {
            // linger_until is set before the connection is listed and never
            // changes afterwards.
            if (out->linger_until <= now) {
                out->refs.fetch_add(1, std::memory_order_relaxed);
                due.push_back(out);
            }
        }
    }
    for (Outbound* out : due) {
        {
            std::lock_guard<std::mutex> guard(out->lock);
            if (out->owns_fd) {
                end_linger(out);
            }
        }
        unref(out);
    }
}

void* writer_main(void*)
{
    const int epoll_fd = writer.epoll_fd;
    const int wake_fd = writer.wake_fd;
    epoll_event events[64];
    Clock::time_point busy = Clock::now();
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 64, tick_ms);
        if (n < 0 && errno != EINTR) {
            KV_REPORT_PERROR("Impossible d'attendre les connexions ");
        }
        expire_lingering();
        output_enforce();
        if (n <= 0) {
            std::lock_guard<std::mutex> guard(writer.lock);
            if (writer.state != Writer::State::running) {
                continue;
            }
            // The writer also keeps an eye on the soft limits, of WebSocket
            // queues too, for as long as any queue is above its own.
            if (!writer.connections.empty() || output_over_soft()) {
                busy = Clock::now();
            } else if (Clock::now() - busy >= std::chrono::milliseconds(writer_idle_ms)) {
                close_writer_descriptors();
                writer.state = Writer::State::idle;
                writer.joinable = true;
                return nullptr;
            }
            continue;
        }
        busy = Clock::now();
        bool stop = false;
        for (int i = 0; i < n; i++) {
            if (events[i].data.u64 == 0) {
                uint64_t count;
                (void)!::read(wake_fd, &count, sizeof count);
                stop = true;
                continue;
            }
            auto* out = reinterpret_cast<Outbound*>(static_cast<uintptr_t>(events[i].data.u64));
            {
                std::lock_guard<std::mutex> guard(writer.lock);
                if (writer.connections.count(out) == 0) {
                    continue;
                }
                out->refs.fetch_add(1, std::memory_order_relaxed);
            }
            writable(out);
            unref(out);
        }
        if (stop) {
            std::lock_guard<std::mutex> guard(writer.lock);
            if (writer.state == Writer::State::stopping) {
                return nullptr;
            }
        }
    }
}

}  // namespace

// --- The budget ----------------------------------------------------------------

// Every account that holds something, what they hold in all, and how many
// are above their soft limit.
struct OutputBudget {
    std::mutex lock;
    OutputAccount* first = nullptr;
    std::atomic<size_t> total{0};
    std::atomic<size_t> limit{0};  // 0: the default, worked out at first use
    std::atomic<int> over_soft{0};
    // Soft limits are looked at no more often than this, and not before.
    std::atomic<int64_t> next_sweep_ns{0};
    // One thread cuts at a time, so that two of them never both cut a
    // client for the same excess.
    std::mutex enforcing;
    // Cuts of each kind less than a second after the last report of that
    // kind are not reported again.
    Clock::time_point budget_reported{};
    Clock::time_point soft_reported{};

    static void update(OutputAccount* a, size_t pending, size_t held);
    static void enforce();
    OutputAccount* choose(Clock::time_point now, bool* soft);
    size_t budget();
};

namespace {

// Never destroyed: connections may still be closed while the process runs
// its exit-time destructors.
OutputBudget& output_budget = *new OutputBudget;

constexpr size_t least_default_budget = 64 * 1024 * 1024;
constexpr auto sweep_interval = std::chrono::milliseconds(100);
constexpr auto report_gap = std::chrono::seconds(1);

size_t default_budget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return least_default_budget;
    }
    return std::max(least_default_budget, static_cast<size_t>(pages) / 8 * static_cast<size_t>(page_size));
}

bool output_over_soft()
{
    return output_budget.over_soft.load(std::memory_order_relaxed) > 0;
}

int64_t ns_of(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Has the writer thread run while a queue is above its soft limit, so that
// the limit is kept even when nothing else is queued meanwhile.
void keep_writer_for_soft_limits()
{
    // A start that failed (no descriptor, no thread) is tried again a
    // second later, not at every post meanwhile.
    static Clock::time_point failed_at{};
    std::lock_guard<std::mutex> guard(writer.lock);
    const Clock::time_point now = Clock::now();
    if (writer.state == Writer::State::idle && now - failed_at >= std::chrono::seconds(1) && !start_writer()) {
        failed_at = now;
    }
}

}  // namespace

size_t OutputBudget::budget()
{
    size_t b = limit.load(std::memory_order_relaxed);
    if (b == 0) {
        size_t expected = 0;
        b = default_budget();
        if (!limit.compare_exchange_strong(expected, b, std::memory_order_relaxed)) {
            b = expected;
        }
    }
    return b;
}

void OutputBudget::update(OutputAccount* a, size_t pending, size_t held)
{
    OutputBudget& b = output_budget;
    std::lock_guard<std::mutex> guard(b.lock);
    if (held > 0 && a->held_ == 0) {
        a->prev_ = nullptr;
        a->next_ = b.first;
        if (b.first != nullptr) {
            b.first->prev_ = a;
        }
        b.first = a;
    } else if (held == 0 && a->held_ > 0) {
        (a->prev_ != nullptr ? a->prev_->next_ : b.first) = a->next_;
        if (a->next_ != nullptr) {
            a->next_->prev_ = a->prev_;
        }
        a->prev_ = a->next_ = nullptr;
        a->cutting_ = false;
    }
    if (held >= a->held_) {
        b.total.fetch_add(held - a->held_, std::memory_order_relaxed);
    } else {
        b.total.fetch_sub(a->held_ - held, std::memory_order_relaxed);
    }
    a->held_ = held;
    a->pending_ = pending;
    const bool over = pending > a->soft_limit;
    if (over && !a->over_soft_) {
        a->over_soft_ = true;
        a->over_since_ = Clock::now();
        b.over_soft.fetch_add(1, std::memory_order_relaxed);
    } else if (!over && a->over_soft_) {
        a->over_soft_ = false;
        b.over_soft.fetch_sub(1, std::memory_order_relaxed);
    }
}

// The next account to cut, under the lock: the one that holds the most
// while the total is past the budget, else one that has stayed above its
// soft limit for its soft time.
OutputAccount* OutputBudget::choose(Clock::time_point now, bool* soft)
{
    if (total.load(std::memory_order_relaxed) > budget()) {
        OutputAccount* largest = nullptr;
        for (OutputAccount* a = first; a != nullptr; a = a->next_) {
            if (!a->cutting_ && (largest == nullptr || a->held_ > largest->held_)) {
                largest = a;
            }
        }
        if (largest != nullptr) {
            *soft = false;
            return largest;
        }
    }
    if (over_soft.load(std::memory_order_relaxed) == 0 || ns_of(now) < next_sweep_ns.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    for (OutputAccount* a = first; a != nullptr; a = a->next_) {
        if (a->over_soft_ && !a->cutting_ && now - a->over_since_ >= std::chrono::milliseconds(a->soft_ms)) {
            *soft = true;
            return a;
        }
    }
    next_sweep_ns.store(ns_of(now + sweep_interval), std::memory_order_relaxed);
    return nullptr;
}

OutputAccount::OutputAccount(RetainFn retain, CutFn cut) : OutputAccount(retain, cut, 0) {}

OutputAccount::OutputAccount(RetainFn retain, CutFn cut, size_t hard)
    : soft_limit(default_soft_limit.load(std::memory_order_relaxed)),
      soft_ms(default_soft_ms.load(std::memory_order_relaxed)),
      hard_limit(hard > 0 ? hard : default_limit.load(std::memory_order_relaxed)),
      retain_(retain),
      cut_(cut)
{
}

OutputAccount::~OutputAccount()
{
    if (held_ > 0 || over_soft_) {
        OutputBudget::update(this, 0, 0);
    }
}

void OutputAccount::output_update(size_t pending, size_t held)
{
    OutputBudget::update(this, pending, held);
}

void output_enforce()
{
    OutputBudget::enforce();
}

void OutputBudget::enforce()
{
    OutputBudget& b = output_budget;
    const bool soft_due = b.over_soft.load(std::memory_order_relaxed) > 0 &&
                          ns_of(Clock::now()) >= b.next_sweep_ns.load(std::memory_order_relaxed);
    if (!soft_due && b.total.load(std::memory_order_relaxed) <= b.budget()) {
        return;
    }
    if (soft_due) {
        keep_writer_for_soft_limits();
    }
    std::unique_lock<std::mutex> running(b.enforcing, std::try_to_lock);
    if (!running.owns_lock()) {
        return;  // the thread that holds it cuts what is due
    }
    for (;;) {
        OutputAccount* victim = nullptr;
        bool soft = false;
        bool report = false;
        {
            std::lock_guard<std::mutex> guard(b.lock);
            const Clock::time_point now = Clock::now();
            victim = b.choose(now, &soft);
            if (victim == nullptr) {
                break;
            }
            victim->cutting_ = true;
            if (!victim->retain_(victim)) {
                continue;  // on its way out: what it holds goes with it
            }
            Clock::time_point& last = soft ? b.soft_reported : b.budget_reported;
            report = now - last >= report_gap;
            if (report) {
                last = now;
            }
        }
        if (report && soft) {
            KV_REPORT_MESSAGE("Envois en attente au-delà de la limite douce trop longtemps, client déconnecté");
        } else if (report) {
            KV_REPORT_MESSAGE("Envois en attente au-delà du budget mémoire, client le plus chargé déconnecté");
        }
        victim->cut_(victim);
    }
}

void Outbound::cut_off(OutputAccount* self)
{
    auto* out = static_cast<Outbound*>(self);
    Outbound* other = nullptr;
    {
        std::lock_guard<std::mutex> guard(out->lock);
        if (out->state == State::open) {
            other = cut_locked(out);
        }
    }
    shut_partner(other);
    unref(out);
}

// --- Connections -----------------------------------------------------------------

Outbound* outbound_open(int fd)
{
    return outbound_open(fd, 0);
}

Outbound* outbound_open(int fd, size_t hard_limit)
{
    return new (std::nothrow) Outbound(fd, hard_limit);
}

void outbound_close(Outbound* out)
{
    Outbound* other;
    {
        std::lock_guard<std::mutex> guard(out->lock);
        out->state = Outbound::State::closed;
        drop_queue(out);
        other = out->partner;
        out->partner = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(shutdown_lock(out));
        out->fd_closed = true;
    }
    if (other != nullptr) {
        unref(other);
    }
    unref(out);
}

bool outbound_close_lingering(Outbound* out)
{
    Outbound* other;
    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(out->lock);
        other = out->partner;
        out->partner = nullptr;
        const int ms = linger_ms.load(std::memory_order_relaxed);
        if (out->state == Outbound::State::open && out->queue != nullptr && out->registered && ms > 0) {
            std::lock_guard<std::mutex> hold(writer.lock);
            if (writer.state == Writer::State::running && writer.lingering.size() < most_lingering) {
                out->linger_until = Clock::now() + std::chrono::milliseconds(ms);
                out->owns_fd = true;
                writer.lingering.push_back(out);
                kept = true;
            }
        }
        if (!kept) {
            out->state = Outbound::State::closed;
            drop_queue(out);
        }
    }
    if (!kept) {
        std::lock_guard<std::mutex> guard(shutdown_lock(out));
        out->fd_closed = true;
    }
    if (other != nullptr) {
        unref(other);
    }
    // The writer's reference keeps a lingering connection.
    unref(out);
    return kept;
}

void outbound_pair(Outbound* a, Outbound* b)
{
    for (auto [self, other] : {std::pair{a, b}, std::pair{b, a}}) {
        other->refs.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(self->lock);
        self->partner = other;
    }
}

namespace {

// outbound_post under the connection's lock; the partner to shut down once
// the lock is released, after a cut.
int post_locked(Outbound* out, const char* bytes, size_t length, Outbound** cut_partner)
{
    if (out->state != Outbound::State::open || out->refusing) {
        return OUTBOUND_FAILED;
    }
    size_t written = 0;
    // Nothing waits: the socket gets the message directly, which is the
    // whole cost of a message to a client that keeps up.
    if (out->queue == nullptr) {
        SendStop stop = SendStop::done;
        written = send_now(out->fd, bytes, length, &stop);
        if (stop == SendStop::failed) {
            broken(out, written > 0);
            return OUTBOUND_FAILED;
        }
    }
    if (written == length) {
        return OUTBOUND_WRITTEN;
    }
    const size_t rest = length - written;
    const size_t queued = out->queue != nullptr ? out->queue->size() : 0;
    if (rest > out->hard_limit || queued > out->hard_limit - rest) {
        *cut_partner = cut_locked(out);
        return OUTBOUND_CUT;
    }
    if (out->queue == nullptr) {
        out->queue = std::make_unique<PendingBytes>();
    }
    PendingBytes& q = *out->queue;
    compact(q);
    q.bytes.append(bytes + written, rest);
    out->account(q.size(), held_by(q));
    if (!out->registered && !watch(out)) {
        // Nobody would ever write the rest: end the stream as a failed send does.
        if (written > 0) {
            ::shutdown(out->fd, SHUT_WR);
        }
        out->state = Outbound::State::broken;
        drop_queue(out);
        return OUTBOUND_FAILED;
    }
    return OUTBOUND_QUEUED;
}

}  // namespace

int outbound_post(Outbound* out, const char* bytes, size_t length)
{
    Outbound* other = nullptr;
    int result;
    {
        std::lock_guard<std::mutex> guard(out->lock);
        result = post_locked(out, bytes, length, &other);
    }
    shut_partner(other);
    if (result == OUTBOUND_QUEUED) {
        output_enforce();
    }
    return result;
}

void outbound_stop_posts(Outbound* out)
{
    std::lock_guard<std::mutex> guard(out->lock);
    out->refusing = true;
    if (out->state != Outbound::State::closed) {
        // The peer sees the end once the queue has drained (at once when
        // nothing waits).
        ::shutdown(out->fd, out->queue != nullptr ? SHUT_RD : SHUT_RDWR);
    }
}

void outbound_finish(Outbound* out)
{
    std::lock_guard<std::mutex> guard(out->lock);
    out->refusing = true;
    if (out->state != Outbound::State::closed && out->queue == nullptr) {
        ::shutdown(out->fd, SHUT_WR);
    }
}

void outbound_shutdown(Outbound* out)
{
    // A thread reading the connection wakes with an end of file.
    std::lock_guard<std::mutex> guard(shutdown_lock(out));
    if (!out->fd_closed) {
        ::shutdown(out->fd, SHUT_RDWR);
    }
}

bool outbound_cut(Outbound* out)
{
    std::lock_guard<std::mutex> guard(out->lock);
    return out->state == Outbound::State::cut;
}

size_t outbound_pending(Outbound* out)
{
    std::lock_guard<std::mutex> guard(out->lock);
    return out->queue != nullptr ? out->queue->size() : 0;
}

void outbound_set_limit(size_t bytes)
{
    if (bytes > 0) {
        default_limit.store(bytes, std::memory_order_relaxed);
    }
}

size_t outbound_limit()
{
    return default_limit.load(std::memory_order_relaxed);
}

void outbound_set_limits(size_t soft_bytes, int soft_ms, size_t hard_bytes)
{
    if (soft_bytes > 0) {
        default_soft_limit.store(soft_bytes, std::memory_order_relaxed);
    }
    if (soft_ms > 0) {
        default_soft_ms.store(soft_ms, std::memory_order_relaxed);
    }
    outbound_set_limit(hard_bytes);
}

void outbound_set_budget(size_t bytes)
{
    output_budget.limit.store(bytes > 0 ? bytes : default_budget(), std::memory_order_relaxed);
}

size_t outbound_budget()
{
    return output_budget.budget();
}

size_t outbound_held_total()
{
    return output_budget.total.load(std::memory_order_relaxed);
}

void outbound_set_linger(int ms)
{
    if (ms > 0) {
        linger_ms.store(ms, std::memory_order_relaxed);
    }
}

void outbound_stop_writer()
{
    std::unique_lock<std::mutex> guard(writer.lock);
    if (writer.state == Writer::State::running) {
        writer.state = Writer::State::stopping;
        const uint64_t one = 1;
        (void)!::write(writer.wake_fd, &one, sizeof one);
        const pthread_t thread = writer.thread;
        guard.unlock();
        pthread_join(thread, nullptr);
        guard.lock();
        close_writer_descriptors();
        writer.state = Writer::State::idle;
    } else if (writer.joinable) {
        pthread_join(writer.thread, nullptr);
        writer.joinable = false;
    }
    // Connections still queued (their clients held elsewhere) keep their
    // bytes; the epoll set went with its descriptor, and the next post to
    // each of them watches it again. Lingering ones have no owner left to
    // post: they end here.
    std::vector<Outbound*> left(writer.connections.begin(), writer.connections.end());
    writer.connections.clear();
    writer.lingering.clear();
    guard.unlock();
    for (Outbound* out : left) {
        {
            std::lock_guard<std::mutex> hold(out->lock);
            out->registered = false;
            if (out->owns_fd) {
                end_linger(out);
            }
        }
        unref(out);
    }
}

}  // namespace kestrelvaunty

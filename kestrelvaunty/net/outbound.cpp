#include "kestrelvaunty/net/outbound.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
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
struct Queue {
    std::string bytes;
    size_t head = 0;

    size_t size() const { return bytes.size() - head; }
};

}  // namespace

struct Outbound {
    enum class State : uint8_t { open, cut, broken, closed };

    std::mutex lock;
    // One reference for the owner (outbound_open to outbound_close), one while
    // the writer watches the connection, one for each writer step in progress.
    std::atomic<int> refs{1};
    int fd;
    size_t limit;
    State state = State::open;
    bool fd_closed = false;        // under shutdown_lock(this), not under `lock`: see outbound_shutdown
    bool watched = false;          // registered with the writer
    std::unique_ptr<Queue> queue;  // null while nothing waits

    Outbound(int descriptor, size_t bytes) : fd(descriptor), limit(bytes) {}
};

namespace {

constexpr int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL;

// A writer with nothing to watch for this long ends; the next queue starts
// another one. Connections that fall behind now and then do not start a
// thread each time, and a server with no slow reader keeps none.
constexpr int idle_ms = 1000;

std::atomic<size_t> default_limit{OUTBOUND_DEFAULT_LIMIT};

// Shutting a connection down must not wait behind a send that holds the
// connection's lock (a response blocked up to the send limit), yet must
// never reach a descriptor that its owner has closed since and the system
// may have given to another connection. One of a few process-wide locks
// orders the two instead: both are rare, and a connection's record grows
// by no mutex.
std::mutex& shutdown_lock(const Outbound* out)
{
    static std::mutex locks[16];
    return locks[(reinterpret_cast<uintptr_t>(out) / alignof(Outbound)) % 16];
}

void drop(Outbound* out)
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
    int wake_fd = -1;       // registered with data 0: no Outbound has that address
    // Each member holds one reference. Events name connections by address
    // only; the writer follows an address only after finding it here, so an
    // event that names a connection already closed does nothing.
    std::unordered_set<Outbound*> watched;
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
    writer.watched.insert(out);
    out->refs.fetch_add(1, std::memory_order_relaxed);
    out->watched = true;
    return true;
}

// Ends the watch; out->lock held. The writer's reference is dropped here,
// never the last one: the caller holds one too. The descriptor leaves the
// epoll set while it is still open, so a newer connection given the same
// number is never mistaken for this one.
void unwatch(Outbound* out)
{
    out->watched = false;
    std::lock_guard<std::mutex> guard(writer.lock);
    const auto it = writer.watched.find(out);
    if (it == writer.watched.end()) {
        return;  // outbound_stop_writer has taken it over
    }
    writer.watched.erase(it);
    ::epoll_ctl(writer.epoll_fd, EPOLL_CTL_DEL, out->fd, nullptr);
    out->refs.fetch_sub(1, std::memory_order_relaxed);
}

void drop_queue(Outbound* out)
{
    out->queue.reset();
    if (out->watched) {
        unwatch(out);
    }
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

// Writes as much of the queue as the socket takes now; out->lock held.
void flush(Outbound* out)
{
    Queue& q = *out->queue;
    while (q.size() > 0) {
        const ssize_t n = ::send(out->fd, q.bytes.data() + q.head, q.size(), send_flags);
        if (n > 0) {
            q.head += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else {
            // A message has been started (a queue always holds a message's
            // rest or whole ones written after it).
            broken(out, true);
            return;
        }
    }
    drop_queue(out);
}

// One event: the socket can take more.
void writable(Outbound* out)
{
    std::lock_guard<std::mutex> guard(out->lock);
    if (out->watched && out->state == Outbound::State::open && out->queue != nullptr) {
        flush(out);
    }
}

void* writer_main(void*)
{
    const int epoll_fd = writer.epoll_fd;
    const int wake_fd = writer.wake_fd;
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 64, idle_ms);
        if (n < 0 && errno != EINTR) {
            KV_REPORT_PERROR("Impossible d'attendre les connexions ");
        }
        if (n <= 0) {
            std::lock_guard<std::mutex> guard(writer.lock);
            if (writer.state == Writer::State::running && writer.watched.empty()) {
                close_writer_descriptors();
                writer.state = Writer::State::idle;
                writer.joinable = true;
                return nullptr;
            }
            continue;
        }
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
                if (writer.watched.count(out) == 0) {
                    continue;
                }
                out->refs.fetch_add(1, std::memory_order_relaxed);
            }
            writable(out);
            drop(out);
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

Outbound* outbound_open(int fd)
{
    return new (std::nothrow) Outbound(fd, default_limit.load(std::memory_order_relaxed));
}

void outbound_close(Outbound* out)
{
    {
        std::lock_guard<std::mutex> guard(out->lock);
        out->state = Outbound::State::closed;
        drop_queue(out);
    }
    {
        std::lock_guard<std::mutex> guard(shutdown_lock(out));
        out->fd_closed = true;
    }
    drop(out);
}

int outbound_post(Outbound* out, const char* bytes, size_t length)
{
    std::lock_guard<std::mutex> guard(out->lock);
    if (out->state != Outbound::State::open) {
        return OUTBOUND_FAILED;
    }
    size_t written = 0;
    // Nothing waits: the socket gets the message directly, which is the
    // whole cost of a notification to a client that keeps up.
    while (out->queue == nullptr && written < length) {
        const ssize_t n = ::send(out->fd, bytes + written, length - written, send_flags);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            broken(out, written > 0);
            return OUTBOUND_FAILED;
        }
    }
    if (written == length) {
        return OUTBOUND_WRITTEN;
    }
    const size_t rest = length - written;
    const size_t queued = out->queue != nullptr ? out->queue->size() : 0;
    if (rest > out->limit || queued > out->limit - rest) {
        out->state = Outbound::State::cut;
        drop_queue(out);
        ::shutdown(out->fd, SHUT_RDWR);
        return OUTBOUND_CUT;
    }
    if (out->queue == nullptr) {
        out->queue = std::make_unique<Queue>();
    }
    Queue& q = *out->queue;
    // Written bytes are dropped from the front once they are the larger
    // part, so the queue never holds more than twice what waits.
    if (q.head > 0 && q.head >= q.size()) {
        q.bytes.erase(0, q.head);
        q.head = 0;
    }
    q.bytes.append(bytes + written, rest);
    if (!out->watched && !watch(out)) {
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

int outbound_send(Outbound* out, Server* endpoint, const char* text)
{
    std::lock_guard<std::mutex> guard(out->lock);
    return endpoint->send(endpoint, text);
}

void outbound_shutdown(Outbound* out)
{
    // A send blocked on the connection wakes and fails.
    std::lock_guard<std::mutex> guard(shutdown_lock(out));
    if (!out->fd_closed) {
        ::shutdown(out->fd, SHUT_RDWR);
    }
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
    // each of them watches it again.
    std::vector<Outbound*> left(writer.watched.begin(), writer.watched.end());
    writer.watched.clear();
    guard.unlock();
    for (Outbound* out : left) {
        {
            std::lock_guard<std::mutex> hold(out->lock);
            out->watched = false;
        }
        drop(out);
    }
}

}  // namespace kestrelvaunty

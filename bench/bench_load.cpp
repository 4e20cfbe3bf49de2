// Load generator: the library's game server against a raw server of the same
// design (a blocking thread per connection, one read of at most 2048 bytes
// and one write per request), driven by the same clients in the same run.
//
// Every server under test runs in a child process of its own (fork), so that
// each has its own descriptor limit and can be killed at the end; nothing
// here needs the library to stop a server. The parent talks to each child
// over a socket pair: the child answers "count" (connections it has taken),
// "live" (clients still connected), "notify" (one fan-out to every client,
// timed inside the child) and "fill" (fills the buffers of its last client,
// which has stopped reading).
//
// Phases:
//   load       K closed-loop clients writing `POST move\n{"x": 3, "y": 4}`
//              and waiting for the reply: requests/s and latency percentiles.
//   fanout     notify_all to N connected clients against raw writes to as
//              many sockets, with every client reading and with one that
//              never reads; resident memory per idle connected client. The
//              clients' ends live in holder processes of their own (one per
//              server), so that the largest N is the one a server's own
//              descriptor limit allows.
//   discovery  search datagrams answered per second against a raw
//              recvfrom/sendto responder.
// Repetitions alternate the two servers (ABBA) so that drift on a shared
// machine falls on both alike; tables give medians over repetitions.
//
// Traffic goes to 127.0.0.1 only. Every loop is bounded in count and time,
// and an alarm ends the whole program (and, through PR_SET_PDEATHSIG, its
// children) if anything hangs.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_common.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

// Builds of the library from before its outbound queues (for a comparison in
// the same run) have no queue to fill: the never-reader rows are left out.
#if __has_include("kestrelvaunty/net/outbound.hpp")
#define KV_BENCH_QUEUES 1
#endif

namespace kv = kestrelvaunty;
using kvtest::kMoveReply;
using kvtest::kMoveReplyLength;
using kvtest::kMoveRequest;
using kvtest::local_port;
using kvtest::move_handler;
using kvtest::send_all;
using kvbench::connect_client;
using kvbench::median;
using kvbench::nofile_limit;
using kvbench::paired_ratio;
using kvbench::raise_nofile;
using kvbench::rss_kib;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What notify_all("POST", "test", {"etat": "ok", "value": 42}) writes.
constexpr char kNotification[] = "POST test\n{\"etat\": \"ok\", \"value\": 42}\n";
constexpr size_t kNotificationLength = sizeof kNotification - 1;
constexpr char kPhrase[] = "looking for kestrelvaunty servers";
constexpr char kAnswer[] = "i'm a kestrelvaunty server";
constexpr size_t kAnswerLength = sizeof kAnswer - 1;

// The whole program's time bound.
constexpr unsigned kAlarmSeconds = 1800;

struct Options {
    std::vector<int> clients = {1, 8, 64, 512};
    std::vector<int> fanout = {100, 1000, 5000, 0};  // 0: the largest N the descriptor limit allows
    std::vector<int> discovery_clients = {1, 8};
    int reps = 5;
    double warmup = 0.5;
    double duration = 2.0;
    int fanout_rounds = 25;
    int drivers = 16;  // client threads at most; each drives K/drivers connections
    bool load = true;
    bool fan = true;
    bool disc = true;
    std::string data_dir;  // where load.dat and fanout.dat go, when set
};

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_load: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// A socket bound to the wildcard address on `port` (0: any), or -1.
int bound_socket(int type, int port)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port P such that TCP P and P + 1 were free a moment ago, or -1.
int probe_tcp_pair()
{
    for (int attempt = 0; attempt < 50; attempt++) {
        const int a = bound_socket(SOCK_STREAM, 0);
        if (a < 0) {
            continue;
        }
        const int port = local_port(a);
        const int b = port < 65535 ? bound_socket(SOCK_STREAM, port + 1) : -1;
        ::close(a);
        if (b >= 0) {
            ::close(b);
            return port;
        }
    }
    return -1;
}

int probe_udp()
{
    const int fd = bound_socket(SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int port = local_port(fd);
    ::close(fd);
    return port;
}

// CPU time (user + system) that a process has used so far, in seconds.
double cpu_seconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The command name, field 2, may hold spaces; fields count from its ')'.
    const char* p = read ? std::strrchr(line, ')') : nullptr;
    if (p == nullptr) {
        return 0;
    }
    unsigned long utime = 0;
    unsigned long stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}


// --- Server children -----------------------------------------------------------

enum class Kind { kv_tcp, raw_tcp, kv_udp, raw_udp };

const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::kv_tcp:
        return "kestrelvaunty";
    case Kind::raw_tcp:
        return "raw";
    case Kind::kv_udp:
        return "kestrelvaunty-udp";
    case Kind::raw_udp:
        return "raw-udp";
    }
    return "?";
}

// State of a raw TCP server child: its accepted connections, for fan-out.
struct RawState {
    std::mutex lock;
    std::vector<int> fds;
    std::atomic<int> started{0};
};
RawState* raw_state = nullptr;

// The raw design: one blocking thread per connection, one read of at most
// 2048 bytes, one write of the reply.
void raw_connection(int fd)
{
    raw_state->started.fetch_add(1);
    char buffer[2048];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        if (::send(fd, kMoveReply, kMoveReplyLength, MSG_NOSIGNAL) < 0) {
            break;
        }
    }
    // A client that has gone is written to no more.
    {
        std::lock_guard<std::mutex> guard(raw_state->lock);
        auto& fds = raw_state->fds;
        fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    }
    ::close(fd);
}

int start_raw_tcp()
{
    const int listener = bound_socket(SOCK_STREAM, 0);
    if (listener < 0 || ::listen(listener, 128) != 0) {
        return -1;
    }
    raw_state = new RawState;
    std::thread([listener] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                sleep_ms(10);
                continue;
            }
            // The library's connections send without Nagle delay; so do these.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            {
                std::lock_guard<std::mutex> guard(raw_state->lock);
                raw_state->fds.push_back(fd);
            }
            std::thread(raw_connection, fd).detach();
        }
    }).detach();
    return local_port(listener);
}

int start_raw_udp()
{
    const int fd = bound_socket(SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    std::thread([fd] {
        char buffer[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) {
                continue;
            }
            // The same check as the library's responder, so that both do
            // the same work per datagram.
            const size_t compared = std::min(static_cast<size_t>(n), sizeof kPhrase);
            if (std::memcmp(buffer, kPhrase, compared) != 0) {
                continue;
            }
            ::sendto(fd, kAnswer, kAnswerLength, 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }).detach();
    return local_port(fd);
}

int start_kv_tcp()
{
    kv::ini_server();
    kv::add_handler("POST", "move", move_handler);
    // Every client here comes from 127.0.0.1, and the holders connect in
    // batches whose connections to P are all accepted before those to P + 1.
    kv::set_join_limits(1 << 20, 1 << 20, 1 << 20, 1 << 20);
    for (int attempt = 0; attempt < 20; attempt++) {
        const int port = probe_tcp_pair();
        if (port > 0 && kv::launch_tcp_server(port) == 1) {
            return port;
        }
    }
    return -1;
}

int start_kv_udp()
{
    for (int attempt = 0; attempt < 20; attempt++) {
        const int port = probe_udp();
        if (port > 0 && kv::launch_udp_server(port) == 1) {
            return port;
        }
    }
    return -1;
}

// Fills the buffers of the server's last client, which has stopped reading,
// until the next fan-out finds no room for it: the library's queue for it
// holds bytes, or a raw send to it would block. The bytes waiting, or -1.
long long child_fill(Kind kind)
{
    static const std::string chunk(64 * 1024, 'f');
    if (kind == Kind::kv_tcp) {
#ifndef KV_BENCH_QUEUES
        return -1;
#else
        kv::Client* last = kv::client_acquire(kv::get_number_client() - 1);
        if (last == nullptr) {
            return -1;
        }
        kv::JsonEncoder encoder;
        kv::ini_encoder(&encoder);
        kv::add_string(&encoder, "fill", chunk.c_str());
        long long pending = 0;
        for (int i = 0; i < 1000 && pending == 0; i++) {
            if (kv::notify_client(last, "POST", "fill", &encoder) == 0) {
                break;
            }
            pending = static_cast<long long>(kv::outbound_pending(kv::client_notification_out(last)));
        }
        kv::clean_json_encoder(&encoder);
        kv::client_release(last);
        return pending > 0 ? pending : -1;
#endif
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(raw_state->lock);
        fd = raw_state->fds.empty() ? -1 : raw_state->fds.back();
    }
    long long written = 0;
    for (int i = 0; i < 100000 && fd >= 0; i++) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? written : -1;
        }
        written += n;
    }
    return -1;
}

// One timed fan-out inside the child; nanoseconds, or -1 on failure.
long long child_notify(Kind kind)
{
    if (kind == Kind::kv_tcp) {
        kv::JsonEncoder encoder;
        kv::ini_encoder(&encoder);
        kv::add_string(&encoder, "etat", "ok");
        kv::add_integer(&encoder, "value", 42);
        const auto start = Clock::now();
        const int ok = kv::notify_all("POST", "test", &encoder);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        kv::clean_json_encoder(&encoder);
        return ok == 1 ? ns : -1;
    }
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> guard(raw_state->lock);
        fds = raw_state->fds;
    }
    // Without waiting, as the library writes notifications: a socket with no
    // room (a client that never reads) is passed over. To sockets that have
    // room, a send costs the same with the flag as without it.
    bool ok = true;
    const auto start = Clock::now();
    for (const int fd : fds) {
        const ssize_t n = ::send(fd, kNotification, kNotificationLength, MSG_DONTWAIT | MSG_NOSIGNAL);
        ok = (n == static_cast<ssize_t>(kNotificationLength) || (n < 0 && errno == EAGAIN)) && ok;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return ok ? ns : -1;
}

[[noreturn]] void child_main(Kind kind, int ctl, const std::string& log_path)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
        _exit(1);
    }
    // "Fin client (timeout)" and the reports of the server must not mix with
    // the tables; the reports are kept for the run's record.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        ::close(null_fd);
    }
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log_fd >= 0) {
        dup2(log_fd, 2);
        ::close(log_fd);
    }
    raise_nofile();
    int port = -1;
    switch (kind) {
    case Kind::kv_tcp:
        port = start_kv_tcp();
        break;
    case Kind::raw_tcp:
        port = start_raw_tcp();
        break;
    case Kind::kv_udp:
        port = start_kv_udp();
        break;
    case Kind::raw_udp:
        port = start_raw_udp();
        break;
    }
    char line[128];
    int n = std::snprintf(line, sizeof line, "ready %d %llu\n", port, static_cast<unsigned long long>(nofile_limit()));
    if (port < 0 || !send_all(ctl, line, static_cast<size_t>(n))) {
        _exit(1);
    }
    // Commands, one per line, until the parent goes away or kills us.
    std::string pending;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(ctl, buffer, sizeof buffer);
        if (got <= 0) {
            _exit(0);
        }
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            long long answer = -1;
            if (command == "count") {
                answer = kind == Kind::kv_tcp    ? kv::get_number_client()
                         : kind == Kind::raw_tcp ? raw_state->started.load()
                                                 : 0;
            } else if (command == "live") {
                if (kind == Kind::kv_tcp) {
                    kv::Client** clients = nullptr;
                    answer = kv::client_acquire_all(&clients);
                    kv::client_release_all(clients, static_cast<int>(answer));
                } else if (kind == Kind::raw_tcp) {
                    std::lock_guard<std::mutex> guard(raw_state->lock);
                    answer = static_cast<long long>(raw_state->fds.size());
                }
            } else if (command == "notify") {
                answer = child_notify(kind);
            } else if (command == "fill") {
                answer = child_fill(kind);
            } else if (command == "quit") {
                _exit(0);
            }
            n = std::snprintf(line, sizeof line, "%lld\n", answer);
            if (!send_all(ctl, line, static_cast<size_t>(n))) {
                _exit(0);
            }
        }
    }
}

struct Child {
    Kind kind;
    pid_t pid = -1;
    int ctl = -1;
    int port = -1;
    std::string pending;
};

// Reads one line from the child, within the time-out; false on failure.
bool read_line(Child& child, std::string* out, int timeout_ms)
{
    const auto start = Clock::now();
    for (;;) {
        const size_t end = child.pending.find('\n');
        if (end != std::string::npos) {
            *out = child.pending.substr(0, end);
            child.pending.erase(0, end + 1);
            return true;
        }
        const int left = timeout_ms - static_cast<int>(seconds_since(start) * 1000);
        if (left <= 0) {
            return false;
        }
        pollfd p{child.ctl, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(child.ctl, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        child.pending.append(buffer, static_cast<size_t>(n));
    }
}

long long ask(Child& child, const char* command, int timeout_ms = 30000)
{
    std::string line = std::string(command) + "\n";
    if (!send_all(child.ctl, line.data(), line.size()) || !read_line(child, &line, timeout_ms)) {
        return -1;
    }
    return std::strtoll(line.c_str(), nullptr, 10);
}

std::string server_log_path;

// Forks a server child. Call only while this process runs no other thread.
Child spawn(Kind kind)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        die("socketpair");
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        die("fork");
    }
    if (pid == 0) {
        ::close(pair[0]);
        child_main(kind, pair[1], server_log_path);
    }
    ::close(pair[1]);
    Child child;
    child.kind = kind;
    child.pid = pid;
    child.ctl = pair[0];
    std::string line;
    unsigned long long limit = 0;
    if (!read_line(child, &line, 20000) || std::sscanf(line.c_str(), "ready %d %llu", &child.port, &limit) != 2 ||
        child.port <= 0) {
        std::fprintf(stderr, "bench_load: %s server did not start\n", kind_name(kind));
        std::exit(2);
    }
    return child;
}

void stop(Child& child)
{
    if (child.pid > 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    if (child.ctl >= 0) {
        ::close(child.ctl);
    }
    child.pid = -1;
    child.ctl = -1;
}

// --- Clients -------------------------------------------------------------------

struct Connections {
    std::vector<int> request;       // where requests go (and notifications, raw)
    std::vector<int> notification;  // the library's second connection per client
};

void close_all(Connections& c)
{
    for (const int fd : c.request) {
        ::close(fd);
    }
    for (const int fd : c.notification) {
        ::close(fd);
    }
    c.request.clear();
    c.notification.clear();
}

// Waits until the child has taken `count` clients; false after the time-out.
bool wait_count(Child& child, int count, int timeout_ms)
{
    const auto start = Clock::now();
    while (seconds_since(start) * 1000 < timeout_ms) {
        if (ask(child, "count") >= count) {
            return true;
        }
        sleep_ms(2);
    }
    return false;
}

// Connects n clients. A library client opens its request connection and then
// its notification connection; the server pairs them by order, so the
// connections are made one after the other from this thread, in batches small
// enough for the listening backlog of 128.
bool connect_clients(Child& child, int n, Connections* out)
{
    constexpr int batch = 50;
    for (int i = 0; i < n; i++) {
        const int request = connect_client(child.port, 2000ms);
        if (request < 0) {
            return false;
        }
        out->request.push_back(request);
        if (child.kind == Kind::kv_tcp) {
            const int notification = connect_client(child.port + 1, 2000ms);
            if (notification < 0) {
                return false;
            }
            out->notification.push_back(notification);
        }
        if ((i + 1) % batch == 0 && !wait_count(child, i + 1, 10000)) {
            return false;
        }
    }
    return wait_count(child, n, 10000);
}

struct LoadResult {
    double rps = 0;
    double p50_us = 0;
    double p99_us = 0;
    double p999_us = 0;
    uint64_t errors = 0;
    uint64_t requests = 0;
    double server_cpu_us = 0;  // server CPU time per request, warm-up included
};

struct DriverOutput {
    std::vector<uint32_t> latencies_ns;
    uint64_t completed = 0;  // replies received inside the measured window
    uint64_t replies = 0;    // all replies, warm-up included
    uint64_t errors = 0;
};

constexpr size_t kMaxSamplesPerDriver = 4'000'000;

void record(DriverOutput* out, Clock::time_point sent, Clock::time_point received, Clock::time_point from,
            Clock::time_point to)
{
    out->replies++;
    if (received < from || received > to) {
        return;
    }
    out->completed++;
    if (out->latencies_ns.size() < kMaxSamplesPerDriver) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(received - sent).count();
        out->latencies_ns.push_back(static_cast<uint32_t>(std::min<long long>(ns, UINT32_MAX)));
    }
}

// One client on a thread of its own: write, block on the reply, again.
void drive_one(int fd, Clock::time_point from, Clock::time_point to, DriverOutput* out)
{
    char buffer[256];
    while (Clock::now() < to) {
        const auto sent = Clock::now();
        if (!send_all(fd, kMoveRequest, sizeof kMoveRequest - 1)) {
            out->errors++;
            return;
        }
        size_t have = 0;
        while (have == 0 || buffer[have - 1] != '\n') {
            const ssize_t n = ::recv(fd, buffer + have, sizeof buffer - have, 0);
            if (n <= 0 || have + static_cast<size_t>(n) >= sizeof buffer) {
                out->errors++;  // closed, timed out or no line end
                return;
            }
            have += static_cast<size_t>(n);
        }
        if (have != kMoveReplyLength || std::memcmp(buffer, kMoveReply, kMoveReplyLength) != 0) {
            out->errors++;
        }
        record(out, sent, Clock::now(), from, to);
    }
}

// Several closed-loop clients on one thread: each has one request in flight.
void drive_many(const std::vector<int>& fds, Clock::time_point from, Clock::time_point to, DriverOutput* out)
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    struct State {
        int fd;
        Clock::time_point sent;
        size_t have;
        bool done;
        char buffer[64];
    };
    std::vector<State> states(fds.size());
    size_t active = fds.size();
    for (size_t i = 0; i < fds.size(); i++) {
        states[i] = State{fds[i], Clock::now(), 0, false, {}};
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        if (!send_all(fds[i], kMoveRequest, sizeof kMoveRequest - 1)) {
            out->errors++;
            states[i].done = true;
            active--;
        }
    }
    epoll_event events[64];
    auto last_event = Clock::now();
    while (active > 0) {
        const int n = ::epoll_wait(ep, events, 64, 500);
        if (n <= 0) {
            if (seconds_since(last_event) > 3.0) {
                out->errors += active;  // replies that never came
                break;
            }
            continue;
        }
        last_event = Clock::now();
        for (int e = 0; e < n; e++) {
            State& s = states[events[e].data.u64];
            if (s.done) {
                continue;
            }
            const ssize_t got = ::recv(s.fd, s.buffer + s.have, sizeof s.buffer - s.have, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (got <= 0 || s.have + static_cast<size_t>(got) >= sizeof s.buffer) {
                out->errors++;
                s.done = true;
                active--;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
                continue;
            }
            s.have += static_cast<size_t>(got);
            if (s.buffer[s.have - 1] != '\n') {
                continue;
            }
            const auto now = Clock::now();
            if (s.have != kMoveReplyLength || std::memcmp(s.buffer, kMoveReply, kMoveReplyLength) != 0) {
                out->errors++;
            }
            record(out, s.sent, now, from, to);
            s.have = 0;
            if (now >= to) {
                s.done = true;
                active--;
                continue;
            }
            s.sent = Clock::now();
            if (!send_all(s.fd, kMoveRequest, sizeof kMoveRequest - 1)) {
                out->errors++;
                s.done = true;
                active--;
            }
        }
    }
    ::close(ep);
}

double percentile(const std::vector<uint32_t>& sorted, double p)
{
    if (sorted.empty()) {
        return 0;
    }
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[index] / 1000.0;
}

LoadResult run_load(const std::vector<int>& fds, pid_t server, const Options& opt)
{
    const double cpu_before = cpu_seconds(server);
    uint64_t all_replies = 0;
    const size_t k = fds.size();
    const size_t drivers = std::min(k, static_cast<size_t>(std::max(1, opt.drivers)));
    std::vector<DriverOutput> outputs(drivers);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
    const auto to = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.duration));
    for (size_t d = 0; d < drivers; d++) {
        std::vector<int> mine;
        for (size_t i = d; i < k; i += drivers) {
            mine.push_back(fds[i]);
        }
        DriverOutput* out = &outputs[d];
        out->latencies_ns.reserve(std::min<size_t>(kMaxSamplesPerDriver, 1'000'000));
        if (mine.size() == 1) {
            threads.emplace_back(drive_one, mine[0], from, to, out);
        } else {
            threads.emplace_back([mine, from, to, out] { drive_many(mine, from, to, out); });
        }
    }
    for (auto& t : threads) {
        t.join();
    }
    const double cpu_used = cpu_seconds(server) - cpu_before;
    LoadResult result;
    std::vector<uint32_t> all;
    for (const auto& out : outputs) {
        result.requests += out.completed;
        all_replies += out.replies;
        result.errors += out.errors;
        all.insert(all.end(), out.latencies_ns.begin(), out.latencies_ns.end());
    }
    std::sort(all.begin(), all.end());
    result.rps = static_cast<double>(result.requests) / opt.duration;
    result.p50_us = percentile(all, 0.50);
    result.p99_us = percentile(all, 0.99);
    result.p999_us = percentile(all, 0.999);
    result.server_cpu_us = all_replies > 0 ? cpu_used * 1e6 / static_cast<double>(all_replies) : 0;
    return result;
}

// --- Phases --------------------------------------------------------------------

FILE* open_data(const Options& opt, const char* name)
{
    if (opt.data_dir.empty()) {
        return nullptr;
    }
    const std::string path = opt.data_dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "bench_load: cannot write %s\n", path.c_str());
    }
    return f;
}

void phase_load(const Options& opt)
{
    std::printf("\n== Request/response: POST move, closed-loop clients, %d repetitions of %.2f s (+%.2f s warm-up), "
                "ABBA order\n"
                "== Values: medians over repetitions. Ratios (kestrelvaunty / raw): medians of the per-repetition "
                "ratios, each\n"
                "== taken from two runs back to back\n",
                opt.reps, opt.duration, opt.warmup);
    std::printf("%6s %-14s %12s %10s %10s %10s %11s %7s | %9s %9s %9s %9s\n", "K", "server", "req/s", "p50_us",
                "p99_us", "p99.9_us", "cpu_us/req", "errors", "rps_ratio", "p99_ratio", "p50_ratio", "cpu_ratio");
    FILE* data = open_data(opt, "load.dat");
    if (data != nullptr) {
        std::fprintf(
            data,
            "# K kv_rps raw_rps kv_p50_us raw_p50_us kv_p99_us raw_p99_us kv_p999_us raw_p999_us kv_cpu_us raw_cpu_us"
            " rps_ratio p99_ratio (medians over repetitions; cpu: server CPU time per request; ratios: medians of"
            " back-to-back pairs)\n");
    }
    for (const int k : opt.clients) {
        Child kv_child = spawn(Kind::kv_tcp);
        Child raw_child = spawn(Kind::raw_tcp);
        Connections kv_conns;
        Connections raw_conns;
        if (!connect_clients(kv_child, k, &kv_conns) || !connect_clients(raw_child, k, &raw_conns)) {
            std::fprintf(stderr, "bench_load: could not connect %d clients\n", k);
            std::exit(2);
        }
        std::vector<double> rps[2], p50[2], p99[2], p999[2], cpu[2];
        uint64_t errors[2] = {0, 0};
        for (int rep = 0; rep < opt.reps; rep++) {
            for (int turn = 0; turn < 2; turn++) {
                // ABBA: the library first on even repetitions, second on odd.
                const int which = (rep % 2 == 0) ? turn : 1 - turn;
                const LoadResult r = run_load(which == 0 ? kv_conns.request : raw_conns.request,
                                              which == 0 ? kv_child.pid : raw_child.pid, opt);
                rps[which].push_back(r.rps);
                p50[which].push_back(r.p50_us);
                p99[which].push_back(r.p99_us);
                p999[which].push_back(r.p999_us);
                cpu[which].push_back(r.server_cpu_us);
                errors[which] += r.errors;
                std::fprintf(stderr,
                             "load K=%d rep=%d %s rps=%.0f p50=%.1f p99=%.1f p99.9=%.1f cpu_us=%.2f errors=%" PRIu64
                             "\n",
                             k, rep, which == 0 ? "kestrelvaunty" : "raw", r.rps, r.p50_us, r.p99_us, r.p999_us,
                             r.server_cpu_us, r.errors);
            }
        }
        stop(kv_child);
        stop(raw_child);
        close_all(kv_conns);
        close_all(raw_conns);
        const double m_rps[2] = {median(rps[0]), median(rps[1])};
        const double m_p50[2] = {median(p50[0]), median(p50[1])};
        const double m_p99[2] = {median(p99[0]), median(p99[1])};
        const double m_p999[2] = {median(p999[0]), median(p999[1])};
        const double m_cpu[2] = {median(cpu[0]), median(cpu[1])};
        std::printf("%6d %-14s %12.0f %10.1f %10.1f %10.1f %11.2f %7" PRIu64 " | %9.3f %9.3f %9.3f %9.3f\n", k,
                    "kestrelvaunty", m_rps[0], m_p50[0], m_p99[0], m_p999[0], m_cpu[0], errors[0],
                    paired_ratio(rps[0], rps[1]), paired_ratio(p99[0], p99[1]), paired_ratio(p50[0], p50[1]),
                    paired_ratio(cpu[0], cpu[1]));
        std::printf("%6d %-14s %12.0f %10.1f %10.1f %10.1f %11.2f %7" PRIu64 " |\n", k, "raw", m_rps[1], m_p50[1],
                    m_p99[1], m_p999[1], m_cpu[1], errors[1]);
        std::fflush(stdout);
        if (data != nullptr) {
            std::fprintf(data, "%d %.0f %.0f %.2f %.2f %.2f %.2f %.2f %.2f %.3f %.3f %.3f %.3f\n", k, m_rps[0],
                         m_rps[1], m_p50[0], m_p50[1], m_p99[0], m_p99[1], m_p999[0], m_p999[1], m_cpu[0], m_cpu[1],
                         paired_ratio(rps[0], rps[1]), paired_ratio(p99[0], p99[1]));
        }
    }
    if (data != nullptr) {
        std::fclose(data);
    }
}

// --- Fan-out ---------------------------------------------------------------------

// A process that holds the clients' ends of the connections to one server
// and reads every notification that arrives, counting its bytes, so that a
// fan-out round is known to be complete before the next one. Commands, one
// per line, each answered by one number:
//   connect K B  connects K more clients, the sockets they read with a
//                receive buffer of B bytes (0: the system's); the clients held
//   deafen       stops reading the last client; 1
//   drop         closes the last client's connections; the clients held
//   wait E T     the bytes read so far, once they reach E or after T ms
[[noreturn]] void holder_main(Kind server, int port, int ctl)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
        _exit(1);
    }
    raise_nofile();
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event control{};
    control.events = EPOLLIN;
    control.data.fd = ctl;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ctl, &control);
    std::vector<int> reading;  // the socket each client's notifications come on
    std::vector<int> other;    // library clients: the request connection beside it
    uint64_t bytes = 0;
    uint64_t target = 0;
    bool waiting = false;
    Clock::time_point deadline;
    std::string pending;
    std::vector<epoll_event> events(1024);
    char buffer[4096];
    auto answer = [ctl](long long value) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%lld\n", value);
        if (!send_all(ctl, line, static_cast<size_t>(n))) {
            _exit(0);
        }
    };
    for (;;) {
        int timeout = -1;
        if (waiting) {
            timeout = std::max(
                0, static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        }
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
        for (int e = 0; e < n; e++) {
            const int fd = events[static_cast<size_t>(e)].data.fd;
            if (fd != ctl) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    bytes += static_cast<uint64_t>(got);
                } else if (got == 0) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                }
                continue;
            }
            const ssize_t got = ::read(ctl, buffer, sizeof buffer);
            if (got <= 0) {
                _exit(0);
            }
            pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                int count = 0;
                int receive_buffer = 0;
                unsigned long long expected = 0;
                int ms = 0;
                if (std::sscanf(command.c_str(), "connect %d %d", &count, &receive_buffer) == 2) {
                    for (int i = 0; i < count; i++) {
                        int reader = -1;
                        if (server == Kind::kv_tcp) {
                            const int request = connect_client(port, 0ms);
                            if (request < 0) {
                                break;
                            }
                            other.push_back(request);
                            reader = connect_client(port + 1, 0ms, receive_buffer);
                        } else {
                            reader = connect_client(port, 0ms, receive_buffer);
                        }
                        if (reader < 0) {
                            break;
                        }
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.fd = reader;
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, reader, &ev);
                        reading.push_back(reader);
                    }
                    answer(static_cast<long long>(reading.size()));
                } else if (command == "deafen") {
                    answer(!reading.empty() && ::epoll_ctl(ep, EPOLL_CTL_DEL, reading.back(), nullptr) == 0 ? 1 : 0);
                } else if (command == "drop") {
                    if (!reading.empty()) {
                        ::close(reading.back());  // leaves the epoll set with it
                        reading.pop_back();
                    }
                    if (server == Kind::kv_tcp && !other.empty()) {
                        ::close(other.back());
                        other.pop_back();
                    }
                    answer(static_cast<long long>(reading.size()));
                } else if (std::sscanf(command.c_str(), "wait %llu %d", &expected, &ms) == 2) {
                    target = expected;
                    deadline = Clock::now() + std::chrono::milliseconds(ms);
                    waiting = true;
                } else {
                    answer(-1);
                }
            }
        }
        if (waiting && (bytes >= target || Clock::now() >= deadline)) {
            waiting = false;
            answer(static_cast<long long>(bytes));
        }
    }
}

// Forks a holder for the clients of `server`. Call only while this process
// runs no other thread.
Child spawn_holder(const Child& server)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        die("socketpair");
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        die("fork");
    }
    if (pid == 0) {
        ::close(pair[0]);
        holder_main(server.kind, server.port, pair[1]);
    }
    ::close(pair[1]);
    Child holder;
    holder.kind = server.kind;
    holder.pid = pid;
    holder.ctl = pair[0];
    holder.port = server.port;
    return holder;
}

// Waits until the server has `count` clients connected; false after the
// time-out.
bool wait_live(Child& server, int count, int timeout_ms)
{
    const auto start = Clock::now();
    while (seconds_since(start) * 1000 < timeout_ms) {
        if (ask(server, "live") == count) {
            return true;
        }
        sleep_ms(2);
    }
    return false;
}

// The last client of a fan-out: a small receive buffer, so that once it
// stops reading, a few fan-outs fill its buffers.
constexpr int kLastBuffer = 4096;

// Connects n clients from the holder, the last one as above, in batches
// small enough for the listening backlog of 128.
bool connect_held(Child& server, Child& holder, int n)
{
    constexpr int batch = 50;
    char command[64];
    for (int held = 0; held < n;) {
        const int normal = std::min(batch, n - 1 - held);
        const bool last = normal <= 0;
        std::snprintf(command, sizeof command, "connect %d %d", last ? 1 : normal, last ? kLastBuffer : 0);
        const long long now = ask(holder, command);
        if (now != held + (last ? 1 : normal) || !wait_live(server, static_cast<int>(now), 10000)) {
            return false;
        }
        held = static_cast<int>(now);
    }
    return true;
}

// Makes the last client a never-reader with full buffers (and, in the
// library, a queue holding bytes), or replaces a never-reader by a new
// client that reads.
bool set_never_reader(Child& server, Child& holder, int n, bool never)
{
    if (never) {
        return ask(holder, "deafen") == 1 && ask(server, "fill") >= 0;
    }
    char command[64];
    std::snprintf(command, sizeof command, "connect 1 %d", kLastBuffer);
    return ask(holder, "drop") == n - 1 && wait_live(server, n - 1, 10000) && ask(holder, command) == n &&
           wait_live(server, n, 10000);
}

// Resident memory once the threads of freshly connected clients have settled.
long settled_rss(pid_t pid)
{
    long previous = rss_kib(pid);
    for (int i = 0; i < 20; i++) {
        sleep_ms(250);
        const long now = rss_kib(pid);
        if (now == previous) {
            return now;
        }
        previous = now;
    }
    return previous;
}

// The largest N that a server's descriptor limit allows, in hundreds: the
// library's live clients hold at most five eighths of its descriptor budget
// (the limit less a reserve of an eighth, at least 64), two descriptors per
// client (kestrelvaunty_server.hpp, set_join_limits).
int largest_fanout()
{
    const long long limit = static_cast<long long>(nofile_limit());
    const long long budget = limit - std::max(limit / 8, 64LL);
    const long long room = budget * 5 / 8 / 2;
    return static_cast<int>(std::max(100LL, room / 100 * 100));
}

void phase_fanout(const Options& opt)
{
    std::printf(
        "\n== Fan-out: one notify_all to N clients (timed inside the server) against raw writes to N sockets; at least "
        "%d "
        "rounds each (200 for N = 100), alternating; medians. Readers: every client reads (all), or the last one\n"
        "   never reads and its buffers are full (1 never; the library queues its messages, the raw loop passes it "
        "over)\n",
        opt.fanout_rounds);
    std::printf("== Memory: resident set growth of the server per connected idle client (library: 2 connections and 1 "
                "thread per "
                "client; raw: 1 and 1)\n");
    std::printf("%6s %8s %14s %14s %9s %12s | %14s %14s\n", "N", "readers", "kv_us/client", "raw_us/client", "ratio",
                "failures", "kv_KiB/client", "raw_KiB/client");
    FILE* data = open_data(opt, "fanout.dat");
    if (data != nullptr) {
        std::fprintf(data, "# N never_readers kv_us_per_client raw_us_per_client kv_kib_per_client raw_kib_per_client "
                           "ratio (medians over"
                           " rounds; ratio: median of back-to-back pairs)\n");
    }
    for (int n : opt.fanout) {
        if (n <= 0) {
            n = largest_fanout();
        }
        Child servers[2] = {spawn(Kind::kv_tcp), spawn(Kind::raw_tcp)};
        Child holders[2] = {spawn_holder(servers[0]), spawn_holder(servers[1])};
        const long base[2] = {settled_rss(servers[0].pid), settled_rss(servers[1].pid)};
        for (int which = 0; which < 2; which++) {
            if (!connect_held(servers[which], holders[which], n)) {
                std::fprintf(stderr,
                             "bench_load: could not connect %d clients to the %s server (descriptor limit %llu)\n", n,
                             kind_name(servers[which].kind), static_cast<unsigned long long>(nofile_limit()));
                std::exit(2);
            }
        }
        double kib[2];
        for (int which = 0; which < 2; which++) {
            kib[which] = static_cast<double>(settled_rss(servers[which].pid) - base[which]) / n;
        }

        uint64_t expected[2] = {0, 0};
        // A round to 100 clients lasts about a millisecond, where one
        // preemption weighs heavily: small N gets more rounds. Each reader
        // setting is measured in two blocks, in the order all, 1 never,
        // 1 never, all, so that a drift over the run falls on both alike
        // (the cost per client falls for a while after the clients connect).
#ifdef KV_BENCH_QUEUES
        const int configurations = 2;
#else
        const int configurations = 1;
#endif
        const int rounds = std::max(opt.fanout_rounds, std::min(400, 20000 / std::max(1, n)));
        const int blocks = 2 * configurations;
        const int warmup_rounds = 3;
        std::vector<double> per_client[2][2];  // [never][which]
        int failures[2][2] = {{0, 0}, {0, 0}};
        int previous = 0;
        for (int block = 0; block < blocks; block++) {
            const int never = configurations == 2 && (block == 1 || block == 2) ? 1 : 0;
            if (never != previous) {
                previous = never;
                for (int which = 0; which < 2; which++) {
                    if (!set_never_reader(servers[which], holders[which], n, never == 1)) {
                        std::fprintf(stderr, "bench_load: could not change the last %s client's reading\n",
                                     kind_name(servers[which].kind));
                        std::exit(2);
                    }
                }
            }
            // The first block begins with a longer warm-up.
            const int warmup = block == 0 ? std::max(warmup_rounds, rounds / 4) : warmup_rounds;
            for (int round = 0; round < warmup + (rounds + 1) / 2; round++) {
                for (int turn = 0; turn < 2; turn++) {
                    const int which = (round % 2 == 0) ? turn : 1 - turn;
                    const long long ns = ask(servers[which], "notify");
                    expected[which] += static_cast<uint64_t>(n - never) * kNotificationLength;
                    char command[64];
                    std::snprintf(command, sizeof command, "wait %llu 20000",
                                  static_cast<unsigned long long>(expected[which]));
                    const long long got = ask(holders[which], command);
                    if (ns < 0 || got != static_cast<long long>(expected[which])) {
                        failures[never][which]++;
                        expected[which] = got > 0 ? static_cast<uint64_t>(got) : expected[which];
                        continue;
                    }
                    if (round >= warmup) {
                        per_client[never][which].push_back(static_cast<double>(ns) / 1000.0 / n);
                    }
                }
            }
        }
        for (int never = 0; never < configurations; never++) {
            const double kv_us = median(per_client[never][0]);
            const double raw_us = median(per_client[never][1]);
            const double ratio = paired_ratio(per_client[never][0], per_client[never][1]);
            std::printf("%6d %8s %14.3f %14.3f %9.3f %6d/%-5d | %14.1f %14.1f\n", n, never == 1 ? "1 never" : "all",
                        kv_us, raw_us, ratio, failures[never][0], failures[never][1], kib[0], kib[1]);
            std::fflush(stdout);
            if (data != nullptr) {
                std::fprintf(data, "%d %d %.4f %.4f %.2f %.2f %.4f\n", n, never, kv_us, raw_us, kib[0], kib[1], ratio);
            }
        }
        if (configurations == 2) {
            // The never-reader's effect on the library, from rounds measured
            // side by side in time: kv(1 never) / kv(all), and the same
            // against the raw loop's own change.
            std::printf("%6d %8s %14.3f %14.3f   (1 never / all: library, raw)\n", n, "",
                        median(per_client[1][0]) / median(per_client[0][0]),
                        median(per_client[1][1]) / median(per_client[0][1]));
        }
        // Servers first: the side that closes first keeps its connections
        // in TIME_WAIT for a minute, and on the clients' side each of them
        // would hold a port of the ephemeral range, which the next servers'
        // port probes need.
        for (Child& c : servers) {
            stop(c);
        }
        for (Child& c : holders) {
            stop(c);
        }
    }
    if (data != nullptr) {
        std::fclose(data);
    }
}

struct UdpResult {
    double per_second = 0;
    uint64_t lost = 0;
};

UdpResult run_udp(int port, int clients, const Options& opt)
{
    std::vector<std::thread> threads;
    std::vector<uint64_t> answered(static_cast<size_t>(clients), 0);
    std::vector<uint64_t> lost(static_cast<size_t>(clients), 0);
    const auto start = Clock::now();
    const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
    const auto to = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.duration));
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([c, port, from, to, &answered, &lost] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            const sockaddr_in addr = kvtest::loopback_address(port);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                lost[static_cast<size_t>(c)]++;
                return;
            }
            kvtest::set_receive_timeout(fd, 200ms);
            char buffer[64];
            for (;;) {
                const auto now = Clock::now();
                if (now >= to) {
                    break;
                }
                if (::send(fd, kPhrase, sizeof kPhrase - 1, 0) < 0) {
                    lost[static_cast<size_t>(c)]++;
                    continue;
                }
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                const auto done = Clock::now();
                if (n == static_cast<ssize_t>(kAnswerLength) && std::memcmp(buffer, kAnswer, kAnswerLength) == 0) {
                    if (done >= from && done <= to) {
                        answered[static_cast<size_t>(c)]++;
                    }
                } else {
                    lost[static_cast<size_t>(c)]++;
                }
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    UdpResult result;
    uint64_t total = 0;
    for (int c = 0; c < clients; c++) {
        total += answered[static_cast<size_t>(c)];
        result.lost += lost[static_cast<size_t>(c)];
    }
    result.per_second = static_cast<double>(total) / opt.duration;
    return result;
}

void phase_discovery(const Options& opt)
{
    std::printf("\n== Discovery: closed-loop search datagrams, %d repetitions of %.1f s, ABBA order\n", opt.reps,
                opt.duration);
    std::printf("%8s %16s %16s %9s %10s\n", "clients", "kv_answers/s", "raw_answers/s", "ratio", "lost");
    Child kv_child = spawn(Kind::kv_udp);
    Child raw_child = spawn(Kind::raw_udp);
    for (const int clients : opt.discovery_clients) {
        std::vector<double> rate[2];
        uint64_t lost[2] = {0, 0};
        for (int rep = 0; rep < opt.reps; rep++) {
            for (int turn = 0; turn < 2; turn++) {
                const int which = (rep % 2 == 0) ? turn : 1 - turn;
                const UdpResult r = run_udp(which == 0 ? kv_child.port : raw_child.port, clients, opt);
                rate[which].push_back(r.per_second);
                lost[which] += r.lost;
                std::fprintf(stderr, "discovery clients=%d rep=%d %s answers/s=%.0f lost=%" PRIu64 "\n", clients, rep,
                             which == 0 ? "kestrelvaunty" : "raw", r.per_second, r.lost);
            }
        }
        const double kv_rate = median(rate[0]);
        const double raw_rate = median(rate[1]);
        std::printf("%8d %16.0f %16.0f %9.3f %4" PRIu64 "/%-5" PRIu64 "\n", clients, kv_rate, raw_rate,
                    paired_ratio(rate[0], rate[1]), lost[0], lost[1]);
        std::fflush(stdout);
    }
    stop(kv_child);
    stop(raw_child);
}

std::vector<int> parse_list(const char* text)
{
    std::vector<int> values;
    for (const char* p = text; *p != '\0';) {
        if (std::strncmp(p, "max", 3) == 0) {
            values.push_back(0);
            p += p[3] == ',' ? 4 : 3;
            continue;
        }
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) {
            break;
        }
        values.push_back(static_cast<int>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return values;
}

void usage()
{
    std::fprintf(
        stderr,
        "usage: bench_load [--reps N] [--duration S] [--warmup S] [--clients 1,8,64,512] [--fanout 100,1000,5000,max]\n"
        "                  [--fanout-rounds N] [--discovery-clients 1,8] [--drivers N] [--only load|fanout|discovery]\n"
        "                  [--data-dir DIR] [--server-log FILE]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    server_log_path = "/dev/null";
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const char* value = argv[++i];
        if (arg == "--reps") {
            opt.reps = std::max(1, std::atoi(value));
        } else if (arg == "--duration") {
            opt.duration = std::clamp(std::atof(value), 0.1, 30.0);
        } else if (arg == "--warmup") {
            opt.warmup = std::clamp(std::atof(value), 0.0, 10.0);
        } else if (arg == "--clients") {
            opt.clients = parse_list(value);
        } else if (arg == "--fanout") {
            opt.fanout = parse_list(value);
        } else if (arg == "--fanout-rounds") {
            opt.fanout_rounds = std::clamp(std::atoi(value), 1, 1000);
        } else if (arg == "--discovery-clients") {
            opt.discovery_clients = parse_list(value);
        } else if (arg == "--drivers") {
            opt.drivers = std::clamp(std::atoi(value), 1, 1024);
        } else if (arg == "--only") {
            const std::string only = value;
            opt.load = only == "load";
            opt.fan = only == "fanout";
            opt.disc = only == "discovery";
        } else if (arg == "--data-dir") {
            opt.data_dir = value;
        } else if (arg == "--server-log") {
            server_log_path = value;
        } else {
            usage();
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    alarm(kAlarmSeconds);
    raise_nofile();

    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf(
        "bench_load: %s, %u cores (std::thread::hardware_concurrency), load average %.2f, descriptor limit %llu\n",
        date, std::thread::hardware_concurrency(), load[0], static_cast<unsigned long long>(nofile_limit()));
    const auto start = Clock::now();
    if (opt.load) {
        phase_load(opt);
    }
    if (opt.fan) {
        phase_fanout(opt);
    }
    if (opt.disc) {
        phase_discovery(opt);
    }
    getloadavg(load, 3);
    std::printf("\nbench_load: done in %.0f s, load average %.2f\n", seconds_since(start), load[0]);
    return 0;
}

// WebSocket against TCP on the same server, in the same run: one child
// process runs the library's server with its TCP game ports and its web
// port, and the same handler answers both kinds of client.
//
// Phases:
//   load     K closed-loop clients writing `POST move\n{"x": 3, "y": 4}` and
//            waiting for the answer, K = 1, 8, 64: requests/s and latency
//            percentiles, TCP and WebSocket alternating (ABBA).
//   fanout   N connected clients, N = 100 and 1,000: one notify_all per round,
//            timed inside the server (the call) and by the clients (from the
//            order until the last client has read its notification); and the
//            server's growth, per client, in open descriptors (/proc/self/fd)
//            and in resident memory (VmRSS) once all N have joined.
// Ratios are medians of the per-repetition ratios WebSocket / TCP.
//
// The clients are raw sockets on both sides: a TCP request is one write; a
// WebSocket request is one masked text frame, written in one write, and its
// answer one unmasked frame, so that both clients cost about the same.
// Traffic goes to 127.0.0.1 only; every loop is bounded, and an alarm ends
// the program (and its child) if anything hangs.
//
//   bench_web [--reps N] [--seconds S] [--clients 1,8,64] [--fanout 100,1000] [--rounds R]

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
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
#include "support/launch.hpp"

namespace kv = kestrelvaunty;
using kvbench::connect_loopback;
using kvtest::kMoveReply;
using kvtest::kMoveReplyLength;
using kvtest::kMoveRequest;
using kvtest::live_clients;
using kvtest::move_handler;
using kvtest::send_all;
using kvbench::median;
using kvbench::nofile_limit;
using kvbench::paired_ratio;
using kvbench::raise_nofile;
using kvbench::rss_kib;
using Clock = std::chrono::steady_clock;

namespace {

// The same rule ties this text, 38 bytes long, to the notification built in serve: run_fanout
// counts its bytes to decide that a client has been reached.
constexpr char kNotification[] = "POST test\n{\"etat\": \"ok\", \"value\": 42}\n";
constexpr size_t kNotificationLength = sizeof kNotification - 1;
constexpr unsigned kAlarmSeconds = 900;

// The defaults of a run. warmup and drivers have no command-line option; main can replace the
// other fields.
struct Options {
    std::vector<int> clients = {1, 8, 64};
    std::vector<int> fanout = {100, 1000};
    int reps = 9;
    double seconds = 1.0;
    double warmup = 0.25;
    int rounds = 25;
    int drivers = 16;
};

// Prints the text for the current errno, so it must be called right after the failing call, before
// anything else can overwrite errno.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_web: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}


// Fills out completely or returns false. A closed connection, an error and the receive timeout all
// count as failure, and by then out may hold some of the bytes.
bool read_exact(int fd, char* out, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::recv(fd, out, length, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// One masked text frame: what a browser writes.
std::string ws_frame(const std::string& payload)
{
    std::string out;
    // 0x81 marks a final frame of type text. In the next byte the top bit says that the payload is
    // masked, which the protocol requires of clients, and the low seven bits give the length.
    // kRequest is 26 bytes, so that byte is 0x9A and the whole frame takes 2 + 4 + 26 = 32 bytes.
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(0x80 | payload.size()));  // all payloads here are < 126 bytes
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); i++) {
        // Each payload byte is XORed with the mask byte at its position modulo 4: the leading 'P',
        // 0x50, becomes 0x42.
        out.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
    }
    return out;
}

const std::string ws_request = ws_frame(kMoveRequest);

// A WebSocket client past its handshake, or -1.
int connect_ws(int port)
{
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return -1;
    }
    // The protocol name and version are offered as a browser client would offer them. Of the
    // server's answer, only the status is checked below.
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Protocol: kestrelvaunty.v1\r\n\r\n";
    if (!send_all(fd, head.data(), head.size())) {
        ::close(fd);
        return -1;
    }
    // The 101 response is read byte by byte so that nothing after it is taken.
    std::string response;
    char c;
    // Ends at the blank line that closes the headers, at 4096 bytes, or when a read fails. The
    // first frame, if the server sends one early, stays in the socket for the caller.
    while (response.size() < 4096 && read_exact(fd, &c, 1)) {
        response.push_back(c);
        if (response.size() >= 4 && response.compare(response.size() - 4, 4, "\r\n\r\n") == 0) {
            break;
        }
    }
    // rfind with position 0 can match only at the start, so this is a prefix test; an empty
    // response fails it as well.
    if (response.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// --- The server child ------------------------------------------------------

struct Child {
    // The parent's view of the server process. control is the parent's end of the socket pair, and
    // the notification port is tcp_port + 1.
    pid_t pid = -1;
    int control = -1;
    int tcp_port = 0;
    int web_port = 0;
};

// Sends one command and waits for its one answer. This relies on the socket pair keeping message
// boundaries, so a single receive returns a whole answer. An empty string means that the child is
// gone or the receive failed.
std::string ask(const Child& child, const char* command)
{
    send_all(child.control, command, std::strlen(command));
    char buffer[128];
    const ssize_t n = ::recv(child.control, buffer, sizeof buffer - 1, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

[[noreturn]] void serve(int control)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
    raise_nofile();
    // The server's reports and lines (clients leaving) are not part of the
    // figures.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    kv::ini_server();
    kv::add_handler("POST", "move", move_handler);
    kv::set_web_limits(0, 64L << 20);
    // Every client here comes from 127.0.0.1, and the connections of a
    // thousand TCP clients to P may all be accepted before those to P + 1.
    kv::set_join_limits(1 << 20, 1 << 20, 1 << 20, 1 << 20);
    const int port = kvtest::launch_game_ports();
    if (port == 0 || kv::launch_web_server(0) == 0) {
        std::_Exit(3);
    }
    kv::JsonEncoder notification;
    kv::ini_encoder(&notification);
    kv::add_string(&notification, "etat", "ok");
    kv::add_integer(&notification, "value", 42);
    char buffer[64];
    for (;;) {
        const ssize_t n = ::recv(control, buffer, sizeof buffer - 1, 0);
        if (n <= 0) {
            std::_Exit(0);
        }
        buffer[n] = '\0';
        char answer[64];
        if (std::strcmp(buffer, "ports") == 0) {
            std::snprintf(answer, sizeof answer, "%d %d", port, kv::get_web_port());
        } else if (std::strcmp(buffer, "count") == 0) {
            std::snprintf(answer, sizeof answer, "%d", live_clients());
        } else if (std::strcmp(buffer, "usage") == 0) {
            long descriptors = 0;
            std::error_code error;
            for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
                 it.increment(error)) {
                descriptors++;
            }
            std::snprintf(answer, sizeof answer, "%ld %ld", descriptors, rss_kib(::getpid()));
        } else {
            const auto start = Clock::now();
            kv::notify_all("POST", "test", &notification);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            std::snprintf(answer, sizeof answer, "%lld", static_cast<long long>(ns));
        }
        send_all(control, answer, std::strlen(answer));
    }
}

// Forks the server and returns once it has reported its ports. It must run before the program
// starts any thread, because a forked child keeps only the calling thread.
Child start_child()
{
    int pair[2];
    // SOCK_SEQPACKET keeps each command and each answer a separate message, and still signals the
    // end when the other side closes. A stream socket could join or split them.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        die("socketpair");
    }
    Child child;
    child.pid = ::fork();
    if (child.pid < 0) {
        die("fork");
    }
    if (child.pid == 0) {
        ::close(pair[0]);
        serve(pair[1]);
    }
    ::close(pair[1]);
    child.control = pair[0];
    // The child reads commands only after both servers are up, so this question also serves as the
    // wait for startup.
    const std::string ports = ask(child, "ports");
    if (std::sscanf(ports.c_str(), "%d %d", &child.tcp_port, &child.web_port) != 2) {
        std::fprintf(stderr, "bench_web: the server did not start\n");
        std::exit(2);
    }
    return child;
}

// Waits until the server has let every client of the last phase go.
void wait_for_clients(const Child& child, int expected)
{
    // Polls every 20 ms until the count is no higher than expected, and gives up after 30 seconds.
    // The caller is not told which of the two happened.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && std::atoi(ask(child, "count").c_str()) > expected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waits until `expected` clients have joined; false after the time-out.
bool wait_for_joined(const Child& child, int expected)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (std::atoi(ask(child, "count").c_str()) < expected) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Usage {
    long descriptors = 0;
    long rss_kib = 0;
};

// The server's open descriptors, and its resident set once the threads of
// clients just joined have settled (two readings 100 ms apart agree).
Usage usage_of(const Child& child)
{
    Usage u;
    long previous = -1;
    for (int i = 0; i < 30; i++) {
        std::sscanf(ask(child, "usage").c_str(), "%ld %ld", &u.descriptors, &u.rss_kib);
        if (u.rss_kib == previous) {
            break;
        }
        previous = u.rss_kib;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return u;
}

// --- Clients ---------------------------------------------------------------

enum class Transport { tcp, ws };

const char* name(Transport t)
{
    return t == Transport::tcp ? "tcp" : "websocket";
}

struct Client {
    int request = -1;       // TCP: the request connection; WebSocket: the connection
    int notification = -1;  // TCP only
};

// Opens one player's connections: a request and notification pair over TCP, a single connection
// for WebSocket. When the first connection fails, both fields stay -1.
Client open_client(const Child& child, Transport t)
{
    Client c;
    if (t == Transport::tcp) {
        c.request = connect_loopback(child.tcp_port);
        // Connected in this order from one thread, the pairs reach the
        // server's two backlogs in the same order.
        c.notification = c.request >= 0 ? connect_loopback(child.tcp_port + 1) : -1;
    } else {
        c.request = connect_ws(child.web_port);
    }
    return c;
}

void close_client(Client& c)
{
    if (c.request >= 0) {
        ::close(c.request);
    }
    if (c.notification >= 0) {
        ::close(c.notification);
    }
    // Back to -1 in both fields, so closing the same client twice does not close a descriptor
    // number that has since been reused.
    c = Client{};
}

// The answer to one request: bytes of the reply line (TCP) or frame (WS).
size_t answer_length(Transport t)
{
    return t == Transport::tcp ? kMoveReplyLength : kMoveReplyLength + 2;
}

// The figures of one run. rps and the percentiles cover only answers inside the measured window
// and stay 0 when there are none; errors counts failed connections over the whole run, warm-up
// included.
struct LoadResult {
    double rps = 0;
    double p50_us = 0;
    double p99_us = 0;
    long errors = 0;
};

// K clients in closed loop, spread over up to `drivers` threads; each thread
// waits on its connections with epoll.
LoadResult run_load(const Child& child, Transport t, int k, const Options& o)
{
    std::vector<Client> clients;
    for (int i = 0; i < k; i++) {
        clients.push_back(open_client(child, t));
        if (clients.back().request < 0) {
            die("connect");
        }
    }
    const int threads = std::min(k, o.drivers);
    std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threads));
    std::vector<long> errors(static_cast<size_t>(threads), 0);
    const auto begin =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> pool;
    for (int d = 0; d < threads; d++) {
        pool.emplace_back([&, d] {
            const char* request = t == Transport::tcp ? kMoveRequest : ws_request.data();
            const size_t request_length = t == Transport::tcp ? std::strlen(kMoveRequest) : ws_request.size();
            const size_t expected = answer_length(t);
            const int ep = ::epoll_create1(0);
            std::vector<int> mine;
            for (int i = d; i < k; i += threads) {
                mine.push_back(clients[static_cast<size_t>(i)].request);
            }
            std::vector<Clock::time_point> sent(mine.size());
            std::vector<size_t> got(mine.size(), 0);
            for (size_t i = 0; i < mine.size(); i++) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, mine[i], &ev);
                sent[i] = Clock::now();
                send_all(mine[i], request, request_length);
            }
            char buffer[256];
            epoll_event events[64];
            while (Clock::now() < end) {
                const int n = ::epoll_wait(ep, events, 64, 100);
                for (int e = 0; e < n; e++) {
                    const size_t i = events[e].data.u64;
                    const ssize_t r = ::recv(mine[i], buffer, sizeof buffer, 0);
                    if (r <= 0) {
                        errors[static_cast<size_t>(d)]++;
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, mine[i], nullptr);
                        continue;
                    }
                    got[i] += static_cast<size_t>(r);
                    if (got[i] < expected) {
                        continue;
                    }
                    got[i] = 0;
                    const auto now = Clock::now();
                    if (now >= begin && now < end) {
                        latencies[static_cast<size_t>(d)].push_back(static_cast<uint32_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent[i]).count()));
                    }
                    sent[i] = now;
                    send_all(mine[i], request, request_length);
                }
            }
            ::close(ep);
        });
    }
    for (std::thread& th : pool) {
        th.join();
    }
    // Answers still on their way are drained with the connections.
    for (Client& c : clients) {
        close_client(c);
    }
    std::vector<uint32_t> all;
    LoadResult r;
    for (int d = 0; d < threads; d++) {
        all.insert(all.end(), latencies[static_cast<size_t>(d)].begin(), latencies[static_cast<size_t>(d)].end());
        r.errors += errors[static_cast<size_t>(d)];
    }
    std::sort(all.begin(), all.end());
    r.rps = static_cast<double>(all.size()) / o.seconds;
    if (!all.empty()) {
        r.p50_us = all[all.size() / 2] / 1000.0;
        r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    }
    wait_for_clients(child, 0);
    return r;
}

struct FanoutResult {
    double call_ns_per_client = 0;      // inside the server: the notify_all call
    double delivery_ns_per_client = 0;  // by the clients: until the last one has it
    double descriptors_per_client = 0;  // the server's, once every client has joined
    double kib_per_client = 0;          // resident memory, likewise
};

FanoutResult run_fanout(const Child& child, Transport t, int n, int rounds)
{
    const Usage before = usage_of(child);
    std::vector<Client> clients;
    for (int i = 0; i < n; i++) {
        clients.push_back(open_client(child, t));
        if (clients.back().request < 0) {
            die("connect");
        }
    }
    if (!wait_for_joined(child, n)) {
        std::fprintf(stderr, "bench_web: %d %s clients did not all join\n", n, name(t));
        std::exit(2);
    }
    const Usage joined = usage_of(child);
    const size_t expected = t == Transport::tcp ? kNotificationLength : kNotificationLength + 1 + 2;
    const int ep = ::epoll_create1(0);
    for (int i = 0; i < n; i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(i);
        const Client& c = clients[static_cast<size_t>(i)];
        ::epoll_ctl(ep, EPOLL_CTL_ADD, t == Transport::tcp ? c.notification : c.request, &ev);
    }
    std::vector<double> calls;
    std::vector<double> deliveries;
    std::vector<size_t> got(static_cast<size_t>(n));
    char buffer[4096];
    epoll_event events[256];
    for (int round = 0; round < rounds; round++) {
        std::fill(got.begin(), got.end(), 0);
        int complete = 0;
        const auto start = Clock::now();
        send_all(child.control, "notify", 6);
        const auto deadline = start + std::chrono::seconds(10);
        while (complete < n && Clock::now() < deadline) {
            const int m = ::epoll_wait(ep, events, 256, 100);
            for (int e = 0; e < m; e++) {
                const size_t i = events[e].data.u64;
                const Client& c = clients[i];
                const ssize_t r = ::recv(t == Transport::tcp ? c.notification : c.request, buffer, sizeof buffer, 0);
                if (r > 0) {
                    const size_t before = got[i];
                    got[i] += static_cast<size_t>(r);
                    if (before < expected && got[i] >= expected) {
                        complete++;
                    }
                }
            }
        }
        const double delivery = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        char answer[64];
        const ssize_t r = ::recv(child.control, answer, sizeof answer - 1, 0);
        answer[r > 0 ? r : 0] = '\0';
        if (complete == n) {
            calls.push_back(std::atof(answer) / n);
            deliveries.push_back(delivery / n);
        }
    }
    ::close(ep);
    for (Client& c : clients) {
        close_client(c);
    }
    wait_for_clients(child, 0);
    return {median(calls), median(deliveries), static_cast<double>(joined.descriptors - before.descriptors) / n,
            static_cast<double>(joined.rss_kib - before.rss_kib) / n};
}

// Reads comma-separated integers: "1,8,64" gives 1, 8 and 64, because atoi stops at each comma. A
// trailing comma adds nothing, an empty text gives an empty list, and an item that is not a number
// becomes 0.
std::vector<int> int_list(const char* text)
{
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        out.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--reps") {
            o.reps = std::atoi(argv[i + 1]);
        } else if (arg == "--seconds") {
            o.seconds = std::atof(argv[i + 1]);
        } else if (arg == "--clients") {
            o.clients = int_list(argv[i + 1]);
        } else if (arg == "--fanout") {
            o.fanout = int_list(argv[i + 1]);
        } else if (arg == "--rounds") {
            o.rounds = std::atoi(argv[i + 1]);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(kAlarmSeconds);
    raise_nofile();
    const Child child = start_child();

    std::printf("load: %d repetitions of %.2f s (after %.2f s of warm-up), TCP and WebSocket alternating\n", o.reps,
                o.seconds, o.warmup);
    std::printf("%5s %-10s %10s %9s %9s %7s | %9s %9s\n", "K", "transport", "req/s", "p50_us", "p99_us", "errors",
                "rps_ratio", "p99_ratio");
    for (const int k : o.clients) {
        std::vector<double> rps[2];
        std::vector<double> p50[2];
        std::vector<double> p99[2];
        long errors[2] = {0, 0};
        for (int rep = 0; rep < o.reps; rep++) {
            // ABBA: TCP first on even repetitions, WebSocket first on odd ones.
            for (int step = 0; step < 2; step++) {
                const Transport t = (rep % 2 == 0) == (step == 0) ? Transport::tcp : Transport::ws;
                const int slot = t == Transport::tcp ? 0 : 1;
                const LoadResult r = run_load(child, t, k, o);
                rps[slot].push_back(r.rps);
                p50[slot].push_back(r.p50_us);
                p99[slot].push_back(r.p99_us);
                errors[slot] += r.errors;
            }
        }
        for (int slot = 0; slot < 2; slot++) {
            const Transport t = slot == 0 ? Transport::tcp : Transport::ws;
            if (slot == 0) {
                std::printf("%5d %-10s %10.0f %9.1f %9.1f %7ld |\n", k, name(t), median(rps[0]), median(p50[0]),
                            median(p99[0]), errors[0]);
            } else {
                std::printf("%5d %-10s %10.0f %9.1f %9.1f %7ld | %9.3f %9.3f\n", k, name(t), median(rps[1]),
                            median(p50[1]), median(p99[1]), errors[1], paired_ratio(rps[1], rps[0]),
                            paired_ratio(p99[1], p99[0]));
            }
        }
        std::fflush(stdout);
    }

    std::printf(
        "\nfanout: notify_all to N clients, median of %d rounds, per client; the server's growth per joined client\n"
        "in descriptors and resident memory\n",
        o.rounds);
    std::printf("%6s %-10s %12s %14s %11s %11s | %10s %14s\n", "N", "transport", "call_ns", "delivery_ns", "fds/client",
                "KiB/client", "call_ratio", "delivery_ratio");
    for (const int n : o.fanout) {
        const FanoutResult tcp = run_fanout(child, Transport::tcp, n, o.rounds);
        const FanoutResult ws = run_fanout(child, Transport::ws, n, o.rounds);
        std::printf("%6d %-10s %12.0f %14.0f %11.2f %11.1f |\n", n, "tcp", tcp.call_ns_per_client,
                    tcp.delivery_ns_per_client, tcp.descriptors_per_client, tcp.kib_per_client);
        std::printf("%6d %-10s %12.0f %14.0f %11.2f %11.1f | %10.3f %14.3f\n", n, "websocket", ws.call_ns_per_client,
                    ws.delivery_ns_per_client, ws.descriptors_per_client, ws.kib_per_client,
                    ws.call_ns_per_client / tcp.call_ns_per_client,
                    ws.delivery_ns_per_client / tcp.delivery_ns_per_client);
        std::fflush(stdout);
    }
    ::close(child.control);
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return 0;
}

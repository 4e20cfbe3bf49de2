// Soak test of the game server. One server process (this program started
// again with --server) runs the game ports and a thread that calls notify_all
// in a loop; this process runs many clients at once, each with a behaviour of
// its own: well-behaved ones, ones that never read their notifications, ones
// that mix malformed, oversize and binary requests with good ones, ones that
// reset their connection in the middle of a request, ones that close between
// requests, ones that open their request connection only, and ones that get
// themselves ended by three failed requests in a row. Where the library has
// its web endpoint, a share of the clients play over WebSocket: well-behaved
// ones, slow ones that stop reading for a while now and then, and ones that
// never read.
//
// It passes when the server is alive at the end, every well-formed request of
// a client that stayed connected got exactly its handler's response, every
// malformed one exactly its error replies, every client that reads its
// notifications got each one of them whole and in order while it was
// connected, only clients that never read were cut off, and, once every client has left,
// the server holds the descriptors and threads it held before the first
// client, its memory is back near its starting level, and it exits cleanly
// (under LeakSanitizer: without a leak).
//
//   kestrelvaunty_soak [--clients N] [--requests N] [--deadline SECONDS]
//                      [--seed N] [--reply-timeout-ms N] [--send-limit-ms N]
//                      [--pairing-limit-ms N] [--notify-interval-ms N]
//                      [--note-pad BYTES] [--queue-limit BYTES] [--pace-us N]
//                      [--keep-logs]
//
// Full size by default: 200 clients of 1,000 requests each.
//
// Exit status: 0 on a pass, 1 on a failure, 2 on a usage error.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SOAK_SANITIZED 1
#endif
#endif

#ifdef KV_SOAK_SANITIZED
// From the sanitizer runtime (sanitizer/allocator_interface.h, which not every
// compiler ships): bytes allocated and not yet freed, quarantine excluded.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "kestrelvaunty/kestrelvaunty.hpp"
#if KESTRELVAUNTY_WEB
#include "support/websocket.hpp"
#endif

namespace kv = kestrelvaunty;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";
constexpr size_t request_read = 2048;  // what the server reads per request

struct Options {
    int clients = 200;
    int requests = 1000;
    int deadline_s = 600;
    unsigned seed = 1;
    int reply_timeout_ms = 10000;
    int send_limit_ms = 500;
    int pairing_limit_ms = 500;
    int notify_interval_ms = 1;
    int note_pad = 2048;   // bytes of padding in each notification
    long queue_limit = 0;  // notification bytes waiting per client; 0: the library's default
    long pace_us = -1;     // mean pause between a client's requests; -1: derived
    long deaf_ms = 0;      // how long a WebSocket player that never reads waits to be cut off (derived)
    bool keep_logs = false;
    // Server process only.
    bool server = false;
    int control_in = -1;
    int control_out = -1;
    long max_ids = 0;
};

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "kestrelvaunty_soak: %s\n"
                 "usage: kestrelvaunty_soak [--clients N] [--requests N] [--deadline SECONDS] [--seed N]\n"
                 "                          [--reply-timeout-ms N] [--send-limit-ms N] [--pairing-limit-ms N]\n"
                 "                          [--notify-interval-ms N] [--note-pad N] [--queue-limit N]\n"
                 "                          [--pace-us N] [--keep-logs]\n",
                 why);
    std::exit(2);
}

long number_arg(int argc, char** argv, int& i, long min, long max)
{
    if (i + 1 >= argc) {
        usage((std::string(argv[i]) + " needs a value").c_str());
    }
    const char* text = argv[++i];
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        usage((std::string("bad value for ") + argv[i - 1] + ": " + text).c_str());
    }
    return value;
}

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--clients") {
            o.clients = static_cast<int>(number_arg(argc, argv, i, 1, 2000));
        } else if (a == "--requests") {
            o.requests = static_cast<int>(number_arg(argc, argv, i, 10, 1000000));
        } else if (a == "--deadline") {
            o.deadline_s = static_cast<int>(number_arg(argc, argv, i, 1, 86400));
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned>(number_arg(argc, argv, i, 0, 0x7fffffff));
        } else if (a == "--reply-timeout-ms") {
            o.reply_timeout_ms = static_cast<int>(number_arg(argc, argv, i, 100, 600000));
        } else if (a == "--send-limit-ms") {
            o.send_limit_ms = static_cast<int>(number_arg(argc, argv, i, 10, 600000));
        } else if (a == "--pairing-limit-ms") {
            o.pairing_limit_ms = static_cast<int>(number_arg(argc, argv, i, 10, 600000));
        } else if (a == "--notify-interval-ms") {
            o.notify_interval_ms = static_cast<int>(number_arg(argc, argv, i, 0, 10000));
        } else if (a == "--note-pad") {
            o.note_pad = static_cast<int>(number_arg(argc, argv, i, 0, 1 << 20));
        } else if (a == "--queue-limit") {
            o.queue_limit = number_arg(argc, argv, i, 0, 1L << 32);
        } else if (a == "--pace-us") {
            o.pace_us = number_arg(argc, argv, i, 0, 10000000);
        } else if (a == "--keep-logs") {
            o.keep_logs = true;
        } else if (a == "--server") {
            o.server = true;
        } else if (a == "--control-in") {
            o.control_in = static_cast<int>(number_arg(argc, argv, i, 0, 1 << 20));
        } else if (a == "--control-out") {
            o.control_out = static_cast<int>(number_arg(argc, argv, i, 0, 1 << 20));
        } else if (a == "--max-ids") {
            o.max_ids = number_arg(argc, argv, i, 1, 1L << 30);
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    return o;
}

// 200 clients hold about 400 descriptors on each side.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool write_all(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one line from a pipe, waiting at most `timeout` (negative: no limit).
// False on time-out or end of file.
bool read_pipe_line(int fd, std::string& pending, std::string& line, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        int wait = -1;
        if (timeout.count() >= 0) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            wait = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

// --- Figures of the server process ------------------------------------------------

struct Figures {
    long fds = -1;
    long threads = -1;
    long rss_kb = -1;
    long peak_rss_kb = -1;
    long long heap = -1;  // bytes allocated and not freed
    // What the C library's allocator holds from the system (used or kept
    // for reuse), and its number of arenas: up to 8 per processor, made as
    // threads first allocate, and kept for the process's life.
    long long held = 0;
    long arenas = 0;
};

long entries(const char* dir)
{
    DIR* d = ::opendir(dir);
    if (d == nullptr) {
        return -1;
    }
    long n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') {
            n++;
        }
    }
    ::closedir(d);
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own descriptor
}

long status_kb(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    const size_t key_length = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, key_length) == 0 && line[key_length] == ':') {
            value = std::strtol(line + key_length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

#ifndef KV_SOAK_SANITIZED
// The value of attribute `size` in the last element that begins with `start`.
long long last_size(const std::string& xml, const char* start)
{
    const size_t at = xml.rfind(start);
    const size_t size = at == std::string::npos ? at : xml.find("size=\"", at);
    return size == std::string::npos ? 0 : std::strtoll(xml.c_str() + size + 6, nullptr, 10);
}

// The allocator's own account (malloc_info), whose last elements are the
// totals over every arena.
void allocator_holdings(Figures& f)
{
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (out == nullptr) {
        return;
    }
    malloc_info(0, out);
    std::fclose(out);
    const std::string xml(text, length);
    std::free(text);
    f.held = last_size(xml, "<system type=\"current\"") + last_size(xml, "<total type=\"mmap\"");
    f.arenas = 0;
    for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) {
        f.arenas++;
    }
}
#endif

Figures measure()
{
    Figures f;
#ifndef KV_SOAK_SANITIZED
    // Memory that the allocator keeps for reuse is no growth of the
    // program's own; handing back what it can first makes the figures
    // comparable. (It cannot hand back the unused top of an arena made for
    // a thread: that stays resident, and is accounted for in `held`.)
    malloc_trim(0);
    allocator_holdings(f);
#endif
    f.fds = entries("/proc/self/fd");
    f.threads = entries("/proc/self/task");
    f.rss_kb = status_kb("VmRSS");
    f.peak_rss_kb = status_kb("VmHWM");
#ifdef KV_SOAK_SANITIZED
    f.heap = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    f.heap = static_cast<long long>(m.uordblks + m.hblkhd);
#endif
    return f;
}

std::string format(const Figures& f)
{
    char text[300];
    std::snprintf(text, sizeof text, "fds=%ld threads=%ld rss_kb=%ld peak_rss_kb=%ld heap=%lld held=%lld arenas=%ld",
                  f.fds, f.threads, f.rss_kb, f.peak_rss_kb, f.heap, f.held, f.arenas);
    return text;
}

bool parse(const std::string& text, Figures& f)
{
    return std::sscanf(text.c_str(), "fds=%ld threads=%ld rss_kb=%ld peak_rss_kb=%ld heap=%lld held=%lld arenas=%ld",
                       &f.fds, &f.threads, &f.rss_kb, &f.peak_rss_kb, &f.heap, &f.held, &f.arenas) == 7;
}

// --- The server process -----------------------------------------------------------

int launch_on_free_port()
{
    // Port 0: the library takes a pair P, P + 1 that is free, and tries
    // other pairs when P + 1 is held, which happens often on a machine whose
    // outgoing connections hold most ports of the ephemeral range.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (kv::launch_tcp_server(0) == 1) {
            return kv::bound_tcp_port();
        }
    }
    return -1;
}

// The padding of notification n, which its readers check byte for byte.
// Padded notifications fill the buffers and the queue of a client that never
// reads within seconds (a few megabytes on loopback), so that it is cut off.
std::string note_pad(int32_t n, int length)
{
    return std::string(static_cast<size_t>(length), static_cast<char>('a' + (n % 26 + 26) % 26));
}

int reply(int id, std::initializer_list<std::pair<const char*, int>> members)
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    for (const auto& [key, value] : members) {
        kv::add_integer(&e, key, value);
    }
    const int sent = kv::send_client(id, &e);
    kv::clean_json_encoder(&e);
    return sent;
}

int server_main(const Options& o)
{
    raise_descriptor_limit();
    // Handlers run on their clients' threads. The count of GET whoami per id
    // lets a client tell its own answers from a copy or another's; it is
    // sized once, before the baseline, for every id the run can hand out.
    const auto max_ids = static_cast<size_t>(o.max_ids);
    std::unique_ptr<std::atomic<int>[]> whoami(new std::atomic<int>[max_ids]());
    kv::ini_server();
    kv::add_handler("GET", "whoami", [&whoami, max_ids](int id, kv::JsonParser*) {
        const int n = id >= 0 && static_cast<size_t>(id) < max_ids ? ++whoami[static_cast<size_t>(id)] : -1;
        reply(id, {{"id", id}, {"n", n}});
        return 1;
    });
    kv::add_handler("POST", "echo", [](int id, kv::JsonParser* params) {
        const int seq = kv::get_integer(params, "seq");
        const int len = kv::get_integer(params, "len");
        char* pad = kv::get_value(params, "pad");
        // The pad's length travels beside it: a request cut or glued to
        // another cannot pass for a whole one.
        const bool whole = seq >= 0 && len >= 0 && pad != nullptr && std::strlen(pad) == static_cast<size_t>(len);
        std::free(pad);
        if (!whole) {
            return -1;  // the client gets the error reply
        }
        reply(id, {{"id", id}, {"seq", seq}, {"len", len}});
        return 1;
    });
    kv::set_server_timeouts(o.send_limit_ms, o.pairing_limit_ms);
    // Every client comes from 127.0.0.1: no cap on clients of one address.
    kv::set_join_limits(0, 0, 1 << 20, 0);
    kv::set_notification_queue_limit(static_cast<size_t>(o.queue_limit));
    const int port = launch_on_free_port();
    if (port < 0) {
        write_all(o.control_out, "failed no free port pair\n");
        return 1;
    }
    int web_port = 0;
#if KESTRELVAUNTY_WEB
    if (kv::launch_web_server(0) != 1) {
        write_all(o.control_out, "failed no web port\n");
        return 1;
    }
    web_port = kv::get_web_port();
#endif

    std::atomic<bool> stop{false};
    std::atomic<long> notify_calls{0};
    std::atomic<long> notify_failed{0};
    // How long each notify_all call took, in microseconds: a game loop that
    // notifies every tick waits that long.
    std::vector<uint32_t> notify_us;
    notify_us.reserve(1 << 20);
    std::thread notifier([&] {
        for (int32_t n = 0; !stop.load(); n++) {
            kv::JsonEncoder e;
            kv::ini_encoder(&e);
            kv::add_integer(&e, "n", n);
            kv::add_string(&e, "pad", note_pad(n, o.note_pad).c_str());
            const auto start = Clock::now();
            if (kv::notify_all("POST", "tick", &e) == 0) {
                notify_failed++;
            }
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            if (notify_us.size() < notify_us.capacity()) {
                notify_us.push_back(static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
            }
            kv::clean_json_encoder(&e);
            notify_calls++;
            std::this_thread::sleep_for(milliseconds(o.notify_interval_ms));
        }
    });

    write_all(o.control_out, "ready " + std::to_string(port) + " " + std::to_string(web_port) + "\n");
    std::string pending;
    std::string command;
    int status = 1;  // until the parent asks for a regular stop
    while (read_pipe_line(o.control_in, pending, command, milliseconds(-1))) {
        if (command == "figures") {
            write_all(o.control_out, format(measure()) + "\n");
        } else if (command == "stop") {
            status = 0;
            break;
        }
    }
    stop = true;
    notifier.join();
    kv::shutdown_server();
    kv::arraylist_clean(&kv::get);
    kv::arraylist_clean(&kv::post);
    if (status == 0) {
        std::sort(notify_us.begin(), notify_us.end());
        auto quantile = [&notify_us](double q) -> long {
            return notify_us.empty() ? -1
                                     : notify_us[static_cast<size_t>(q * static_cast<double>(notify_us.size() - 1))];
        };
        write_all(o.control_out,
                  "stopped " + format(measure()) + " notify_calls=" + std::to_string(notify_calls.load()) +
                      " notify_failed=" + std::to_string(notify_failed.load()) +
                      " notify_us=" + std::to_string(quantile(0.5)) + "/" + std::to_string(quantile(0.99)) + "/" +
                      std::to_string(quantile(0.999)) + "/" + std::to_string(quantile(1.0)) + "\n");
    }
    // A normal return, so that LeakSanitizer checks the process at exit.
    return status;
}

// --- Connections of the clients ------------------------------------------------------

// A client's end of one TCP connection, with what has been read and not used.
struct Conn {
    int fd = -1;
    std::string in;
    bool closed = false;  // end of file or reset seen

    void read_some()
    {
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            in.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closed = true;
        }
    }
    bool pop_line(std::string& line)
    {
        const size_t end = in.find('\n');
        if (end == std::string::npos) {
            return false;
        }
        line = in.substr(0, end + 1);
        in.erase(0, end + 1);
        return true;
    }
    void close(bool reset = false)
    {
        if (fd < 0) {
            return;
        }
        if (reset) {
            // A linger time of 0 makes close send a reset instead of a FIN.
            const linger abort_now = {1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        }
        ::close(fd);
        fd = -1;
        in.clear();
        closed = false;
    }
};

// A connection to 127.0.0.1:port, or -1. A receive buffer size other than 0
// is set before the connection, so that the window offered follows it.
int connect_loopback(int port, milliseconds timeout, int receive_buffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = ETIMEDOUT;
        socklen_t len = sizeof error;
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        }
        result = error == 0 ? 0 : -1;
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Sends are small and the server always reads; the limit only bounds a
    // server that has stopped.
    const timeval send_limit = {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One send call, so that a request reaches the server's single read whole.
bool send_request(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// --- Clients ---------------------------------------------------------------------

enum class Behaviour { steady, deaf, noisy, resetter, quitter, half_open, ender, ws_steady, ws_slow, ws_deaf };
constexpr std::array<const char*, 10> behaviour_names = {"steady",    "deaf",  "noisy",     "resetter", "quitter",
                                                         "half-open", "ender", "ws-steady", "ws-slow",  "ws-deaf"};
// Client i behaves as mix[i % size]: the well-behaved ones twice as often;
// three in eleven over WebSocket where the web endpoint is built.
#if KESTRELVAUNTY_WEB
constexpr std::array<Behaviour, 11> mix = {Behaviour::steady,    Behaviour::noisy,  Behaviour::deaf,
                                           Behaviour::resetter,  Behaviour::steady, Behaviour::quitter,
                                           Behaviour::half_open, Behaviour::ender,  Behaviour::ws_steady,
                                           Behaviour::ws_slow,   Behaviour::ws_deaf};
#else
constexpr std::array<Behaviour, 8> mix = {Behaviour::steady,    Behaviour::noisy,  Behaviour::deaf,
                                          Behaviour::resetter,  Behaviour::steady, Behaviour::quitter,
                                          Behaviour::half_open, Behaviour::ender};
#endif

constexpr bool over_websocket(Behaviour b)
{
    return b == Behaviour::ws_steady || b == Behaviour::ws_slow || b == Behaviour::ws_deaf;
}

constexpr bool never_reads(Behaviour b)
{
    return b == Behaviour::deaf || b == Behaviour::ws_deaf;
}

struct Stats {
    long clients = 0;
    long sessions = 0;           // request and notification connections paired
    long broken = 0;             // sessions ended early by a fault
    long sent = 0;               // well-formed requests of connected clients
    long answered = 0;           // ... answered exactly as expected
    long lost = 0;               // ... with no answer in time, or closed on
    long corrupted = 0;          // ... answered by a line of no known shape
    long misdelivered = 0;       // ... answered with another id or sequence
    long refused = 0;            // ... answered with the error reply
    long unexpected = 0;         // lines that came with no request waiting
    long bad = 0;                // malformed, oversize and binary requests
    long bad_answered = 0;       // ... answered by exactly their error replies
    long bad_wrong = 0;          // ... answered by something else
    long bad_lost = 0;           // ... whose error replies did not all come
    long abandoned = 0;          // requests cut short by a reset
    long half_open = 0;          // request connections opened alone
    long half_open_dropped = 0;  // ... closed by the server without an answer
    long half_open_answered = 0;
    long max_drop_ms = 0;
    long enders = 0;           // sessions that failed three requests in a row
    long ended = 0;            // ... and were then closed by the server
    long notifications = 0;    // whole notifications read
    long notes_malformed = 0;  // notification lines of no known shape
    long notes_torn = 0;       // a message cut short by the end of its stream
    long notes_gaps = 0;       // notifications that a reader did not get
    long cut = 0;              // sessions cut off by the server for not reading
    long kept = 0;             // ... left connected past the reply time-out
    long connect_failures = 0;

    void add(const Stats& s)
    {
        clients += s.clients;
        sessions += s.sessions;
        broken += s.broken;
        sent += s.sent;
        answered += s.answered;
        lost += s.lost;
        corrupted += s.corrupted;
        misdelivered += s.misdelivered;
        refused += s.refused;
        unexpected += s.unexpected;
        bad += s.bad;
        bad_answered += s.bad_answered;
        bad_wrong += s.bad_wrong;
        bad_lost += s.bad_lost;
        abandoned += s.abandoned;
        half_open += s.half_open;
        half_open_dropped += s.half_open_dropped;
        half_open_answered += s.half_open_answered;
        max_drop_ms = std::max(max_drop_ms, s.max_drop_ms);
        enders += s.enders;
        ended += s.ended;
        notifications += s.notifications;
        notes_malformed += s.notes_malformed;
        notes_torn += s.notes_torn;
        notes_gaps += s.notes_gaps;
        cut += s.cut;
        kept += s.kept;
        connect_failures += s.connect_failures;
    }
};

// What the clients share.
struct Shared {
    Options options;
    int port = -1;
    int web_port = 0;
    Clock::time_point deadline;
    std::atomic<bool> deadline_hit{false};
    // Every client comes from 127.0.0.1, where connections are paired by
    // order of arrival: a client connects both of its connections (or its
    // lone request connection, until the server drops it) while no other
    // client connects.
    std::mutex gate;
    std::mutex ids_lock;
    std::set<int> ids;
    long budget = 0;                // requests of all clients together
    std::atomic<long> progress{0};  // requests made so far
    int readers = 0;                // clients that read their notifications
    std::atomic<int> readers_done{0};
    std::atomic<int> open_sessions{0};
    std::atomic<int> most_open_sessions{0};
};

enum class Wait { line, closed, timeout };

class Worker {
public:
    Worker(Shared& shared, int index)
        : shared_(shared),
          options_(shared.options),
          behaviour_(mix[static_cast<size_t>(index) % mix.size()]),
          random_(shared.options.seed * 7919u + static_cast<unsigned>(index))
    {
    }

    void run()
    {
        stats.clients = 1;
#if KESTRELVAUNTY_WEB
        if (over_websocket(behaviour_)) {
            run_websocket();
            return;
        }
#endif
        int remaining = options_.requests;
        // A half-open client opens a lone request connection at its start
        // and again half-way through.
        int half_open_mark = behaviour_ == Behaviour::half_open ? options_.requests : -1;
        if (behaviour_ == Behaviour::deaf) {
            wait_for_half_time();
        }
        int failures = 0;
        while (remaining > 0) {
            if (Clock::now() >= shared_.deadline) {
                shared_.deadline_hit = true;
                break;
            }
            if (remaining == half_open_mark) {
                half_open();
                shared_.progress++;
                remaining--;
                half_open_mark = options_.requests / 2;
                continue;
            }
            if (!open_session()) {
                stats.connect_failures++;
                if (++failures >= 20) {
                    break;
                }
                std::this_thread::sleep_for(milliseconds(100));
                continue;
            }
            int length = remaining;
            if (behaviour_ == Behaviour::resetter || behaviour_ == Behaviour::quitter ||
                behaviour_ == Behaviour::ender) {
                length = std::min(remaining, pick(8, 60));
            } else if (half_open_mark > 0 && remaining > half_open_mark) {
                length = remaining - half_open_mark;
            }
            remaining -= session(length);
        }
        close_session(false);
        if (reads_notifications()) {
            shared_.readers_done++;
        }
    }

    Stats stats;

private:
    int pick(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }
    bool chance(int percent)
    {
        return pick(1, 100) <= percent;
    }

    std::string pad(int length)
    {
        static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string text(static_cast<size_t>(length), 'a');
        for (char& c : text) {
            c = letters[pick(0, sizeof letters - 2)];
        }
        return text;
    }

    bool past_deadline() const
    {
        return Clock::now() >= shared_.deadline;
    }

    // Clients that never read their notifications join once half of all
    // requests are made, so that the readers are notified beside them in
    // the second half only; meanwhile their queues fill and the server cuts
    // them off, and they join again.
    void wait_for_half_time()
    {
        while (shared_.progress.load() < shared_.budget / 2 && shared_.readers_done.load() < shared_.readers &&
               !past_deadline()) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    // Lone request connections hold every new client up for the pairing
    // limit; pausing between requests spreads the others' requests over
    // that time, so that clients stay connected side by side all along.
    // Readers go on reading their notifications meanwhile, as a game's
    // client does.
    void pace()
    {
        if (options_.pace_us <= 0) {
            return;
        }
        const auto until = Clock::now() + std::chrono::microseconds(pick(0, static_cast<int>(2 * options_.pace_us)));
        if (!reads_notifications()) {
            std::this_thread::sleep_until(until);
            return;
        }
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            if (notification_.fd < 0 || notification_.closed) {
                std::this_thread::sleep_until(until);
                return;
            }
            pollfd p{notification_.fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
            if (::poll(&p, 1, static_cast<int>((left + 999) / 1000)) > 0) {
                read_notifications();
            }
        }
    }

    // --- Connections

    bool open_session()
    {
        std::lock_guard<std::mutex> guard(shared_.gate);
        request_.fd = connect_loopback(shared_.port, milliseconds(5000));
        if (request_.fd < 0) {
            return false;
        }
        // A small window: the server's sends to a client that never reads
        // stall soon.
        notification_.fd =
            connect_loopback(shared_.port + 1, milliseconds(5000), behaviour_ == Behaviour::deaf ? 4096 : 0);
        if (notification_.fd < 0) {
            // The server would pair this request connection with the next
            // client's notification connection: wait until it gives up.
            wait_closed(request_, milliseconds(options_.pairing_limit_ms + 5000));
            request_.close();
            return false;
        }
        begin_session();
        return true;
    }

    // A session has begun: counted, and what the last one left behind reset.
    void begin_session()
    {
        stats.sessions++;
        in_session_ = true;
        const int open = ++shared_.open_sessions;
        for (int most = shared_.most_open_sessions.load();
             open > most && !shared_.most_open_sessions.compare_exchange_weak(most, open);) {
        }
        id_ = -1;
        whoami_ = 0;
        note_header_ = false;
        last_note_ = -1;
        cut_ = false;
    }

    // Closes both connections, after checking that nothing came unasked
    // when `check`; with `reset`, a reset is sent instead of a FIN.
    void close_session(bool reset, bool check = true)
    {
        if (check && request_.fd >= 0 && !request_.closed) {
            check_nothing_pending();
        }
        request_.close(reset);
        notification_.close(reset);
        if (in_session_) {
            in_session_ = false;
            shared_.open_sessions--;
        }
    }

    bool reads_notifications() const
    {
        return !never_reads(behaviour_);
    }

    // Waits for one line on the request connection, reading notifications
    // meanwhile when this client reads them.
    Wait wait_line(std::string& line, milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (request_.pop_line(line)) {
                return Wait::line;
            }
            if (request_.closed) {
                return Wait::closed;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return Wait::timeout;
            }
            pollfd p[2] = {{request_.fd, POLLIN, 0}, {notification_.fd, POLLIN, 0}};
            const bool notes = reads_notifications() && notification_.fd >= 0 && !notification_.closed;
            const int ready = ::poll(p, notes ? 2 : 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR) {
                return Wait::timeout;
            }
            if (notes && p[1].revents != 0) {
                read_notifications();
            }
            if (p[0].revents != 0) {
                request_.read_some();
            }
        }
    }

    // True when the connection reaches its end within the time-out; any
    // byte that comes first is counted as an answer nobody asked for.
    bool wait_closed(Conn& c, milliseconds timeout, long* answered = nullptr)
    {
        const auto deadline = Clock::now() + timeout;
        while (!c.closed) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) > 0) {
                c.read_some();
            }
            if (&c == &notification_) {
                parse_notifications();
            } else if (!c.in.empty() && answered != nullptr) {
                (*answered)++;
                answered = nullptr;  // once per connection
            }
        }
        if (&c == &notification_) {
            end_notifications();
        }
        return true;
    }

    void read_notifications()
    {
        notification_.read_some();
        parse_notifications();
        if (notification_.closed) {
            end_notifications();
        }
    }

    // Notifications are "POST tick" and {"n": <integer>, "pad": "<pad>"} on
    // two lines.
    void parse_notifications()
    {
        std::string line;
        while (notification_.pop_line(line)) {
            if (!note_header_) {
                if (line == "POST tick\n") {
                    note_header_ = true;
                } else {
                    stats.notes_malformed++;
                }
                continue;
            }
            note_header_ = false;
            static constexpr char prefix[] = "{\"n\": ";
            const size_t digits = line.find_first_not_of("-0123456789", sizeof prefix - 1);
            bool body = line.compare(0, sizeof prefix - 1, prefix) == 0 && digits != std::string::npos &&
                        digits > sizeof prefix - 1;
            if (body) {
                const long n = std::strtol(line.c_str() + sizeof prefix - 1, nullptr, 10);
                body =
                    line.compare(digits, std::string::npos,
                                 ", \"pad\": \"" + note_pad(static_cast<int32_t>(n), options_.note_pad) + "\"}\n") == 0;
                // Each notify_all call has the next number: a reader gets
                // every one from its first on.
                if (body && last_note_ >= 0 && n != last_note_ + 1) {
                    stats.notes_gaps += n > last_note_ ? n - last_note_ - 1 : 1;
                }
                last_note_ = n;
            }
            (body ? stats.notifications : stats.notes_malformed)++;
        }
    }

    // A send that hits the server's limit half-way ends the stream: the
    // message cut there is the last one, and no later one follows it.
    void end_notifications()
    {
        if (!notification_.in.empty() || note_header_) {
            stats.notes_torn++;
            notification_.in.clear();
            note_header_ = false;
        }
    }

    // A client that never reads notifications and whose request connection
    // ends: cut off by the server when its notification connection ends too
    // (after what was in its buffers, which it drops unread).
    bool was_cut_off()
    {
        if (reads_notifications()) {
            return false;
        }
        const auto deadline = Clock::now() + milliseconds(options_.reply_timeout_ms);
        char buf[65536];
        while (Clock::now() < deadline) {
            pollfd p{notification_.fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(notification_.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                stats.cut++;
                cut_ = true;
                return true;
            }
        }
        return false;
    }

    void check_nothing_pending()
    {
        pollfd p{request_.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            request_.read_some();
        }
        if (!request_.in.empty()) {
            stats.unexpected++;
            request_.in.clear();
        }
    }

    // --- Requests

    // The next well-formed request and the answer it must get: `whoami` (a
    // form of GET whoami) first and now and then, else a POST echo.
    std::pair<std::string, std::string> next_request(const char* whoami)
    {
        if (id_ < 0 || chance(30)) {
            return {whoami, "{\"id\": " + std::to_string(id_) + ", \"n\": " + std::to_string(whoami_ + 1) + "}\n"};
        }
        const int seq = next_seq_++;
        const int len = pick(1, 1800);
        return {"POST echo\n{\"seq\": " + std::to_string(seq) + ", \"len\": " + std::to_string(len) + ", \"pad\": \"" +
                    pad(len) + "\"}",
                "{\"id\": " + std::to_string(id_) + ", \"seq\": " + std::to_string(seq) +
                    ", \"len\": " + std::to_string(len) + "}\n"};
    }

    // Sends one well-formed request and checks its answer. False when the
    // session cannot go on.
    bool well_formed()
    {
        check_nothing_pending();
        static const char* const forms[] = {"GET whoami", "GET whoami\n", "GET whoami\n{}", "GET whoami\nignored"};
        const auto [text, expected] = next_request(forms[pick(0, 3)]);
        stats.sent++;
        std::string line;
        if (!send_request(request_.fd, text) ||
            wait_line(line, milliseconds(options_.reply_timeout_ms)) != Wait::line) {
            if (was_cut_off()) {
                stats.sent--;  // not a request of a client that stayed connected
                return false;
            }
            stats.lost++;
            return false;
        }
        if (id_ < 0) {
            return first_answer(line);
        }
        if (line == expected) {
            stats.answered++;
            if (text[0] == 'G') {
                whoami_++;
            }
            return true;
        }
        classify_wrong(line);
        return false;
    }

    // The session's first answer gives the id the server chose: it must be
    // its first GET whoami and an id no other session was given.
    bool first_answer(const std::string& line)
    {
        static const std::regex first("\\{\"id\": ([0-9]+), \"n\": 1\\}\n");
        std::smatch m;
        if (!std::regex_match(line, m, first)) {
            classify_wrong(line);
            return false;
        }
        const int id = std::stoi(m[1]);
        {
            std::lock_guard<std::mutex> guard(shared_.ids_lock);
            if (!shared_.ids.insert(id).second) {
                stats.misdelivered++;
                return false;
            }
        }
        id_ = id;
        whoami_ = 1;
        stats.answered++;
        return true;
    }

    void classify_wrong(const std::string& line)
    {
        static const std::regex shape("\\{\"id\": [0-9]+, (\"n\": -?[0-9]+|\"seq\": [0-9]+, \"len\": [0-9]+)\\}\n");
        if (line == error_reply) {
            stats.refused++;
        } else if (std::regex_match(line, shape)) {
            stats.misdelivered++;
        } else {
            stats.corrupted++;
        }
    }

    // A request that the server rejects, and how many error replies it
    // earns: one per read of at most 2048 bytes.
    struct Bad {
        std::string text;
        int replies;
    };

    Bad malformed()
    {
        static const char* const texts[] = {
            "DELETE echo\n{}",                                      // no such method
            "get whoami",                                           // method in lower case
            "GET \n",                                               // no resource name
            "P",                                                    // no resource name
            "POST echo",                                            // POST without its object
            "POST echo\n{\"seq\": 3, \"len\": 2, \"pad\": \"ab",    // object cut short
            "GET nosuchthing",                                      // no handler
            "POST whoami\n{}",                                      // a GET name with POST
            "GET whoami\r\n",                                       // the name ends with a CR
            "POST echo\n{\"seq\": -1, \"len\": 0, \"pad\": \"\"}",  // the handler refuses it
        };
        return {texts[pick(0, sizeof texts / sizeof texts[0] - 1)], 1};
    }

    Bad garbage()
    {
        std::string bytes(static_cast<size_t>(pick(1, static_cast<int>(request_read))), '\0');
        for (char& c : bytes) {
            c = static_cast<char>(pick(0, 255));
        }
        // Only byte 0 decides the method; anything but P or G fails whatever
        // follows.
        if (bytes[0] == 'P' || bytes[0] == 'G') {
            bytes[0] = '\x01';
        }
        return {bytes, 1};
    }

    // A POST of 2050 to 4000 bytes: the server reads its first 2048 bytes
    // (an object cut inside its pad) and then the rest (pad letters, no
    // method) as two failed requests. The pad's closing quote must lie
    // beyond the cut: an object cut just after it still parses (the parser
    // forgives a missing brace), and its handler would answer.
    Bad oversize()
    {
        const std::string head = "POST echo\n{\"seq\": " + std::to_string(next_seq_++) + ", \"len\": ";
        const std::string pad_key = ", \"pad\": \"";
        const size_t total = static_cast<size_t>(pick(static_cast<int>(request_read) + 2, 4000));
        // The pad's length is between 2000 and 3999: four digits.
        const size_t len = total - head.size() - 4 - pad_key.size() - 2;
        return {head + std::to_string(len) + pad_key + pad(static_cast<int>(len)) + "\"}", 2};
    }

    bool send_bad(const Bad& b)
    {
        check_nothing_pending();
        stats.bad++;
        if (!send_request(request_.fd, b.text)) {
            stats.bad_lost++;
            return false;
        }
        for (int i = 0; i < b.replies; i++) {
            std::string line;
            const Wait w = wait_line(line, milliseconds(options_.reply_timeout_ms));
            if (w != Wait::line) {
                stats.bad_lost++;
                return false;
            }
            if (line != error_reply) {
                stats.bad_wrong++;
                return false;
            }
        }
        stats.bad_answered++;
        return true;
    }

    // One request of the session's middle part; false ends the session.
    bool step()
    {
        if (behaviour_ != Behaviour::noisy || failed_in_a_row_ >= 2 || !chance(35)) {
            if (!well_formed()) {
                return false;
            }
            failed_in_a_row_ = 0;
            return true;
        }
        // Two failures in a row at most: the third would end the client.
        Bad b;
        const int kind = pick(0, 9);
        if (kind < 2 && failed_in_a_row_ == 0) {
            b = oversize();
        } else if (kind < 5) {
            b = garbage();
        } else {
            b = malformed();
        }
        failed_in_a_row_ += b.replies;
        return send_bad(b);
    }

    // Runs one session of at most `length` requests, its end included;
    // returns the requests used.
    int session(int length)
    {
        failed_in_a_row_ = 0;
        int used = 0;
        bool ok = true;
        const int tail = behaviour_ == Behaviour::ender ? 3 : behaviour_ == Behaviour::resetter ? 1 : 0;
        const bool with_tail = length > tail + 1;
        while (ok && used < length - (with_tail ? tail : 0)) {
            if (past_deadline()) {
                shared_.deadline_hit = true;
                break;
            }
            if (used > 0) {
                pace();
            }
            ok = used == 0 ? well_formed() : step();
            shared_.progress++;
            used++;
        }
        if (!ok) {
            stats.broken += cut_ ? 0 : 1;
            close_session(false, !cut_);
            return used;
        }
        if (with_tail && !past_deadline()) {
            shared_.progress += tail;
            if (behaviour_ == Behaviour::ender) {
                used += end_by_failures();
                return used;
            }
            if (behaviour_ == Behaviour::resetter) {
                reset_mid_request();
                return used + 1;
            }
        }
        close_session(false);
        return used;
    }

    // Three failed requests in a row: the server answers each, then closes
    // both connections.
    int end_by_failures()
    {
        stats.enders++;
        bool ok = true;
        for (int i = 0; i < 3 && ok; i++) {
            ok = send_bad(chance(50) ? malformed() : garbage());
        }
        if (ok) {
            long stray = 0;
            const bool closed = wait_closed(request_, milliseconds(options_.reply_timeout_ms), &stray) &&
                                wait_closed(notification_, milliseconds(options_.reply_timeout_ms));
            stats.unexpected += stray;
            if (closed) {
                stats.ended++;
            }
        }
        close_session(false, false);
        return 3;
    }

    // A request, whole or cut short, then a reset before its answer.
    void reset_mid_request()
    {
        check_nothing_pending();
        const int seq = next_seq_++;
        const std::string whole = "POST echo\n{\"seq\": " + std::to_string(seq) + ", \"len\": 3, \"pad\": \"abc\"}";
        const std::string text = chance(50) ? whole : whole.substr(0, static_cast<size_t>(pick(1, 20)));
        send_request(request_.fd, text);
        stats.abandoned++;
        // Its answer may be on its way already: no check for unasked lines.
        close_session(true, false);
    }

    // A request connection alone, sometimes with a request on it: the
    // server must close it after its pairing limit without answering.
    void half_open()
    {
        std::lock_guard<std::mutex> guard(shared_.gate);
        Conn lone;
        lone.fd = connect_loopback(shared_.port, milliseconds(5000));
        if (lone.fd < 0) {
            stats.connect_failures++;
            return;
        }
        stats.half_open++;
        if (chance(50)) {
            send_request(lone.fd, "GET whoami");
        }
        const auto start = Clock::now();
        if (wait_closed(lone, milliseconds(options_.pairing_limit_ms + 5000), &stats.half_open_answered)) {
            stats.half_open_dropped++;
            const long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
            stats.max_drop_ms = std::max(stats.max_drop_ms, ms);
        }
        lone.close();
    }

#if KESTRELVAUNTY_WEB
    // --- Players over WebSocket: one connection carries the answers and the
    // notifications (marked by a leading '!'), in the order the server
    // wrote them.

    void run_websocket()
    {
        if (behaviour_ == Behaviour::ws_deaf) {
            wait_for_half_time();
        }
        int remaining = options_.requests;
        int failures = 0;
        while (remaining > 0) {
            if (past_deadline()) {
                shared_.deadline_hit = true;
                break;
            }
            if (!open_websocket()) {
                stats.connect_failures++;
                if (++failures >= 20) {
                    break;
                }
                std::this_thread::sleep_for(milliseconds(100));
                continue;
            }
            remaining -= behaviour_ == Behaviour::ws_deaf ? deaf_websocket(std::min(remaining, pick(8, 60)))
                                                          : websocket_session(remaining);
            close_websocket();
        }
        if (reads_notifications()) {
            shared_.readers_done++;
        }
    }

    bool open_websocket()
    {
        // A small window for the one that never reads, as for the TCP deaf.
        ws_ = kvtest::WsClient::open(shared_.web_port, "Sec-WebSocket-Protocol: kestrelvaunty.v1\r\n",
                                     behaviour_ == Behaviour::ws_deaf ? 4096 : 0);
        if (!ws_.is_open()) {
            return false;
        }
        begin_session();
        notification_.in.clear();
        return true;
    }

    void close_websocket()
    {
        ws_.close();
        if (in_session_) {
            in_session_ = false;
            shared_.open_sessions--;
        }
    }

    // Requests until `length` are made or the session breaks; the requests
    // used (at least one, so that a broken session still counts).
    int websocket_session(int length)
    {
        int used = 0;
        while (used < length) {
            if (past_deadline()) {
                shared_.deadline_hit = true;
                break;
            }
            if (used > 0) {
                auto pause = std::chrono::microseconds(pick(0, static_cast<int>(2 * std::max(0L, options_.pace_us))));
                // A slow player stops reading for a while now and then: its
                // queue grows past the soft limit and drains again.
                if (behaviour_ == Behaviour::ws_slow && used % 10 == 0) {
                    pause += milliseconds(300);
                }
                std::this_thread::sleep_for(pause);
            }
            shared_.progress++;
            used++;
            if (!websocket_request()) {
                stats.broken++;
                break;
            }
        }
        return std::max(used, 1);
    }

    // One well-formed request and its answer, the notifications before it
    // checked as they come.
    bool websocket_request()
    {
        const auto [text, expected] = next_request("GET whoami");
        stats.sent++;
        if (!ws_.send_text(text)) {
            stats.lost++;
            return false;
        }
        const auto deadline = Clock::now() + milliseconds(options_.reply_timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            const std::optional<std::string> message = left.count() > 0 ? ws_.message(left) : std::nullopt;
            if (!message) {
                stats.lost++;
                return false;
            }
            if (!message->empty() && (*message)[0] == '!') {
                notification_.in.append(*message, 1);
                parse_notifications();
                if (!notification_.in.empty() || note_header_) {
                    stats.notes_torn++;  // one message, one whole notification
                    notification_.in.clear();
                    note_header_ = false;
                }
                continue;
            }
            if (id_ < 0) {
                return first_answer(*message);
            }
            if (*message == expected) {
                stats.answered++;
                whoami_ += text[0] == 'G' ? 1 : 0;
                return true;
            }
            classify_wrong(*message);
            return false;
        }
    }

    // Asks for its id, then reads nothing for the deaf time, by which the
    // server must have cut it off. Its end comes only after the bytes its
    // window holds (the server's end of stream waits behind them), so it
    // then reads and drops everything: an end within the reply time-out
    // means it was cut, a stream that goes on that it was kept. The
    // requests counted for it.
    int deaf_websocket(int length)
    {
        ws_.send_text("GET whoami");
        std::this_thread::sleep_for(milliseconds(options_.deaf_ms));
        const auto deadline = Clock::now() + milliseconds(options_.reply_timeout_ms);
        bool cut = false;
        char buffer[65536];
        while (!cut && Clock::now() < deadline) {
            pollfd p{ws_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(ws_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        (cut ? stats.cut : stats.kept)++;
        shared_.progress += length;
        return length;
    }

    kvtest::WsClient ws_;
#endif

    Shared& shared_;
    const Options& options_;
    const Behaviour behaviour_;
    std::mt19937 random_;
    Conn request_;
    Conn notification_;
    int id_ = -1;
    int whoami_ = 0;  // GET whoami answered in this session
    int next_seq_ = 0;
    int failed_in_a_row_ = 0;
    bool note_header_ = false;
    long last_note_ = -1;  // number of the last notification read this session
    bool cut_ = false;     // this session was cut off by the server
    bool in_session_ = false;
};

// --- The run ---------------------------------------------------------------------

struct ServerProcess {
    pid_t pid = -1;
    int to = -1;    // commands
    int from = -1;  // answers
    std::string pending;
    bool ended = false;
    int status = 0;
};

bool spawn_server(const Options& o, const std::string& dir, ServerProcess& server)
{
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
        return false;
    }
    const long max_ids = static_cast<long>(o.clients) * (o.requests + 1) + 16;
    std::vector<std::string> args = {"kestrelvaunty_soak",
                                     "--server",
                                     "--control-in",
                                     std::to_string(down[0]),
                                     "--control-out",
                                     std::to_string(up[1]),
                                     "--max-ids",
                                     std::to_string(max_ids),
                                     "--send-limit-ms",
                                     std::to_string(o.send_limit_ms),
                                     "--pairing-limit-ms",
                                     std::to_string(o.pairing_limit_ms),
                                     "--notify-interval-ms",
                                     std::to_string(o.notify_interval_ms),
                                     "--note-pad",
                                     std::to_string(o.note_pad),
                                     "--queue-limit",
                                     std::to_string(o.queue_limit)};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string out = dir + "/server.out";
    const std::string err = dir + "/server.err";

    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // The child's ends of the pipes survive the exec; the parent's close.
        ::fcntl(down[0], F_SETFD, 0);
        ::fcntl(up[1], F_SETFD, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int o1 = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int o2 = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o1 < 0 || o2 < 0 || ::dup2(in, 0) < 0 || ::dup2(o1, 1) < 0 || ::dup2(o2, 2) < 0) {
            _exit(127);
        }
        ::close(in);
        ::close(o1);
        ::close(o2);
        ::execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    server.pid = pid;
    server.to = down[1];
    server.from = up[0];
    return true;
}

bool ask(ServerProcess& server, const std::string& command, std::string& answer, milliseconds timeout)
{
    return write_all(server.to, command + "\n") && read_pipe_line(server.from, server.pending, answer, timeout);
}

bool ask_figures(ServerProcess& server, Figures& f)
{
    std::string answer;
    return ask(server, "figures", answer, milliseconds(10000)) && parse(answer, f);
}

// True while the server runs; once it has ended, its status is kept.
bool alive(ServerProcess& server)
{
    if (server.ended) {
        return false;
    }
    if (::waitpid(server.pid, &server.status, WNOHANG) == server.pid) {
        server.ended = true;
    }
    return !server.ended;
}

// The exit status of the server, or -1 when a signal ended it or it did not
// end in time (it is then killed).
int wait_exit(ServerProcess& server, milliseconds timeout, std::string& how)
{
    const auto deadline = Clock::now() + timeout;
    while (alive(server)) {
        if (Clock::now() >= deadline) {
            ::kill(server.pid, SIGKILL);
            ::waitpid(server.pid, &server.status, 0);
            server.ended = true;
            how = "did not exit in time (killed)";
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (WIFEXITED(server.status)) {
        how = "exit status " + std::to_string(WEXITSTATUS(server.status));
        return WEXITSTATUS(server.status);
    }
    how = "killed by signal " + std::to_string(WTERMSIG(server.status));
    return -1;
}

std::string read_file(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return text;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

long count_of(const std::string& text, const std::string& needle)
{
    long n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        n++;
    }
    return n;
}

// Lines that a sanitizer writes when it finds something.
std::vector<std::string> sanitizer_lines(const std::string& text)
{
    static const char* const markers[] = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",      "WARNING: ThreadSanitizer",
        "runtime error:",          "SUMMARY: AddressSanitizer", "SUMMARY: ThreadSanitizer"};
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size() && found.size() < 20) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        for (const char* m : markers) {
            if (line.find(m) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
        start = end + 1;
    }
    return found;
}

void print_table(const std::array<Stats, behaviour_names.size()>& by, const Stats& all)
{
    std::printf("%-10s %7s %8s %6s | %9s %9s %5s %7s %8s %7s %5s | %6s %6s %5s %5s | %s\n", "category", "clients",
                "sessions", "broken", "requests", "answered", "lost", "corrupt", "misdeliv", "refused", "extra", "bad",
                "bad-ok", "wrong", "lost", "other");
    auto row = [](const char* name, const Stats& s, Behaviour b, bool total) {
        std::string other;
        auto add = [&other](const char* format, auto... values) {
            char text[160];
            std::snprintf(text, sizeof text, format, values...);
            other += text;
        };
        if (total || b == Behaviour::half_open) {
            add("half-open %ld/%ld dropped (%ld answered, slowest %ld ms) ", s.half_open_dropped, s.half_open,
                s.half_open_answered, s.max_drop_ms);
        }
        if (total || b == Behaviour::ender) {
            add("ended %ld/%ld ", s.ended, s.enders);
        }
        if (total || b == Behaviour::resetter) {
            add("reset %ld ", s.abandoned);
        }
        if (total || never_reads(b)) {
            add("cut off %ld (kept %ld) ", s.cut, s.kept);
        }
        if (total || !never_reads(b)) {
            add("notes %ld (malformed %ld, torn %ld, missed %ld) ", s.notifications, s.notes_malformed, s.notes_torn,
                s.notes_gaps);
        }
        if (s.connect_failures > 0) {
            add("connect-failures %ld", s.connect_failures);
        }
        while (!other.empty() && other.back() == ' ') {
            other.pop_back();
        }
        std::printf("%-10s %7ld %8ld %6ld | %9ld %9ld %5ld %7ld %8ld %7ld %5ld | %6ld %6ld %5ld %5ld | %s\n", name,
                    s.clients, s.sessions, s.broken, s.sent, s.answered, s.lost, s.corrupted, s.misdelivered, s.refused,
                    s.unexpected, s.bad, s.bad_answered, s.bad_wrong, s.bad_lost, other.c_str());
    };
    for (size_t i = 0; i < by.size(); i++) {
        if (by[i].clients > 0) {
            row(behaviour_names[i], by[i], static_cast<Behaviour>(i), false);
        }
    }
    row("all", all, Behaviour::steady, true);
    std::printf(
        "(requests: well-formed requests of clients that stayed connected; extra: lines that no request asked\n"
        " for; bad: malformed, binary and oversize requests; bad-ok: answered by exactly their error replies)\n");
}

int parent_main(const Options& o)
{
    raise_descriptor_limit();
    std::signal(SIGPIPE, SIG_IGN);
    const auto started = Clock::now();
    char dir_template[] = "/tmp/kv-soak-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    const long parent_fds_before = entries("/proc/self/fd");

    // Forked before any thread of this process exists.
    ServerProcess server;
    if (!spawn_server(o, dir, server)) {
        std::perror("server process");
        return 1;
    }
    std::vector<std::string> failures;
    std::string line;
    int port = -1;
    int shared_web_port = 0;
    if (!read_pipe_line(server.from, server.pending, line, milliseconds(30000)) ||
        std::sscanf(line.c_str(), "ready %d %d", &port, &shared_web_port) != 2) {
        std::string how;
        wait_exit(server, milliseconds(5000), how);
        std::printf("FAIL: the server did not start (%s, %s); its reports: %s/server.err\n", line.c_str(), how.c_str(),
                    dir.c_str());
        return 1;
    }
    Figures before;
    if (!ask_figures(server, before)) {
        failures.push_back("no figures from the server before the run");
    }

    Shared shared;
    shared.options = o;
    shared.port = port;
    shared.web_port = shared_web_port;
    shared.deadline = started + std::chrono::seconds(o.deadline_s);
    shared.budget = static_cast<long>(o.clients) * o.requests;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < o.clients; i++) {
        workers.push_back(std::make_unique<Worker>(shared, i));
        shared.readers += never_reads(mix[static_cast<size_t>(i) % mix.size()]) ? 0 : 1;
    }
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (auto& w : workers) {
        threads.emplace_back([&w] { w->run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto clients_done = Clock::now();

    std::array<Stats, behaviour_names.size()> by{};
    Stats all;
    for (int i = 0; i < o.clients; i++) {
        const auto b = static_cast<size_t>(mix[static_cast<size_t>(i) % mix.size()]);
        by[b].add(workers[static_cast<size_t>(i)]->stats);
        all.add(workers[static_cast<size_t>(i)]->stats);
    }

    // Every client has closed its connections; the server notices within
    // three reads of each.
    const bool alive_at_end = alive(server);
    Figures after;
    bool settled = false;
    const auto settle_deadline = Clock::now() + std::chrono::seconds(30);
    while (alive_at_end && Clock::now() < settle_deadline) {
        if (!ask_figures(server, after)) {
            break;
        }
        if (after.fds <= before.fds && after.threads <= before.threads) {
            settled = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    const auto settle_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - clients_done).count();

    std::string stopped;
    const bool stop_answered = alive_at_end && ask(server, "stop", stopped, milliseconds(60000));
    std::string how;
    const int status = wait_exit(server, milliseconds(60000), how);
    ::close(server.to);
    ::close(server.from);
    Figures final_figures;
    long notify_calls = -1;
    long notify_failed = -1;
    long notify_us[4] = {-1, -1, -1, -1};  // median, 99th and 99.9th percentiles, longest
    if (stop_answered) {
        const size_t at = stopped.find("fds=");
        if (at != std::string::npos) {
            parse(stopped.substr(at), final_figures);
        }
        const size_t calls = stopped.find("notify_calls=");
        if (calls != std::string::npos) {
            std::sscanf(stopped.c_str() + calls, "notify_calls=%ld notify_failed=%ld notify_us=%ld/%ld/%ld/%ld",
                        &notify_calls, &notify_failed, &notify_us[0], &notify_us[1], &notify_us[2], &notify_us[3]);
        }
    }
    const std::string out = read_file(dir + "/server.out");
    const std::string err = read_file(dir + "/server.err");
    const long ended_by_server = count_of(out, "Fin client (timeout)\n");
    // A client that never reads is cut by its hard limit (TCP, WebSocket),
    // or by the soft limit or the budget, whose reports come once a second
    // at most: those count only as a lower bound.
    const long hard_cut_reports = count_of(err, "Notifications en attente au-delà de la limite, client déconnecté\n") +
                                  count_of(err, "Réponses en attente au-delà de la limite, client déconnecté\n") +
                                  count_of(err, "File d'envoi du client WebSocket pleine, client déconnecté\n");
    const long other_cut_reports =
        count_of(err, "Envois en attente au-delà de la limite douce trop longtemps, client déconnecté\n") +
        count_of(err, "Envois en attente au-delà du budget mémoire, client le plus chargé déconnecté\n");
    const long cut_reports = hard_cut_reports + other_cut_reports;
    const std::vector<std::string> sanitizer = sanitizer_lines(err);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // --- Verdict
    if (!alive_at_end) {
        failures.push_back("the server process died during the run");
    }
    if (shared.deadline_hit) {
        failures.push_back("the deadline of " + std::to_string(o.deadline_s) + " s ended the run before the clients");
    }
    if (all.sent == 0 || all.answered != all.sent || all.lost + all.corrupted + all.misdelivered + all.refused > 0) {
        failures.push_back("well-formed requests not all answered exactly");
    }
    if (all.unexpected > 0) {
        failures.push_back("lines came that no request asked for");
    }
    if (all.bad_answered != all.bad) {
        failures.push_back("malformed requests not all answered by exactly their error replies");
    }
    if (all.half_open_dropped != all.half_open || all.half_open_answered > 0) {
        failures.push_back("lone request connections not all closed unanswered");
    }
    if (all.ended != all.enders) {
        failures.push_back("clients with three failures in a row not all closed by the server");
    }
    if (all.notes_malformed > 0) {
        failures.push_back("malformed notification lines");
    }
    if (all.notes_gaps > 0) {
        failures.push_back("readers missed notifications");
    }
    // A client that never reads may also be cut off just as it closes, and
    // not see it; no other client is ever cut off.
    const long deaf_sessions =
        by[static_cast<size_t>(Behaviour::deaf)].sessions + by[static_cast<size_t>(Behaviour::ws_deaf)].sessions;
    if ((other_cut_reports == 0 && cut_reports < all.cut) || cut_reports > deaf_sessions) {
        failures.push_back("cut-off reports do not match the clients that never read");
    }
    if (all.kept > 0) {
        failures.push_back("clients that never read were not cut off");
    }
    if (all.connect_failures > 0) {
        failures.push_back("connections refused or timed out");
    }
    if (ended_by_server != all.sessions) {
        failures.push_back("sessions opened and clients ended by the server differ");
    }
    if (!settled || after.fds != before.fds || after.threads != before.threads) {
        failures.push_back("descriptors or threads of the server not back to their levels before the first client");
    }
    // The heap in use may have grown by the allocator's bookkeeping of the
    // arenas made meanwhile (a few KiB each) and, while the server runs, by
    // the links that removed clients leave in the registry until it is
    // emptied (a few dozen bytes each); by nothing that grows per request.
    const auto arena_allowance = [&](const Figures& f) { return 4096LL * std::max(0L, f.arenas - before.arenas); };
    const long long slack = 128 * 1024;
    const long long heap_allowance = 64LL * all.sessions + arena_allowance(after) + slack;
    if (after.heap < 0 || after.heap > before.heap + heap_allowance) {
        failures.push_back("heap in use not back near its starting level");
    }
    if (stop_answered &&
        (final_figures.heap < 0 || final_figures.heap > before.heap + arena_allowance(final_figures) + slack)) {
        failures.push_back("heap in use after shutdown_server not back near its starting level");
    }
#ifndef KV_SOAK_SANITIZED
    // Resident memory may have grown by what the allocator holds for reuse
    // (arenas of threads that are gone) and by a few stacks that the C
    // library keeps for its next threads; by nothing else.
    const long long rss_growth = 1024LL * (after.rss_kb - before.rss_kb);
    const long long rss_allowance = std::max(0LL, after.held - before.held) + 4LL * 1024 * 1024;
    if (after.rss_kb < 0 || rss_growth > rss_allowance) {
        failures.push_back("resident memory not back near its starting level");
    }
#endif
    if (!stop_answered || status != 0) {
        failures.push_back("the server did not stop cleanly (" + how + ")");
    }
    if (!sanitizer.empty()) {
        failures.push_back("the sanitizers reported faults");
    }
    const long parent_fds_after = entries("/proc/self/fd");

    // --- Figures
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
    std::printf("kestrelvaunty soak: %d clients x %d requests, seed %u, %s, %ld cpus%s\n", o.clients, o.requests,
                o.seed, date, ::sysconf(_SC_NPROCESSORS_ONLN),
#ifdef KV_SOAK_SANITIZED
                ", sanitizer build"
#else
                ""
#endif
    );
    std::printf("server limits: send %d ms, pairing %d ms; notify_all every %d ms; clients pause %ld us on average\n\n",
                o.send_limit_ms, o.pairing_limit_ms, o.notify_interval_ms, o.pace_us);
    print_table(by, all);
    std::printf("\nserver process: %s at the end of the clients; %s after the stop\n", alive_at_end ? "alive" : "DEAD",
                how.c_str());
    std::printf("  descriptors  before %ld  after %ld  (after shutdown_server %ld)\n", before.fds, after.fds,
                final_figures.fds);
    std::printf("  threads      before %ld  after %ld  (after shutdown_server %ld)\n", before.threads, after.threads,
                final_figures.threads);
    std::printf("  resident     before %ld KiB  after %ld KiB  peak %ld KiB\n", before.rss_kb, after.rss_kb,
                after.peak_rss_kb);
#ifndef KV_SOAK_SANITIZED
    std::printf("  allocator    holds %lld KiB in %ld arenas before, %lld KiB in %ld arenas after\n",
                before.held / 1024, before.arenas, after.held / 1024, after.arenas);
#endif
    std::printf("  heap in use  before %lld B  after %lld B (allowance %lld B)  after shutdown_server %lld B\n",
                before.heap, after.heap, heap_allowance, final_figures.heap);
    std::printf("  clients ended by the server %ld (sessions %ld); settled %ld ms after the last client\n",
                ended_by_server, all.sessions, settle_ms);
    std::printf("  notify_all calls %ld, of which %ld had a failed notification; cut-off reports %ld\n", notify_calls,
                notify_failed, cut_reports);
    std::printf("  notify_all wait  median %.3f ms  99th %.3f ms  99.9th %.3f ms  longest %.3f ms\n",
                notify_us[0] / 1000.0, notify_us[1] / 1000.0, notify_us[2] / 1000.0, notify_us[3] / 1000.0);
    std::printf("  report lines on its standard error %ld; sanitizer reports %zu\n", count_of(err, "\n"),
                sanitizer.size());
    for (const std::string& s : sanitizer) {
        std::printf("    %s\n", s.c_str());
    }
    std::printf("this process: descriptors before %ld after %ld\n", parent_fds_before, parent_fds_after);
    const double client_seconds = std::chrono::duration<double>(clients_done - started).count();
    std::printf("this process: most sessions open at once %d; %.0f requests a second\n",
                shared.most_open_sessions.load(), static_cast<double>(all.sent + all.bad) / client_seconds);
    std::printf("duration %.1f s (clients %.1f s)\n", seconds, client_seconds);

    const bool keep = o.keep_logs || !failures.empty();
    if (keep) {
        std::printf("server output kept in %s\n", dir.c_str());
    } else {
        std::remove((dir + "/server.out").c_str());
        std::remove((dir + "/server.err").c_str());
        ::rmdir(dir.c_str());
    }
    if (failures.empty()) {
        std::printf("PASS\n");
        return 0;
    }
    for (const std::string& f : failures) {
        std::printf("FAIL: %s\n", f.c_str());
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse_options(argc, argv);
    if (o.server) {
        if (o.control_in < 0 || o.control_out < 0 || o.max_ids <= 0) {
            usage("--server needs --control-in, --control-out and --max-ids");
        }
        return server_main(o);
    }
    if (o.pace_us < 0) {
        // Each lone request connection stalls new clients for the pairing
        // limit; spread every client's requests over about that long.
        long lone = 0;
        for (int i = 0; i < o.clients; i++) {
            lone += mix[static_cast<size_t>(i) % mix.size()] == Behaviour::half_open ? 2 : 0;
        }
        o.pace_us = lone * o.pairing_limit_ms * 1000L / o.requests;
    }
    // A client that never reads fills the server's socket buffer (up to a
    // few MiB on loopback) and passes its hard limit within a third of this,
    // at the rate the notifications come (fewer come when notify_all is
    // slow, as under a sanitizer on a loaded machine); the soft limit (10 s)
    // cuts it in any case.
    const double rate = o.note_pad * 1000.0 / std::max(1, o.notify_interval_ms);
    const double limit =
        (o.queue_limit > 0 ? static_cast<double>(o.queue_limit) : 16.0 * 1024 * 1024) + 4.0 * 1024 * 1024;
    o.deaf_ms = std::clamp(static_cast<long>(3000.0 * limit / rate), 3000L, 13000L);
    return parent_main(o);
}

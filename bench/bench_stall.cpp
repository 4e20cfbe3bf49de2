// Clients that never read, against everyone else, in one process:
//
// - move: a game answers under its game lock, as a simple game does: each
//   move of one player sends 64 KiB to a player who never reads its
//   responses, then answers the mover. Prints how long each move took the
//   mover (median, 99th percentile, longest). Before responses were queued a
//   move waited up to the send limit (5 s) once the never-reader's socket
//   was full.
// - memory: N clients that never read their notifications get a stream of
//   them, past their soft limit; the budget of queued output bounds what the
//   process holds. Prints the resident set and the library's own account
//   (outbound_held_total) at their highest, and how many clients were cut.
//
//   bench_stall [--only move|memory] [--moves N] [--clients N] [--rounds N]
//               [--note-bytes N] [--budget-mib N]
//
// Traffic goes to 127.0.0.1 only. Every loop is bounded in count and time.
// Built with -DKV_BENCH_BEFORE against a library from before the budget of
// queued output, it runs the move part alone, for the figure of before.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_common.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kv = kestrelvaunty;
using Clock = std::chrono::steady_clock;

namespace {

// The figures; the library writes its own lines ("Fin client") to the
// standard output, which goes to /dev/null.
FILE* figures = stdout;

struct Options {
    bool move = true;
    bool memory = true;
    int moves = 200;
    int clients = 3200;
    int rounds = 100;
    size_t note_bytes = 16000;
    size_t budget_mib = 0;  // 0: the library's default
};

// One line from `fd` within `timeout_ms`, or "".
std::string read_line(int fd, int timeout_ms)
{
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char c;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        if (::recv(fd, &c, 1, 0) != 1) {
            return "";
        }
        line.push_back(c);
        if (c == '\n') {
            return line;
        }
    }
    return "";
}

struct Player {
    int request = -1;
    int notification = -1;
    int id = -1;
};

// Joins as a client does: P, then P + 1, then "GET id". Small receive
// buffers for a client that will not read, and on the server's side too.
Player join(int port, bool never_reads)
{
    const int small = 4096;
    Player p;
    p.request = kvbench::connect_client(port, std::chrono::milliseconds(0), never_reads ? small : 0);
    p.notification =
        p.request >= 0 ? kvbench::connect_client(port + 1, std::chrono::milliseconds(0), never_reads ? small : 0) : -1;
    if (p.notification < 0 || ::send(p.request, "GET id", 6, MSG_NOSIGNAL) != 6) {
        return p;
    }
    const std::string line = read_line(p.request, 10000);
    if (std::sscanf(line.c_str(), "{\"id\": %d}", &p.id) != 1) {
        return p;
    }
    if (never_reads) {
        if (kv::Client* c = kv::client_acquire(p.id)) {
            ::setsockopt(c->request->client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(c->notification->client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            kv::client_release(c);
        }
    }
    return p;
}

void leave(Player& p)
{
    if (p.request >= 0) {
        ::close(p.request);
    }
    if (p.notification >= 0) {
        ::close(p.notification);
    }
    p = Player{};
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

std::mutex game;
std::atomic<int> watcher{-1};

int id_handler(int id, kv::JsonParser*)
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_integer(&e, "id", id);
    const int sent = kv::send_client(id, &e);
    kv::clean_json_encoder(&e);
    return sent == 1 ? 1 : -1;
}

int move_handler(int id, kv::JsonParser*)
{
    static const std::string board(64 * 1024, 'b');
    std::lock_guard<std::mutex> guard(game);
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_string(&e, "board", board.c_str());
    kv::send_client(watcher.load(), &e);
    kv::clean_json_encoder(&e);
    kv::JsonEncoder done;
    kv::ini_encoder(&done);
    kv::add_string(&done, "ok", "1");
    const int sent = kv::send_client(id, &done);
    kv::clean_json_encoder(&done);
    return sent == 1 ? 1 : -1;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

int run_move(int port, const Options& o)
{
    Player never = join(port, true);
    Player mover = join(port, false);
    if (never.id < 0 || mover.id < 0) {
        std::fprintf(stderr, "bench_stall: join failed\n");
        return 1;
    }
    watcher = never.id;
    std::vector<double> ms;
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    for (int i = 0; i < o.moves && Clock::now() < give_up; i++) {
        const auto start = Clock::now();
        if (::send(mover.request, "GET move", 8, MSG_NOSIGNAL) != 8 || read_line(mover.request, 30000).empty()) {
            std::fprintf(stderr, "bench_stall: move %d unanswered\n", i);
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
#ifdef KV_BENCH_BEFORE
    const size_t queued_kib = 0;
#else
    const size_t queued_kib = kv::outbound_held_total() / 1024;
#endif
    std::fprintf(figures, "move moves=%zu queued_kib=%zu median_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", ms.size(),
                 queued_kib, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
    leave(never);
    leave(mover);
    return ms.size() == static_cast<size_t>(o.moves) ? 0 : 1;
}

#ifndef KV_BENCH_BEFORE
int run_memory(int port, const Options& o)
{
    if (o.budget_mib > 0) {
        kv::set_output_budget(o.budget_mib << 20);
    }
    const long rss_start = rss_kib();
    std::vector<Player> players;
    players.reserve(static_cast<size_t>(o.clients));
    const auto join_start = Clock::now();
    for (int i = 0; i < o.clients; i++) {
        players.push_back(join(port, true));
        if (players.back().id < 0) {
            std::fprintf(stderr, "bench_stall: client %d could not join\n", i);
            players.pop_back();
            break;
        }
    }
    const double join_s = std::chrono::duration<double>(Clock::now() - join_start).count();
    const long rss_joined = rss_kib();
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_string(&e, "pad", std::string(o.note_bytes, 'n').c_str());
    long rss_peak = rss_joined;
    size_t held_peak = 0;
    const auto start = Clock::now();
    for (int r = 0; r < o.rounds; r++) {
        kv::notify_all("POST", "tick", &e);
        held_peak = std::max(held_peak, kv::outbound_held_total());
        if (r % 5 == 0) {
            rss_peak = std::max(rss_peak, rss_kib());
        }
    }
    rss_peak = std::max(rss_peak, rss_kib());
    const double notify_s = std::chrono::duration<double>(Clock::now() - start).count();
    kv::clean_json_encoder(&e);
    int left = 0;
    for (const Player& p : players) {
        left += kv::get_client(p.id) != nullptr ? 1 : 0;
    }
    std::fprintf(figures,
                 "memory clients=%zu rounds=%d note_bytes=%zu demand_mib=%zu budget_mib=%zu rss_start_mib=%ld "
                 "rss_joined_mib=%ld rss_peak_mib=%ld held_peak_mib=%zu clients_left=%d join_s=%.1f notify_s=%.1f\n",
                 players.size(), o.rounds, o.note_bytes,
                 players.size() * o.note_bytes * static_cast<size_t>(o.rounds) >> 20, kv::outbound_budget() >> 20,
                 rss_start / 1024, rss_joined / 1024, rss_peak / 1024, held_peak >> 20, left, join_s, notify_s);
    for (Player& p : players) {
        leave(p);
    }
    return 0;
}
#endif

long arg_value(int argc, char** argv, int& i)
{
    if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_stall: %s needs a value\n", argv[i]);
        std::exit(2);
    }
    return std::strtol(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) {
            const std::string only = argv[++i];
            o.move = only == "move";
            o.memory = only == "memory";
        } else if (a == "--moves") {
            o.moves = static_cast<int>(arg_value(argc, argv, i));
        } else if (a == "--clients") {
            o.clients = static_cast<int>(arg_value(argc, argv, i));
        } else if (a == "--rounds") {
            o.rounds = static_cast<int>(arg_value(argc, argv, i));
        } else if (a == "--note-bytes") {
            o.note_bytes = static_cast<size_t>(arg_value(argc, argv, i));
        } else if (a == "--budget-mib") {
            o.budget_mib = static_cast<size_t>(arg_value(argc, argv, i));
        } else {
            std::fprintf(stderr, "usage: bench_stall [--only move|memory] [--moves N] [--clients N] [--rounds N]\n"
                                 "                   [--note-bytes N] [--budget-mib N]\n");
            return 2;
        }
    }
    kvbench::raise_nofile();
    // The library's reports (cut-offs, clients leaving) are not the figures.
    figures = ::fdopen(::dup(1), "w");
    if (figures == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
        return 1;
    }
    kv::ini_server();
    kv::add_handler("GET", "id", id_handler);
    kv::add_handler("GET", "move", move_handler);
    kv::set_bind_address("127.0.0.1");
    kv::set_join_limits(0, 0, 1 << 20, 1 << 20);
    const int launched = kv::launch_tcp_server(0);
    const int port = kv::bound_tcp_port();
    if (launched != 1 || port <= 0) {
        std::printf("bench_stall: no port\n");
        return 1;
    }
    int status = 0;
    if (o.move) {
        status |= run_move(port, o);
    }
#ifndef KV_BENCH_BEFORE
    if (o.memory) {
        status |= run_memory(port, o);
    }
#endif
    std::fflush(figures);
    kv::shutdown_server();
    return status;
}

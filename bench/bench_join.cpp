// Join latency: how long a client takes from its connect to the request port
// P until its first notification arrives, for many clients joining from a few
// addresses at once, with and without hostile connections held open on both
// ports meanwhile.
//
//   bench_join [--clients N] [--addresses N] [--hostile N] [--threads N] [--reps N]
//
// Each run launches the library's game ports in this process, optionally
// opens the hostile connections (half of them to P only, half to P + 1 only,
// from addresses of their own, ten per address, all held open with a pairing
// limit longer than the run, so that they wait for the whole of it), then
// starts every joining thread at once. Clients of one address take turns for
// their two connects, as the client library does on one host; each then
// sends "GET hello", whose handler notifies that client alone and answers.
// The latency ends when the client has read the whole notification on its
// notification connection, and the notification must name the client's own
// id (the id in the answer): a crossed pair counts as an error.
//
// Runs alternate the two conditions (ABBA) so that drift on a shared machine
// falls on both alike. Traffic stays on 127.0.0.0/8; every wait is bounded
// and an alarm ends the program if anything hangs.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_common.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kv = kestrelvaunty;
using kvbench::connect_client_from;
using kvbench::median;
using kvbench::nofile_limit;
using kvbench::paired_ratio;
using kvbench::raise_nofile;

namespace {

using Clock = std::chrono::steady_clock;

// How long a read of a joining client waits.
constexpr std::chrono::milliseconds read_limit(10000);

constexpr unsigned kAlarmSeconds = 900;
constexpr int kHostilePerAddress = 10;
constexpr int kPairingLimitMs = 120000;  // longer than any run: hostile connections wait throughout

struct Options {
    int clients = 1000;
    int addresses = 8;
    int hostile = 100;
    int threads = 16;  // joining threads per address
    int reps = 6;
};


// 127.0.a.b
std::string address(int a, int b)
{
    return "127.0." + std::to_string(a) + "." + std::to_string(b);
}

// Reads up to and including the `lines`-th newline; empty on failure.
std::string read_lines(int fd, int lines)
{
    std::string out;
    char buffer[256];
    while (lines > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return {};
        }
        out.append(buffer, static_cast<size_t>(n));
        lines -= static_cast<int>(std::count(buffer, buffer + n, '\n'));
    }
    return out;
}

// GET hello: the caller alone is notified with its id, then answered.
int hello(int id, kv::JsonParser*)
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_integer(&e, "id", id);
    if (kv::Client* self = kv::client_acquire(id)) {
        kv::notify_client(self, "POST", "hello", &e);
        kv::client_release(self);
    }
    kv::send_client(id, &e);
    kv::clean_json_encoder(&e);
    return 1;
}

int launch()
{
    for (int attempt = 0; attempt < 50; attempt++) {
        const int port =
            20000 + static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + attempt * 104729u) % 12000u);
        if (kv::launch_tcp_server(port) == 1) {
            return port;
        }
    }
    return -1;
}

struct Joined {
    int request = -1;
    int notification = -1;
    double latency_us = -1;  // -1: failed or crossed
};

Joined join_one(const std::string& source, int port, std::mutex& turn)
{
    Joined j;
    Clock::time_point start;
    {
        // One client of an address at a time between its two connects.
        std::lock_guard<std::mutex> guard(turn);
        start = Clock::now();
        j.request = connect_client_from(source, port, read_limit);
        j.notification = connect_client_from(source, port + 1, read_limit);
    }
    if (j.request < 0 || j.notification < 0) {
        return j;
    }
    if (::send(j.request, "GET hello", 9, MSG_NOSIGNAL) != 9) {
        return j;
    }
    const std::string note = read_lines(j.notification, 2);
    const auto end = Clock::now();
    const std::string answer = read_lines(j.request, 1);
    // "{"id": N}\n" answers, "POST hello\n{"id": N}\n" notifies.
    if (!answer.empty() && note == "POST hello\n" + answer) {
        j.latency_us = std::chrono::duration<double, std::micro>(end - start).count();
    }
    return j;
}

struct RunResult {
    std::vector<double> latencies_us;  // sorted
    int failures = 0;
    double wall_ms = 0;
};

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty()) {
        return 0;
    }
    const size_t at =
        std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
    return sorted[at];
}

RunResult run(const Options& opt, bool hostile)
{
    RunResult result;
    const int port = launch();
    if (port < 0) {
        std::fprintf(stderr, "bench_join: no free port pair\n");
        std::exit(2);
    }
    std::vector<int> held;
    if (hostile) {
        for (int i = 0; i < opt.hostile; i++) {
            // 127.0.1.x: addresses that no joining client uses.
            const bool to_request_port = i < opt.hostile / 2;
            const int fd = connect_client_from(address(1, 1 + i / kHostilePerAddress),
                                               to_request_port ? port : port + 1, read_limit);
            if (fd >= 0) {
                held.push_back(fd);
            }
        }
        // Let the accept thread take them all before the joins start.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    const int per_thread = (opt.clients + opt.addresses * opt.threads - 1) / (opt.addresses * opt.threads);
    std::vector<std::mutex> turns(static_cast<size_t>(opt.addresses));
    std::vector<std::vector<Joined>> joined(static_cast<size_t>(opt.addresses * opt.threads));
    std::atomic<int> next{0};
    std::barrier start(opt.addresses * opt.threads + 1);
    std::vector<std::thread> threads;
    for (int a = 0; a < opt.addresses; a++) {
        for (int t = 0; t < opt.threads; t++) {
            threads.emplace_back([&, a, t] {
                const std::string source = address(0, 2 + a);
                auto& mine = joined[static_cast<size_t>(a * opt.threads + t)];
                start.arrive_and_wait();
                for (int k = 0; k < per_thread && next.fetch_add(1) < opt.clients; k++) {
                    mine.push_back(join_one(source, port, turns[static_cast<size_t>(a)]));
                }
            });
        }
    }
    const auto began = Clock::now();
    start.arrive_and_wait();
    for (std::thread& t : threads) {
        t.join();
    }
    result.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();

    for (auto& list : joined) {
        for (Joined& j : list) {
            if (j.latency_us < 0) {
                result.failures++;
            } else {
                result.latencies_us.push_back(j.latency_us);
            }
            if (j.request >= 0) {
                ::close(j.request);
            }
            if (j.notification >= 0) {
                ::close(j.notification);
            }
        }
    }
    std::sort(result.latencies_us.begin(), result.latencies_us.end());
    kv::shutdown_server();
    for (const int fd : held) {
        ::close(fd);
    }
    return result;
}


[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: bench_join [--clients N] [--addresses N] [--hostile N] [--threads N] [--reps N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const int value = std::atoi(argv[++i]);
        if (arg == "--clients") {
            opt.clients = std::clamp(value, 1, 20000);
        } else if (arg == "--addresses") {
            opt.addresses = std::clamp(value, 1, 200);
        } else if (arg == "--hostile") {
            opt.hostile = std::clamp(value, 0, 2000);
        } else if (arg == "--threads") {
            opt.threads = std::clamp(value, 1, 256);
        } else if (arg == "--reps") {
            opt.reps = std::clamp(value, 1, 100);
        } else {
            usage();
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    alarm(kAlarmSeconds);
    raise_nofile();

    // The server's side: handlers, a pairing limit longer than the run, and
    // client caps that let every joining client in.
    kv::ini_server();
    kv::add_handler("GET", "hello", hello);
    kv::set_server_timeouts(0, kPairingLimitMs);
    kv::set_join_limits(0, 0, opt.clients, 2 * opt.clients);
    // The reports of clients leaving at the end of each run, on standard
    // error, and their "Fin client (timeout)" lines, on standard output, are
    // of no interest: the figures go to a copy of standard output.
    std::fflush(stdout);
    FILE* out = ::fdopen(::dup(1), "w");
    if (out == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr ||
        std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 2;
    }

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::fprintf(out,
                 "bench_join: %d clients from %d addresses (%d threads each), %d hostile connections, %d runs of each, "
                 "%u cores, load average %.2f, descriptor limit %llu\n",
                 opt.clients, opt.addresses, opt.threads, opt.hostile, opt.reps, std::thread::hardware_concurrency(),
                 load[0], static_cast<unsigned long long>(nofile_limit()));
    std::fprintf(out, "%-8s %4s %10s %10s %10s %10s %10s %8s\n", "run", "rep", "p50 us", "p90 us", "p99 us", "max us",
                 "all ms", "failed");

    std::vector<double> medians[2];
    std::vector<double> p99s[2];
    int failures[2] = {0, 0};
    for (int rep = 0; rep < opt.reps; rep++) {
        for (int k = 0; k < 2; k++) {
            // ABBA: plain, hostile, hostile, plain, ...
            const bool hostile = (rep % 2 == 0) == (k == 1);
            const RunResult r = run(opt, hostile);
            const int which = hostile ? 1 : 0;
            medians[which].push_back(percentile(r.latencies_us, 0.5));
            p99s[which].push_back(percentile(r.latencies_us, 0.99));
            failures[which] += r.failures;
            std::fprintf(out, "%-8s %4d %10.0f %10.0f %10.0f %10.0f %10.1f %8d\n", hostile ? "hostile" : "plain", rep,
                         percentile(r.latencies_us, 0.5), percentile(r.latencies_us, 0.9),
                         percentile(r.latencies_us, 0.99), r.latencies_us.empty() ? 0 : r.latencies_us.back(),
                         r.wall_ms, r.failures);
            std::fflush(out);
        }
    }
    const double plain = median(medians[0]);
    const double with_hostile = median(medians[1]);
    std::fprintf(out,
                 "\nmedian join latency over runs: plain %.0f us, with %d hostile connections %.0f us (%+.1f %%); "
                 "p99 %.0f us and %.0f us; failed or crossed joins: %d and %d\n",
                 plain, opt.hostile, with_hostile, plain > 0 ? (with_hostile / plain - 1) * 100 : 0.0, median(p99s[0]),
                 median(p99s[1]), failures[0], failures[1]);
    return failures[0] + failures[1] == 0 ? 0 : 1;
}

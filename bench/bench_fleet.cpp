// What the fleet module costs a game: the request path with the module
// attached to a stand-in SDK server (tests/fleet/sdk_stub) against the same
// server with the module inactive, in the same run, K closed-loop clients
// writing `POST move\n{"x": 3, "y": 4}` and waiting for the answer. Each
// repetition measures inactive, active, active, inactive (ABBA), each time
// with K fresh clients, so that the joins and leaves go through the
// module's listeners too. Also: the threads and the resident memory that
// attaching adds.
// Ratios are medians of the per-repetition ratios active / inactive.
// Traffic goes to 127.0.0.1 only; every loop is bounded.
//
//   bench_fleet [--reps N] [--seconds S] [--clients K] [--health-ms P]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_common.hpp"
#include "fleet/sdk_stub.hpp"
#include "kestrelvaunty/fleet/fleet.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kv = kestrelvaunty;
using kvbench::connect_loopback;
using kvtest::kMoveReply;
using kvtest::kMoveReplyLength;
using kvtest::kMoveRequest;
using kvtest::live_clients;
using kvtest::move_handler;
using kvbench::median;
using kvbench::paired_ratio;
using Clock = std::chrono::steady_clock;

namespace {

bool read_reply(int fd)
{
    char buffer[64];
    size_t got = 0;
    while (got < kMoveReplyLength) {
        const ssize_t n = ::recv(fd, buffer + got, kMoveReplyLength - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

struct Run {
    double rps = 0;
    double p99_us = 0;
    long errors = 0;
};

// K clients join, ask for `seconds`, and leave; the server is back to no
// client when it returns.
Run measure(int port, int clients, double seconds)
{
    std::vector<int> requests(static_cast<size_t>(clients), -1);
    std::vector<int> notifications(static_cast<size_t>(clients), -1);
    for (int i = 0; i < clients; i++) {
        requests[static_cast<size_t>(i)] = connect_loopback(port);
        notifications[static_cast<size_t>(i)] = connect_loopback(port + 1);
    }
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<long> errors{0};
    std::atomic<bool> go{false};
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            const int fd = requests[static_cast<size_t>(i)];
            std::vector<double>& mine = latencies[static_cast<size_t>(i)];
            mine.reserve(200000);
            while (!go.load()) {
                std::this_thread::yield();
            }
            while (fd >= 0 && Clock::now() < end) {
                const auto start = Clock::now();
                if (::send(fd, kMoveRequest, sizeof kMoveRequest - 1, MSG_NOSIGNAL) < 0 || !read_reply(fd)) {
                    errors++;
                    return;
                }
                mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
            }
        });
    }
    const auto start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (std::thread& t : threads) {
        t.join();
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const std::vector<double>& v : latencies) {
        all.insert(all.end(), v.begin(), v.end());
    }
    for (int i = 0; i < clients; i++) {
        ::close(requests[static_cast<size_t>(i)]);
        ::close(notifications[static_cast<size_t>(i)]);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (live_clients() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Run r;
    r.errors = errors.load();
    r.rps = static_cast<double>(all.size()) / took;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    }
    return r;
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

size_t threads_running()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return static_cast<size_t>(std::atol(line.c_str() + 8));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int reps = 5;
    double seconds = 2.0;
    int clients = 64;
    int health_ms = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--reps") {
            reps = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--seconds") {
            seconds = std::max(0.1, std::atof(argv[i + 1]));
        } else if (arg == "--clients") {
            clients = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--health-ms") {
            health_ms = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    kvbench::raise_nofile();
    // The figures on standard output; the server's lines (clients leaving)
    // and reports go nowhere.
    std::FILE* out = ::fdopen(::dup(1), "w");
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    kv::ini_server();
    kv::add_handler("POST", "move", move_handler);
    kv::set_join_limits(0, 0, 1 << 20, 1 << 20);
    if (kv::launch_tcp_server(0) == 0) {
        std::fprintf(out, "bench_fleet: no game ports\n");
        return 2;
    }
    const int port = kv::bound_tcp_port();
    kvtest::SdkStub stub;
    kv::FleetOptions options;
    options.sdk_port = stub.port();
    options.health_period_ms = health_ms;

    // What attaching adds, measured once before the runs.
    const size_t threads_before = threads_running();
    const long rss_before = resident_kib();
    if (kv::fleet_attach(options) != 1) {
        std::fprintf(out, "bench_fleet: the module did not attach\n");
        return 2;
    }
    const auto ready_deadline = Clock::now() + std::chrono::seconds(10);
    while (stub.count("POST", "/ready") == 0 && Clock::now() < ready_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const size_t threads_added = threads_running() - threads_before;
    const long rss_added = resident_kib() - rss_before;
    kv::fleet_detach();

    std::fprintf(out, "bench_fleet: K = %d, %d repetitions of %.1f s per arm (ABBA), health every %d ms\n", clients,
                 reps, seconds, health_ms);
    std::vector<double> rps[2];
    std::vector<double> p99[2];
    long errors[2] = {0, 0};
    const size_t calls_before = stub.calls().size();
    for (int rep = 0; rep < reps; rep++) {
        for (const int active : {0, 1, 1, 0}) {
            if (active == 1 && kv::fleet_attach(options) != 1) {
                std::fprintf(out, "bench_fleet: the module did not attach\n");
                return 2;
            }
            const Run r = measure(port, clients, seconds / 2);
            if (active == 1) {
                kv::fleet_detach();
            }
            rps[active].push_back(r.rps);
            p99[active].push_back(r.p99_us);
            errors[active] += r.errors;
        }
    }
    // Two measurements per arm per repetition, paired in order.
    std::fprintf(out, "%-10s %12s %10s %7s\n", "module", "req/s", "p99_us", "errors");
    std::fprintf(out, "%-10s %12.0f %10.1f %7ld\n", "inactive", median(rps[0]), median(p99[0]), errors[0]);
    std::fprintf(out, "%-10s %12.0f %10.1f %7ld\n", "active", median(rps[1]), median(p99[1]), errors[1]);
    std::fprintf(out, "ratios active/inactive: req/s %.3f, p99 %.3f\n", paired_ratio(rps[1], rps[0]),
                 paired_ratio(p99[1], p99[0]));
    std::fprintf(out, "attached: +%zu threads, +%ld KiB resident; %zu SDK calls during the runs\n", threads_added,
                 rss_added, stub.calls().size() - calls_before);
    kv::shutdown_server();
    std::fclose(out);
    return errors[0] + errors[1] == 0 ? 0 : 1;
}

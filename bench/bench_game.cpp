// What the game layer costs: the same request served by a game-layer
// handler (an Object read, an Object returned) and by a low-level handler
// (get_integer_exact, an encoder, send_client) of the same server in the
// same run, and room.broadcast against notify_all to the same clients.
//
//   bench_game [--seconds S] [--reps R] [--clients N] [--rounds M]
//
// Phases:
//   requests   K = 1, 8, 64 closed-loop clients writing
//              `POST <name>\n{"x": 3, "y": 4}` and reading the reply, the two
//              handlers taking turns (ABBA): requests/s and p99 latency,
//              medians over repetitions, and the game layer's paired ratio.
//   handler    the work of each handler alone, without the network: the
//              request's object parsed, read, answered and encoded, in a
//              loop (ns per request).
//   broadcast  N clients in one room; M rounds of room.broadcast against M
//              of notify_all with the same object: time per client reached.
//              Every client's notification connection is drained by one
//              epoll thread, so that no queue grows.
//
// Traffic goes to 127.0.0.1 only; every loop is bounded in count and time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_common.hpp"
#include "kestrelvaunty/game/game.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kv = kestrelvaunty;
using Clock = std::chrono::steady_clock;

namespace {

// A client connection without Nagle delay; the benchmark stops when one
// cannot be made.
int connect_to(int port)
{
    const int fd = kvbench::connect_loopback(port);
    if (fd < 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

struct Client {
    int request = -1;
    int notification = -1;
};

// Connects one client after the other (the server pairs by order) and waits
// until each is a player.
std::vector<Client> connect_clients(kv::Game& game, int port, int count)
{
    std::vector<Client> clients;
    const size_t before = game.players().size();
    for (int i = 0; i < count; i++) {
        Client c;
        c.request = connect_to(port);
        c.notification = connect_to(port + 1);
        clients.push_back(c);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (game.players().size() < before + static_cast<size_t>(i) + 1 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    return clients;
}

void close_clients(kv::Game& game, std::vector<Client>& clients)
{
    const size_t before = game.players().size();
    for (Client& c : clients) {
        ::close(c.request);
        ::close(c.notification);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (game.players().size() + clients.size() > before && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clients.clear();
}

// One request and its reply line; false on a failure.
bool round_trip(int fd, const std::string& request, char* buffer, size_t size)
{
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    size_t have = 0;
    while (have < size) {
        const ssize_t n = ::recv(fd, buffer + have, size - have, 0);
        if (n <= 0) {
            return false;
        }
        have += static_cast<size_t>(n);
        if (std::memchr(buffer, '\n', have) != nullptr) {
            return true;
        }
    }
    return false;
}

struct Load {
    double rate = 0;    // requests per second
    double p99_us = 0;  // microseconds
};

Load run_load(std::vector<Client>& clients, const std::string& request, double seconds)
{
    std::vector<std::vector<double>> latencies(clients.size());
    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); i++) {
        threads.emplace_back([&, i] {
            char buffer[256];
            latencies[i].reserve(200000);
            for (long n = 0; n < 50000000 && !stop; n++) {
                const auto start = Clock::now();
                if (!round_trip(clients[i].request, request, buffer, sizeof buffer)) {
                    failures++;
                    return;
                }
                latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    if (failures > 0) {
        std::fprintf(stderr, "bench_game: %ld clients failed\n", failures.load());
    }
    Load load;
    load.rate = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        load.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return load;
}

// Reads and drops whatever arrives on the notification connections.
class Drain {
public:
    explicit Drain(const std::vector<Client>& clients) : epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        for (const Client& c : clients) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = c.notification;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.notification, &event);
        }
        thread_ = std::thread([this] {
            char buffer[65536];
            epoll_event events[256];
            while (!stop_) {
                const int n = ::epoll_wait(epoll_, events, 256, 20);
                for (int i = 0; i < n; i++) {
                    while (::recv(events[i].data.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                        bytes_ += 1;
                    }
                }
            }
        });
    }
    ~Drain()
    {
        stop_ = true;
        thread_.join();
        ::close(epoll_);
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    int epoll_;
    std::atomic<bool> stop_{false};
    std::atomic<long> bytes_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 1.0;
    int reps = 5;
    int broadcast_clients = 1000;
    int rounds = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--seconds") {
            seconds = std::atof(value);
        } else if (arg == "--reps") {
            reps = std::atoi(value);
        } else if (arg == "--clients") {
            broadcast_clients = std::atoi(value);
        } else if (arg == "--rounds") {
            rounds = std::atoi(value);
        }
    }
    // The table on standard output; the library's lines ("Fin client
    // (timeout)" as clients go, and its reports) are dropped.
    std::FILE* out = ::fdopen(::dup(1), "w");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
    kv::set_report_handler([](const char*, size_t, void*) {}, nullptr);
    kvbench::raise_nofile();
    kv::set_join_limits(0, 0, 1 << 20, 1 << 20);

    kv::Game game;
    game.on_post("move", [](kv::Player&, const kv::Object& params) -> kv::Reply {
        const auto x = params.integer("x");
        const auto y = params.integer("y");
        if (!x || !y) {
            return kv::refuse();
        }
        return {{"x", *x}, {"y", *y}};
    });
    // The same work on the server core's functions, beside it.
    kv::add_handler("POST", "move_low", [](int id, kv::JsonParser* params) {
        if (kv::get_type_exact(params, "x") != kv::JSON_NUMBER || kv::get_type_exact(params, "y") != kv::JSON_NUMBER) {
            return -1;
        }
        kv::JsonEncoder reply;
        kv::ini_encoder(&reply);
        kv::add_integer(&reply, "x", kv::get_integer_exact(params, "x"));
        kv::add_integer(&reply, "y", kv::get_integer_exact(params, "y"));
        kv::send_client(id, &reply);
        kv::clean_json_encoder(&reply);
        return 1;
    });
    std::atomic<bool> started{false};
    game.on_start([&] { started = true; });
    std::thread runner([&] {
        const kv::RunResult result = game.run({.port = 0, .discovery_port = -1, .bind_address = "127.0.0.1"});
        if (!result) {
            std::fprintf(stderr, "bench_game: %s\n", result.message.c_str());
            std::exit(1);
        }
    });
    for (int i = 0; i < 1000 && !started; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int port = game.port();

    std::fprintf(out, "# requests: %g s per run, %d repetitions (ABBA), medians\n", seconds, reps);
    std::fprintf(out, "%-4s %14s %14s %12s %12s %10s %10s\n", "K", "low req/s", "game req/s", "low p99 us",
                 "game p99 us", "rate", "p99");
    for (const int k : {1, 8, 64}) {
        std::vector<Client> clients = connect_clients(game, port, k);
        run_load(clients, "POST move\n{\"x\": 3, \"y\": 4}", seconds / 4);  // warm-up
        std::vector<double> low_rate, game_rate, low_p99, game_p99;
        for (int r = 0; r < reps; r++) {
            for (const bool game_first : {r % 2 == 0}) {
                for (int side = 0; side < 2; side++) {
                    const bool on_game = (side == 0) == game_first;
                    const Load l = run_load(
                        clients, on_game ? "POST move\n{\"x\": 3, \"y\": 4}" : "POST move_low\n{\"x\": 3, \"y\": 4}",
                        seconds);
                    (on_game ? game_rate : low_rate).push_back(l.rate);
                    (on_game ? game_p99 : low_p99).push_back(l.p99_us);
                }
            }
        }
        std::fprintf(out, "%-4d %14.0f %14.0f %12.1f %12.1f %9.3fx %9.3fx\n", k, kvbench::median(low_rate),
                     kvbench::median(game_rate), kvbench::median(low_p99), kvbench::median(game_p99),
                     kvbench::paired_ratio(game_rate, low_rate), kvbench::paired_ratio(game_p99, low_p99));
        std::fflush(out);
        close_clients(game, clients);
    }

    {
        // The handlers' own work, the wire left out.
        constexpr int loops = 200000;
        const char* body = "{\"x\": 3, \"y\": 4}";
        std::vector<double> low_ns, game_ns;
        size_t sink = 0;
        for (int r = 0; r < reps; r++) {
            for (int side = 0; side < 2; side++) {
                const bool on_game = (side == 0) == (r % 2 == 0);
                const auto start = Clock::now();
                for (int i = 0; i < loops; i++) {
                    kv::JsonParser parser{};
                    kv::json_parse(&parser, body);
                    kv::JsonEncoder reply;
                    kv::ini_encoder(&reply);
                    if (on_game) {
                        const kv::Object params = kv::Object::from_parser(&parser);
                        const kv::Object answer{{"x", *params.integer("x")}, {"y", *params.integer("y")}};
                        answer.encode_into(&reply);
                    } else if (kv::get_type_exact(&parser, "x") == kv::JSON_NUMBER &&
                               kv::get_type_exact(&parser, "y") == kv::JSON_NUMBER) {
                        kv::add_integer(&reply, "x", kv::get_integer_exact(&parser, "x"));
                        kv::add_integer(&reply, "y", kv::get_integer_exact(&parser, "y"));
                    }
                    char* text = kv::json_encode_framed(&reply, "", "\n");
                    sink += text != nullptr ? std::strlen(text) : 0;
                    std::free(text);
                    kv::clean_json_encoder(&reply);
                    kv::clean_json_parser(&parser);
                }
                (on_game ? game_ns : low_ns)
                    .push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / loops);
            }
        }
        std::fprintf(out, "\n# handler work alone: %d requests per run, %d repetitions, medians (%zu bytes)\n", loops,
                     reps, sink);
        std::fprintf(out, "%-22s %12.0f ns per request\n", "low-level handler", kvbench::median(low_ns));
        std::fprintf(out, "%-22s %12.0f ns per request   +%.0f ns\n", "game-layer handler", kvbench::median(game_ns),
                     kvbench::median(game_ns) - kvbench::median(low_ns));
    }

    std::vector<Client> clients = connect_clients(game, port, broadcast_clients);
    kv::Room& room = game.room("all");
    for (const kv::Player& p : game.players()) {
        room.add(p);
    }
    const kv::Object event{{"id", 7}, {"x", 3}, {"y", 4}, {"seq", 12345}};
    kv::JsonEncoder encoder;
    kv::ini_encoder(&encoder);
    event.encode_into(&encoder);
    {
        Drain drain(clients);
        std::vector<double> room_ns, all_ns;
        for (int r = 0; r < reps; r++) {
            for (int side = 0; side < 2; side++) {
                const bool on_room = (side == 0) == (r % 2 == 0);
                const auto start = Clock::now();
                for (int i = 0; i < rounds; i++) {
                    if (on_room) {
                        room.broadcast("moved", event);
                    } else {
                        kv::notify_all("POST", "moved", &encoder);
                    }
                }
                const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                                  (static_cast<double>(rounds) * static_cast<double>(room.size()));
                (on_room ? room_ns : all_ns).push_back(ns);
                // Let the queues drain between the sides.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        std::fprintf(out, "\n# broadcast: N = %zu clients, %d rounds per run, %d repetitions (ABBA), medians\n",
                     room.size(), rounds, reps);
        std::fprintf(out, "%-22s %12.0f ns per client\n", "notify_all", kvbench::median(all_ns));
        std::fprintf(out, "%-22s %12.0f ns per member   %.3fx\n", "room.broadcast", kvbench::median(room_ns),
                     kvbench::paired_ratio(room_ns, all_ns));
    }
    kv::clean_json_encoder(&encoder);
    close_clients(game, clients);
    game.stop();
    runner.join();
    return 0;
}

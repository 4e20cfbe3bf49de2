// The game layer served for real on loopback: one line per request whatever
// the handler does, players' data from join to leave, rooms under
// concurrent joins, leaves and broadcasts, ticks, and run()'s results.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>

#include "kestrelvaunty/game/game.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#ifdef KESTRELVAUNTY_WEB
#include "support/websocket.hpp"
#endif

namespace kv = kestrelvaunty;
namespace remote = kestrelvaunty::remote;
using namespace std::chrono_literals;

namespace {

// The library's reports of a test, collected instead of written.
class Reports {
public:
    Reports() { kv::set_report_handler(&Reports::take, this); }
    ~Reports() { kv::set_report_handler(nullptr, nullptr); }
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    size_t count(const std::string& part) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const std::string& line : lines_) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    static void take(const char* line, size_t length, void* self)
    {
        auto* r = static_cast<Reports*>(self);
        std::lock_guard<std::mutex> guard(r->lock_);
        r->lines_.emplace_back(line, length);
    }
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// A game run on a thread of its own, on a free port pair of 127.0.0.1, with
// "GET id" answering the player's id. Stopped and joined at the end.
class Served {
public:
    explicit Served(kv::Game& game,
                    kv::Options options = {.port = 0, .discovery_port = -1, .bind_address = "127.0.0.1"})
        : game_(game)
    {
        game.on_get("id", [](kv::Player& p, const kv::Object&) -> kv::Reply { return {{"id", p.id()}}; });
        game.on_start([this] {
            std::lock_guard<std::mutex> guard(lock_);
            started_ = true;
            ready_.notify_all();
        });
        runner_ = std::thread([this, options] {
            result_ = game_.run(options);
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = true;
            ready_.notify_all();
        });
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait_for(guard, 10s, [this] { return started_ || ended_; });
    }
    ~Served() { finish(); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    bool started() const { return started_ && !ended_; }
    int port() const { return game_.port(); }
    pthread_t thread() { return runner_.native_handle(); }

    // Stops the game (unless it has ended) and gives run()'s result.
    const kv::RunResult& finish()
    {
        if (runner_.joinable()) {
            game_.stop();
            runner_.join();
        }
        return result_;
    }
    // Waits for run() to return by itself.
    bool wait_end(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return ready_.wait_for(guard, timeout, [this] { return ended_; });
    }

private:
    kv::Game& game_;
    std::thread runner_;
    std::mutex lock_;
    std::condition_variable ready_;
    bool started_ = false;
    bool ended_ = false;
    kv::RunResult result_;
};

remote::Connection open_connection(int port)
{
    auto opened = remote::Connection::open({"127.0.0.1", port});
    if (!opened) {
        throw std::runtime_error(opened.error().message);
    }
    return std::move(opened).value();
}

}  // namespace

// --- One line per request ----------------------------------------------------------

TEST(GameReplies, ExactlyOneLinePerRequestWhateverTheHandlerDoes)
{
    // A send limit well below the slow handler's time.
    kv::set_server_timeouts(200, 0);
    kv::Game game;
    game.on_post("returns", [](kv::Player&, const kv::Object& p) -> kv::Reply {
        return {{"dx", p.integer("dx").value_or(-9)}, {"pos", kv::Object{{"x", 1}}}, {"tab", kv::Array{1, 2}}};
    });
    game.on_get("empty", [](kv::Player&, const kv::Object&) -> kv::Reply { return {}; });
    game.on_get("refuses", [](kv::Player&, const kv::Object&) -> kv::Reply { return kv::refuse(); });
    game.on_get("refuses_own",
                [](kv::Player&, const kv::Object&) -> kv::Reply { return kv::refuse(409, "Déjà dans la partie"); });
    game.on_get("throws", [](kv::Player&, const kv::Object&) -> kv::Reply { throw std::runtime_error("boum"); });
    game.on_get("unsendable", [](kv::Player&, const kv::Object&) -> kv::Reply { return {{"t", "two\nlines"}}; });
    game.on_get("bad_refusal", [](kv::Player&, const kv::Object&) -> kv::Reply { return kv::refuse(400, "a\"b"); });
    game.on_get("slow", [](kv::Player&, const kv::Object&) -> kv::Reply {
        std::this_thread::sleep_for(600ms);  // past the send limit: what the handler does, not a wait of the test
        return {{"late", true}};
    });
    game.on_get("notifies_then_replies", [](kv::Player& p, const kv::Object&) -> kv::Reply {
        p.notify("side", {{"n", 1}});
        return {{"done", 1}};
    });
    Served served(game);
    ASSERT_TRUE(served.started());

    kvtest::Player player = kvtest::join(served.port());
    ASSERT_GE(player.id, 0);
    const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";
    const std::pair<const char*, std::string> cases[] = {
        {"POST returns\n{\"dx\": 2}", "{\"dx\": 2, \"pos\": {\"x\": 1}, \"tab\": [1, 2]}\n"},
        {"GET empty", "{}\n"},
        {"GET refuses", error_reply},
        {"GET refuses_own", "{\"statut\": \"409\", \"message\": \"Déjà dans la partie\"}\n"},
        {"GET throws", error_reply},
        {"GET unsendable", error_reply},
        {"GET bad_refusal", error_reply},
        {"GET slow", "{\"late\": true}\n"},
        {"GET notifies_then_replies", "{\"done\": 1}\n"},
        {"GET nobody", error_reply},
    };
    for (const auto& [request, line] : cases) {
        ASSERT_TRUE(kvtest::send_all(player.request.get(), request));
        EXPECT_EQ(kvtest::read_line(player.request.get(), 3000ms), line) << request;
        // The next line is the next request's: nothing was sent twice
        // (and a success in between keeps the three-failures rule away).
        EXPECT_EQ(kvtest::ask_id(player.request.get()), player.id) << "after " << request;
    }
    EXPECT_EQ(kvtest::read_line(player.notification.get()), "POST side\n");
    EXPECT_EQ(kvtest::read_line(player.notification.get()), "{\"n\": 1}\n");
    served.finish();
    kv::set_server_timeouts(5000, 3000);
}

// --- Players ------------------------------------------------------------------------

namespace {

struct Counted {
    static std::atomic<int> made;
    static std::atomic<int> destroyed;
    int id = -1;
    int touches = 0;
    Counted() { made++; }
    ~Counted() { destroyed++; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};
std::atomic<int> Counted::made{0};
std::atomic<int> Counted::destroyed{0};

}  // namespace

TEST(GamePlayers, DataIsMadeAtTheJoinAndDestroyedAfterTheLeaveOncePerPlayer)
{
    constexpr int players = 20;
    Counted::made = 0;
    Counted::destroyed = 0;
    kv::Game game;
    game.player_data<Counted>();
    std::atomic<int> joins{0};
    std::atomic<int> leaves{0};
    std::atomic<int> mismatches{0};
    game.on_join([&](kv::Player& p) {
        joins++;
        p.data<Counted>().id = p.id();
        if (p.address().rfind("127.0.0.1:", 0) != 0 || p.transport() != kv::Transport::tcp) {
            mismatches++;
        }
    });
    game.on_leave([&](kv::Player& p) {
        leaves++;
        // Still there in on_leave, destroyed after it.
        if (p.data<Counted>().id != p.id() || p.connected()) {
            mismatches++;
        }
    });
    game.on_post("touch", [](kv::Player& p, const kv::Object&) -> kv::Reply {
        Counted& c = p.data<Counted>();
        return {{"id", c.id}, {"touches", ++c.touches}};
    });
    Served served(game);
    ASSERT_TRUE(served.started());

    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < players; i++) {
        threads.emplace_back([&] {
            try {
                remote::Connection c = open_connection(served.port());
                for (int t = 1; t <= 3; t++) {
                    const auto reply = c.post("touch", "{}");
                    const auto object = reply ? kv::Object::parse(*reply) : std::nullopt;
                    if (object && object->integer("touches") == t && object->integer("id") >= 0) {
                        answered++;
                    }
                }
                c.close();
            } catch (const std::exception&) {
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(answered, players * 3);
    EXPECT_TRUE(kvtest::eventually([&] { return leaves == players; }, 10000ms)) << leaves;
    EXPECT_EQ(joins, players);
    EXPECT_EQ(Counted::made, players);
    EXPECT_EQ(Counted::destroyed, players);
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(game.players().empty());
    // A handle kept past the leave keeps its data alive, and reaches nobody.
    remote::Connection last = open_connection(served.port());
    ASSERT_TRUE(last.get("id"));
    std::vector<kv::Player> kept = game.players();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_THROW(kept[0].data<int>(), std::logic_error);
    last.close();
    ASSERT_TRUE(kvtest::eventually([&] { return leaves == players + 1; }, 5000ms));
    EXPECT_EQ(Counted::destroyed, players);
    EXPECT_FALSE(kept[0].notify("late", {}));
    kept.clear();
    EXPECT_EQ(Counted::destroyed, players + 1);
}

#ifdef KESTRELVAUNTY_WEB
TEST(GamePlayers, ABrowserPlayerIsAWebSocketPlayer)
{
    kv::Game game;
    std::atomic<int> websocket{0};
    game.on_join([&](kv::Player& p) { websocket += p.transport() == kv::Transport::websocket ? 1 : 0; });
    Served served(game, {.port = 0, .discovery_port = -1, .web_port = 0, .bind_address = "127.0.0.1"});
    ASSERT_TRUE(served.started());
    ASSERT_GT(game.web_port(), 0);
    kvtest::WsClient browser = kvtest::WsClient::open(game.web_port());
    ASSERT_TRUE(browser.is_open()) << browser.head();
    EXPECT_TRUE(kvtest::eventually([&] { return websocket == 1; }, 5000ms));
}
#endif

// --- Rooms --------------------------------------------------------------------------

TEST(GameRooms, ABroadcastReachesExactlyItsMembersAndALeaverLeavesItsRooms)
{
    kv::Game game;
    game.on_post("enter", [&game](kv::Player& p, const kv::Object& params) -> kv::Reply {
        const auto name = params.text("room");
        if (!name) {
            return kv::refuse();
        }
        return {{"added", game.room(*name).add(p)}};
    });
    Served served(game);
    ASSERT_TRUE(served.started());
    remote::Connection a = open_connection(served.port());
    remote::Connection b = open_connection(served.port());
    remote::Connection c = open_connection(served.port());
    EXPECT_EQ(*a.post("enter", "{\"room\": \"red\"}"), "{\"added\": true}");
    EXPECT_EQ(*a.post("enter", "{\"room\": \"red\"}"), "{\"added\": false}");
    EXPECT_EQ(*a.post("enter", "{\"room\": \"blue\"}"), "{\"added\": true}");
    EXPECT_EQ(*b.post("enter", "{\"room\": \"red\"}"), "{\"added\": true}");
    EXPECT_EQ(*c.post("enter", "{\"room\": \"blue\"}"), "{\"added\": true}");

    kv::Room& red = game.room("red");
    EXPECT_EQ(red.size(), 2u);
    EXPECT_EQ(red.broadcast("hello", {{"room", "red"}}), 2);
    EXPECT_TRUE(game.broadcast("all", {{"n", 1}}));
    // c, not in red, gets the broadcast to everyone first.
    for (remote::Connection* who : {&a, &b}) {
        const auto n = who->next_notification(3000ms);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->resource + " " + n->json, "hello {\"room\": \"red\"}");
    }
    for (remote::Connection* who : {&a, &b, &c}) {
        const auto n = who->next_notification(3000ms);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->resource, "all");
    }
    std::vector<kv::Player> members = red.members();
    ASSERT_EQ(members.size(), 2u);
    const kv::Player first = members[0];
    EXPECT_EQ(first.rooms(), (std::vector<std::string>{"red", "blue"}));

    a.close();
    ASSERT_TRUE(kvtest::eventually([&] { return red.size() == 1 && game.room("blue").size() == 1; }, 5000ms));
    EXPECT_FALSE(red.contains(first));
    EXPECT_TRUE(first.rooms().empty());
    EXPECT_FALSE(red.add(first));  // it has left the game
    EXPECT_EQ(red.broadcast("hello", {{"room", "red"}}), 1);
    EXPECT_TRUE(red.remove(red.members()[0]));
    EXPECT_EQ(red.broadcast("hello", {}), 0);
    // The room's own state, one of a type.
    game.room("blue").state<std::vector<int>>().push_back(7);
    EXPECT_EQ(game.room("blue").state<std::vector<int>>().size(), 1u);
    EXPECT_THROW(game.room("blue").state<int>(), std::logic_error);
}

TEST(GameRooms, MembershipHoldsUnderConcurrentJoinsLeavesAndBroadcasts)
{
    constexpr int clients = 16;
    constexpr int rounds = 3;
    kv::Game game;
    kv::Room& room = game.room("all");
    std::atomic<int> leaves{0};
    std::atomic<bool> stale{false};
    game.on_join([&](kv::Player& p) { room.add(p); });
    game.on_leave([&](kv::Player& p) {
        // Out of its rooms before on_leave.
        stale = stale || room.contains(p) || !p.rooms().empty();
        leaves++;
    });
    Served served(game);
    ASSERT_TRUE(served.started());

    std::atomic<bool> done{false};
    std::atomic<long> reached{0};
    // A broadcaster, and a thread that moves players out and back in.
    std::thread broadcaster([&] {
        for (int i = 0; i < 100000 && !done; i++) {
            reached += room.broadcast("tick", {{"i", i}});
        }
    });
    std::thread mover([&] {
        for (int i = 0; i < 100000 && !done; i++) {
            for (const kv::Player& p : room.members()) {
                room.remove(p);
                room.add(p);
            }
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; r++) {
                try {
                    remote::Connection c = open_connection(served.port());
                    failures += c.get("id") ? 0 : 1;
                    c.close();
                } catch (const std::exception&) {
                    failures++;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_TRUE(kvtest::eventually([&] { return leaves == clients * rounds; }, 15000ms)) << leaves;
    done = true;
    broadcaster.join();
    mover.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(stale);
    // Nobody is left in the room, and the mover put no leaver back.
    EXPECT_EQ(room.size(), 0u);
    EXPECT_GT(reached, 0);
}

// --- Ticks --------------------------------------------------------------------------

TEST(GameTicks, TenThousandTicksKeepTheRateWithoutDrift)
{
    constexpr std::uint64_t ticks = 10000;
    constexpr auto interval = 1ms;
    Reports reports;
    kv::Game game;
    std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> seen;
    seen.reserve(ticks);
    game.every(interval, [&](std::uint64_t k) {
        seen.emplace_back(k, std::chrono::steady_clock::now());
        if (k >= ticks) {
            game.stop();
        }
    });
    Served served(game);
    ASSERT_TRUE(served.started());
    ASSERT_TRUE(served.wait_end(60s));
    ASSERT_GE(seen.size(), 200u);
    for (size_t i = 1; i < seen.size(); i++) {
        ASSERT_GT(seen[i].first, seen[i - 1].first) << "a deadline ran twice";
    }
    // Each tick runs at its deadline start + k * interval, late by a little:
    // the least lateness of the last hundred ticks is that of the first
    // hundred, where relative sleeps would have added up every tick's
    // overhead (a least lateness is one that no preemption hit).
    const auto origin = seen.front().second - interval * static_cast<long>(seen.front().first);
    const auto least_lateness = [&](size_t from, size_t to) {
        auto least = std::chrono::steady_clock::duration::max();
        for (size_t i = from; i < to; i++) {
            least = std::min(least, seen[i].second - origin - interval * static_cast<long>(seen[i].first));
        }
        return least;
    };
    const size_t window = std::min<size_t>(100, seen.size() / 2);
    const auto drift = std::chrono::duration_cast<std::chrono::microseconds>(
        least_lateness(seen.size() - window, seen.size()) - least_lateness(0, window));
    const std::uint64_t last_k = seen.back().first;
    EXPECT_GE(last_k, ticks);
    EXPECT_LT(std::abs(drift.count()), 20000) << "drift over " << last_k << " ticks, in microseconds";
    // Every deadline ran or was skipped, and each skip was reported.
    const std::uint64_t skipped = last_k - seen.size();
    // On a busy machine late wake-ups skip deadlines; most still run.
    EXPECT_LT(skipped, ticks / 2) << "skipped deadlines";
    EXPECT_LE(reports.count("trop long"), skipped);
    EXPECT_EQ(reports.count("trop long") == 0, skipped == 0);
}

TEST(GameTicks, ATickThatTakesHalfTheIntervalKeepsTheRate)
{
    // Deadlines counted from the start leave each tick the other half of the
    // interval; counted from the end of the previous tick, every tick would
    // push the next one half an interval on, a third of them skipped.
    constexpr auto interval = 40ms;
    constexpr std::uint64_t deadlines = 40;
    Reports reports;
    kv::Game game;
    std::uint64_t ran = 0;
    std::uint64_t last = 0;
    game.every(interval, [&](std::uint64_t k) {
        ran++;
        last = k;
        std::this_thread::sleep_for(interval / 2);  // the tick's own work
        if (k >= deadlines) {
            game.stop();
        }
    });
    Served served(game);
    ASSERT_TRUE(served.started());
    ASSERT_TRUE(served.wait_end(30s));
    EXPECT_GE(last, deadlines);
    EXPECT_LT(last - ran, deadlines / 5) << "skipped deadlines";
}

TEST(GameTicks, ASlowTickIsReportedAndSkippedNeverQueued)
{
    constexpr auto interval = 20ms;
    Reports reports;
    kv::Game game;
    std::vector<std::uint64_t> seen;
    game.every(interval, [&](std::uint64_t k) {
        seen.push_back(k);
        if (k == 2) {
            std::this_thread::sleep_for(interval * 5 / 2);  // the slow tick itself
        }
        if (seen.size() >= 4) {
            game.stop();
        }
    });
    Served served(game);
    ASSERT_TRUE(served.started());
    ASSERT_TRUE(served.wait_end(10s));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(seen[1], 2u);
    // Deadlines 3 and 4 went by during tick 2: never run late.
    EXPECT_GE(seen[2], 5u);
    EXPECT_GE(reports.count("Tick 2 trop long : "), 1u);
}

// --- run() --------------------------------------------------------------------------

namespace {

struct RunFailure {
    const char* label;
    kv::Options options;
    int status;
    kv::RunResult::Failure failure;
    std::string message;  // searched in the result's message; {P} the busy port
};

void PrintTo(const RunFailure& f, std::ostream* os)
{
    *os << f.label;
}

class GameRunFailures : public ::testing::TestWithParam<RunFailure> {};

}  // namespace

TEST_P(GameRunFailures, AreResultsThatNameThePortAndWhy)
{
    const RunFailure& c = GetParam();
    // A TCP port pair and a UDP port that are in use.
    kvtest::Fd busy_tcp = kvtest::listen_tcp();
    ASSERT_TRUE(busy_tcp);
    const int tcp_port = kvtest::local_port(busy_tcp.get());
    kvtest::Fd busy_udp = kvtest::udp_socket();
    const int udp_port = kvtest::local_port(busy_udp.get());

    kv::Options options = c.options;
    const auto fill = [](int& port, int busy) { port = port == -2 ? busy : port; };
    fill(options.port, tcp_port);
    fill(options.discovery_port, udp_port);
    fill(options.web_port, tcp_port);
    std::string message = c.message;
    for (size_t at = message.find("{P}"); at != std::string::npos; at = message.find("{P}")) {
        message.replace(at, 3, std::to_string(c.failure == kv::RunResult::Failure::discovery ? udp_port : tcp_port));
    }

    kv::Game game;
    std::atomic<bool> started{false};
    game.on_start([&] { started = true; });
    const kv::RunResult result = game.run(options);
    EXPECT_FALSE(result);
    EXPECT_FALSE(started);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_NE(result.message.find(message), std::string::npos) << result.message;
    if (c.status == 3) {
        EXPECT_EQ(result.error_number, EADDRINUSE) << result.message;
        EXPECT_NE(result.message.find(std::strerror(EADDRINUSE)), std::string::npos) << result.message;
    }
    EXPECT_FALSE(game.running());
    // Nothing stays open: the same game runs on free ports at once.
    Served served(game);
    EXPECT_TRUE(served.started());
    EXPECT_EQ(served.finish().status, 0);
}

const RunFailure run_failures[] = {

    RunFailure{"busy_game_port",
               {.port = -2, .discovery_port = -1, .bind_address = "127.0.0.1"},
               3,
               kv::RunResult::Failure::game_ports,
               "impossible d'ouvrir les ports de jeu {P} et "},
    RunFailure{"busy_discovery_port",
               {.port = 0, .discovery_port = -2, .bind_address = "127.0.0.1"},
               3,
               kv::RunResult::Failure::discovery,
               "impossible d'ouvrir le port de découverte {P} (UDP)"},
#ifdef KESTRELVAUNTY_WEB
    RunFailure{"busy_web_port",
               {.port = 0, .discovery_port = -1, .web_port = -2, .bind_address = "127.0.0.1"},
               3,
               kv::RunResult::Failure::web,
               "impossible d'ouvrir le port web {P}"},
    RunFailure{
        "missing_web_root",
        {.port = 0, .discovery_port = -1, .web_port = 0, .web_root = "/nonexistent/page", .bind_address = "127.0.0.1"},
        2,
        kv::RunResult::Failure::web_root,
        "dossier de la page introuvable : /nonexistent/page"},
#endif
    RunFailure{"bad_address",
               {.port = 0, .discovery_port = -1, .bind_address = "300.1.2.3"},
               2,
               kv::RunResult::Failure::options,
               "adresse invalide : « 300.1.2.3 »"},
    RunFailure{"game_port_without_room_for_notifications",
               {.port = 65535, .discovery_port = -1},
               2,
               kv::RunResult::Failure::options,
               "port de jeu invalide : 65535"},
    RunFailure{"discovery_port_out_of_range",
               {.port = 0, .discovery_port = 70000},
               2,
               kv::RunResult::Failure::options,
               "port de découverte invalide : 70000"},
};

INSTANTIATE_TEST_SUITE_P(Options, GameRunFailures, ::testing::ValuesIn(run_failures),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(GameRun, EndsOnAStopSignalAndOnStopFromAHandlerAndPlayersLeaveFirst)
{
    for (const bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "stop()");
        kv::Game game;
        std::atomic<int> leaves{0};
        game.on_leave([&](kv::Player&) { leaves++; });
        // on_stop runs once, with the signal, while the player is still in.
        std::atomic<int> stops{0};
        std::atomic<int> stop_signal{-1};
        std::atomic<int> players_at_stop{-1};
        game.on_stop([&](int signal) {
            stops++;
            stop_signal = signal;
            players_at_stop = kv::get_number_client();
        });
        game.on_get("stop", [&game](kv::Player&, const kv::Object&) -> kv::Reply {
            game.stop();
            return {{"stopping", true}};
        });
        Served served(game);
        ASSERT_TRUE(served.started());
        remote::Connection c = open_connection(served.port());
        ASSERT_TRUE(c.get("id"));
        if (by_signal) {
            // To the run() thread, which has it blocked: it waits for it.
            ASSERT_EQ(pthread_kill(served.thread(), SIGTERM), 0);
        } else {
            EXPECT_EQ(*c.get("stop"), "{\"stopping\": true}");
        }
        ASSERT_TRUE(served.wait_end(10s));
        const kv::RunResult& result = served.finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.signal, by_signal ? SIGTERM : 0);
        EXPECT_TRUE(result.message.empty());
        EXPECT_EQ(leaves, 1);  // before run() returned
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(stop_signal, by_signal ? SIGTERM : 0);
        EXPECT_EQ(players_at_stop, 1);
        EXPECT_FALSE(game.running());
    }
}

TEST(GameRun, OneGameAtATimeAndHandlersBeforeTheRun)
{
    kv::Game game;
    EXPECT_THROW(kv::Game(), std::logic_error);
    Served served(game);
    ASSERT_TRUE(served.started());
    EXPECT_THROW(game.on_get("late", [](kv::Player&, const kv::Object&) -> kv::Reply { return {}; }), std::logic_error);
    EXPECT_THROW(game.every(1ms, [] {}), std::logic_error);
    EXPECT_THROW(game.run(), std::logic_error);
}

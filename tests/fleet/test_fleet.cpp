// The fleet module against a stand-in for the Agones SDK server: when Ready
// goes, the health pings' period, the players counter and list, the drain on
// SIGTERM, the other calls' bodies, and a game that goes on serving whatever
// the SDK server does (late, refusing, failing, hanging) or when there is
// none at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <locale>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fleet/sdk_stub.hpp"
#include "kestrelvaunty/fleet/fleet.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/process.hpp"
#include "support/reply.hpp"
#include "support/text.hpp"
#ifdef KESTRELVAUNTY_WEB
#include "support/websocket.hpp"
#endif

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtest::SdkMode;
using kvtest::SdkStub;

namespace {

// std::regex (ask_id, the stub) narrows characters through the locale's
// ctype<char>, whose cache fills on the first use of each character: filled
// here before any thread starts, it is only read afterwards, where
// ThreadSanitizer would see concurrent first uses as a race.
[[maybe_unused]] const bool narrow_cache_filled = [] {
    const std::ctype<char>& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; c++) {
        ctype.narrow(static_cast<char>(c), '\0');
    }
    return true;
}();

const std::string outage_report = "Serveur SDK Agones injoignable \\(.*\\), nouveaux essais sans autre rapport";

int reports_of(const std::string& text, const std::string& message)
{
    return kvtest::count_matches(text, "Erreur dans le fichier fleet\\.cpp ligne [0-9]+, " + message + "\n");
}

// A handler that blocks its client's thread until released (or 10 s).
std::atomic<bool> release_blocked{false};

class FleetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("AGONES_SDK_HTTP_PORT");
        release_blocked = false;
        kv::ini_server();
        kv::add_handler("GET", "id", kvtest::id_handler);
        kv::add_handler("GET", "block", [](int id, kv::JsonParser*) {
            kvtest::eventually([] { return release_blocked.load(); }, 10000ms);
            return kvtest::id_handler(id, nullptr);
        });
    }

    void TearDown() override
    {
        release_blocked = true;
        kv::fleet_detach();
        kvtest::FdCapture quiet(2);
        kv::shutdown_server();
        kv::arraylist_clean(&kv::get);
        kv::arraylist_clean(&kv::post);
        ::unsetenv("AGONES_SDK_HTTP_PORT");
    }

    void launch_game()
    {
        port = kvtest::launch_game_ports();
        ASSERT_GT(port, 0);
    }

    static void point_at(const SdkStub& stub)
    {
        ::setenv("AGONES_SDK_HTTP_PORT", std::to_string(stub.port()).c_str(), 1);
    }

    // Options that make the tests' outages short.
    static kv::FleetOptions quick()
    {
        kv::FleetOptions o;
        o.health_period_ms = 100;
        o.call_timeout_ms = 300;
        o.retry_ms = 500;
        return o;
    }

    int port = 0;
};

}  // namespace

// --- Inactive --------------------------------------------------------------------

TEST_F(FleetTest, WithoutTheVariableNothingStartsAndNoCallIsMade)
{
    SdkStub stub;
    launch_game();
    const size_t threads = kvtest::threads_running();
    EXPECT_EQ(kv::fleet_attach(quick()), 0);
    EXPECT_FALSE(kv::fleet_active());
    EXPECT_EQ(kvtest::threads_running(), threads);
    {
        kvtest::Player p = kvtest::join(port);
        EXPECT_GE(p.id, 0);
    }
    EXPECT_EQ(kv::fleet_shutdown(), 0);
    EXPECT_EQ(kv::fleet_counter_add("players", 1), 0);
    EXPECT_EQ(kv::fleet_drain(), 0);
    EXPECT_EQ(kv::fleet_wait(), 0);
    EXPECT_EQ(kv::fleet_gameserver(), std::nullopt);
    // Nothing can be in flight: no thread of the module ever ran.
    EXPECT_TRUE(stub.calls().empty());
}

TEST_F(FleetTest, AVariableThatIsNotAPortIsReportedAndLeavesTheModuleInactive)
{
    for (const char* text : {"", "abc", "0", "65536", "9358x"}) {
        ::setenv("AGONES_SDK_HTTP_PORT", text, 1);
        kvtest::FdCapture errors(2);
        EXPECT_EQ(kv::fleet_attach(), 0) << text;
        const std::string reports = errors.finish();
        EXPECT_EQ(reports_of(reports, "Variable AGONES_SDK_HTTP_PORT invalide : « " + std::string(text) +
                                          " », le jeu reste hors de la flotte"),
                  1)
            << reports;
        EXPECT_FALSE(kv::fleet_active());
    }
}

// --- Ready and health --------------------------------------------------------------

TEST_F(FleetTest, ReadyComesOnceEveryPortListensAndOnlyThen)
{
    SdkStub stub;
    point_at(stub);
    kv::FleetOptions o = quick();
    o.ready_ports = kv::fleet_port_tcp | kv::fleet_port_udp;
#ifdef KESTRELVAUNTY_WEB
    o.ready_ports |= kv::fleet_port_web;
#endif
    ASSERT_EQ(kv::fleet_attach(o), 1);
    EXPECT_EQ(kv::fleet_attach(o), -1) << "attached twice";
    // Pings prove that the module runs; Ready waits for the ports.
    auto pings_beyond = [&](size_t n) {
        return kvtest::eventually([&] { return stub.count("POST", "/health") > n; }, 5000ms);
    };
    ASSERT_TRUE(pings_beyond(1));
    EXPECT_EQ(stub.count("POST", "/ready"), 0u);
    launch_game();
    ASSERT_TRUE(pings_beyond(stub.count("POST", "/health") + 2));
    EXPECT_EQ(stub.count("POST", "/ready"), 0u) << "Ready before the discovery port";
    ASSERT_GT(kvtest::launch_discovery(), 0);
    Clock::time_point last_launch = Clock::now();
#ifdef KESTRELVAUNTY_WEB
    ASSERT_TRUE(pings_beyond(stub.count("POST", "/health") + 2));
    EXPECT_EQ(stub.count("POST", "/ready"), 0u) << "Ready before the web port";
    ASSERT_EQ(kv::launch_web_server(0), 1);
    last_launch = Clock::now();
#endif
    ASSERT_TRUE(kvtest::eventually([&] { return stub.count("POST", "/ready") == 1; }, 5000ms));
    for (const kvtest::SdkCall& c : stub.calls()) {
        if (c.path == "/ready") {
            EXPECT_GE(c.at, last_launch - 1ms);
            EXPECT_EQ(c.body, "{}");
        }
    }
    kvtest::Player p = kvtest::join(port);
    EXPECT_GE(p.id, 0);
    ASSERT_TRUE(pings_beyond(stub.count("POST", "/health") + 2));
    EXPECT_EQ(stub.count("POST", "/ready"), 1u);
}

TEST_F(FleetTest, HealthKeepsItsPeriodUnderLoadAndWhileHandlersBlock)
{
    SdkStub stub;
    point_at(stub);
    launch_game();
    kv::FleetOptions o = quick();
    o.health_period_ms = 200;
    ASSERT_EQ(kv::fleet_attach(o), 1);

    // A hundred clients: some hold their handler, the others ask and ask.
    constexpr int clients = 100;
    std::vector<kvtest::Player> players;
    for (int i = 0; i < clients; i++) {
        players.push_back(kvtest::connect_player(port));
        ASSERT_TRUE(players.back().request && players.back().notification);
    }
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(kvtest::send_all(players[static_cast<size_t>(i)].request.get(), "GET block"));
    }
    const Clock::time_point start = Clock::now();
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 5; t++) {
        askers.emplace_back([&, t] {
            while (!stop && Clock::now() - start < 10s) {
                for (size_t i = 5 + static_cast<size_t>(t); i < players.size(); i += 5) {
                    if (kvtest::ask_id(players[i].request.get()) >= 0) {
                        answered++;
                    }
                }
            }
        });
    }
    // Eleven pings at least: two seconds of load.
    const size_t before = stub.count("POST", "/health");
    const bool enough = kvtest::eventually([&] { return stub.count("POST", "/health") >= before + 11; }, 8000ms);
    stop = true;
    for (std::thread& t : askers) {
        t.join();
    }
    release_blocked = true;
    ASSERT_TRUE(enough);
    EXPECT_GT(answered.load(), 0);
    std::vector<Clock::time_point> pings;
    for (const kvtest::SdkCall& c : stub.calls()) {
        if (c.path == "/health" && c.at >= start) {
            pings.push_back(c.at);
        }
    }
    ASSERT_GE(pings.size(), 10u);
    for (size_t i = 1; i < pings.size(); i++) {
        // A generous bound: the period is 200 ms.
        EXPECT_LT(pings[i] - pings[i - 1], 1000ms) << "gap before ping " << i;
        EXPECT_GT(pings[i] - pings[i - 1], 50ms) << "pings bunched before ping " << i;
    }
}

// --- Players -------------------------------------------------------------------------

namespace {

// A player of either kind, and the ways it can go.
struct Arrival {
    int id = -1;
    kvtest::Player tcp;
#ifdef KESTRELVAUNTY_WEB
    std::optional<kvtest::WsClient> ws;
#endif
};

struct LeaveCase {
    const char* label;
    bool web;
    std::function<void(Arrival&)> leave;
};

void PrintTo(const LeaveCase& c, std::ostream* os)
{
    *os << c.label;
}

void reset_connection(kvtest::Fd& fd)
{
    const linger abrupt{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    fd.reset();
}

class PlayersTest : public FleetTest, public ::testing::WithParamInterface<LeaveCase> {};

}  // namespace

TEST_P(PlayersTest, JoinAndLeaveMoveTheCounterAndTheListByOneEach)
{
    SdkStub stub;
    point_at(stub);
    launch_game();
    kv::FleetOptions o = quick();
    o.players_list = "ids";
    o.ready_ports = kv::fleet_port_tcp;
#ifdef KESTRELVAUNTY_WEB
    ASSERT_EQ(kv::launch_web_server(0), 1);
    o.ready_ports |= kv::fleet_port_web;
#else
    if (GetParam().web) {
        GTEST_SKIP() << "built without the web endpoint";
    }
#endif
    int application_joins = 0;
    kv::set_join_handler([&](int) { application_joins++; });
    ASSERT_EQ(kv::fleet_attach(o), 1);
    kvtest::FdCapture errors(2);
    // Each event is sent on its own when the SDK server keeps up: changes
    // queued behind a call in flight would fold into one.
    ASSERT_TRUE(kvtest::eventually([&] { return stub.count("POST", "/ready") == 1; }, 5000ms));

    // One who stays, one who goes.
    kvtest::Player stays = kvtest::join(port);
    ASSERT_GE(stays.id, 0);
    ASSERT_TRUE(kvtest::eventually([&] { return stub.counter("players") == 1; }, 5000ms));
    Arrival goes;
#ifdef KESTRELVAUNTY_WEB
    if (GetParam().web) {
        goes.ws = kvtest::WsClient::open(kv::get_web_port());
        ASSERT_TRUE(goes.ws->is_open());
        goes.ws->send_text("GET id");
        const std::optional<std::string> reply = goes.ws->message();
        std::smatch m;
        ASSERT_TRUE(reply && std::regex_match(*reply, m, std::regex("\\{\"id\": ([0-9]+)\\}\n")));
        goes.id = std::stoi(m[1]);
    }
#endif
    if (!GetParam().web) {
        goes.tcp = kvtest::join(port);
        goes.id = goes.tcp.id;
    }
    ASSERT_GE(goes.id, 0);
    ASSERT_TRUE(
        kvtest::eventually([&] { return stub.counter("players") == 2 && stub.list("ids").size() == 2; }, 5000ms))
        << stub.counter("players");
    EXPECT_EQ(stub.list("ids"), (std::set<std::string>{std::to_string(stays.id), std::to_string(goes.id)}));

    GetParam().leave(goes);
    ASSERT_TRUE(
        kvtest::eventually([&] { return stub.counter("players") == 1 && stub.list("ids").size() == 1; }, 5000ms))
        << stub.counter("players");
    EXPECT_EQ(stub.list("ids"), (std::set<std::string>{std::to_string(stays.id)}));
    // The application's handler ran too, once per client.
    EXPECT_EQ(application_joins, 2);
    // Only changes of one: none lost, none doubled.
    for (const kvtest::SdkCall& c : stub.calls()) {
        if (c.method == "PATCH") {
            EXPECT_TRUE(c.body == "{\"countDiff\": \"1\"}" || c.body == "{\"countDiff\": \"-1\"}") << c.body;
            EXPECT_EQ(c.path, "/v1beta1/counters/players");
        }
    }
    // And no more after it.
    const size_t pings = stub.count("POST", "/health");
    ASSERT_TRUE(kvtest::eventually([&] { return stub.count("POST", "/health") >= pings + 3; }));
    EXPECT_EQ(stub.counter("players"), 1);
    kv::set_join_handler(nullptr);
    kv::shutdown_server();
    errors.finish();
}

const LeaveCase leave_cases[] = {
    {"tcp_closes", false,
     [](Arrival& a) {
         a.tcp.request.reset();
         a.tcp.notification.reset();
     }},
    {"tcp_cut_off", false,
     [](Arrival& a) {
         reset_connection(a.tcp.request);
         reset_connection(a.tcp.notification);
     }},
    {"tcp_remove_client", false, [](Arrival& a) { kv::remove_client(a.id); }},
    {"tcp_three_failures", false,
     [](Arrival& a) {
         for (int i = 0; i < 3; i++) {
             kvtest::send_all(a.tcp.request.get(), "nonsense");
             kvtest::read_line(a.tcp.request.get());
         }
     }},
#ifdef KESTRELVAUNTY_WEB
    {"web_closes", true, [](Arrival& a) { a.ws->close(); }},
    {"web_remove_client", true, [](Arrival& a) { kv::remove_client(a.id); }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Leaves, PlayersTest, ::testing::ValuesIn(leave_cases),
                         [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.label); });

// --- The other calls ---------------------------------------------------------------

TEST_F(FleetTest, EveryCallLeavesWithTheDocumentedPathAndBody)
{
    SdkStub stub;
    point_at(stub);
    launch_game();
    kv::FleetOptions o = quick();
    o.players_counter.clear();
    ASSERT_EQ(kv::fleet_attach(o), 1);
    struct Expected {
        std::function<int()> call;
        const char* method;
        const char* path;
        const char* body;
    };
    const std::vector<Expected> table = {
        {[] { return kv::fleet_allocate(); }, "POST", "/allocate", "{}"},
        {[] { return kv::fleet_reserve(30); }, "POST", "/reserve", "{\"seconds\": \"30\"}"},
        {[] { return kv::fleet_set_label("map", "arena"); }, "PUT", "/metadata/label",
         "{\"key\": \"map\", \"value\": \"arena\"}"},
        {[] { return kv::fleet_set_annotation("note", "say \"hi\"\n"); }, "PUT", "/metadata/annotation",
         "{\"key\": \"note\", \"value\": \"say \\\"hi\\\"\\n\"}"},
        {[] { return kv::fleet_counter_add("rounds", 9000000000LL); }, "PATCH", "/v1beta1/counters/rounds",
         "{\"countDiff\": \"9000000000\"}"},
        {[] { return kv::fleet_list_add("teams", "red"); }, "POST", "/v1beta1/lists/teams:addValue",
         "{\"value\": \"red\"}"},
        {[] { return kv::fleet_list_remove("teams", "red"); }, "POST", "/v1beta1/lists/teams:removeValue",
         "{\"value\": \"red\"}"},
        {[] { return kv::fleet_shutdown(); }, "POST", "/shutdown", "{}"},
    };
    for (const Expected& e : table) {
        EXPECT_EQ(e.call(), 1) << e.path;
    }
    EXPECT_EQ(kv::fleet_counter_add("a/b", 1), 0) << "a name that would change the path";
    EXPECT_EQ(kv::fleet_reserve(-1), 0);
    ASSERT_TRUE(kvtest::eventually([&] { return stub.count("POST", "/shutdown") == 1; }, 5000ms));
    std::vector<kvtest::SdkCall> made;
    for (const kvtest::SdkCall& c : stub.calls()) {
        if (c.path != "/health" && c.path != "/ready") {
            made.push_back(c);
        }
    }
    ASSERT_EQ(made.size(), table.size());
    for (size_t i = 0; i < table.size(); i++) {
        EXPECT_EQ(made[i].method, table[i].method) << i;
        EXPECT_EQ(made[i].path, table[i].path) << i;
        EXPECT_EQ(made[i].body, table[i].body) << i;
    }
    EXPECT_EQ(stub.counter("rounds"), 9000000000LL) << "the stub took the int64 string";

    // Reads: the GameServer (sent in chunks by the stub) and a counter.
    const std::optional<std::string> server = kv::fleet_gameserver();
    ASSERT_TRUE(server);
    EXPECT_NE(server->find("\"address\":\"127.0.0.1\""), std::string::npos) << *server;
    EXPECT_EQ(server->back(), '}');
    EXPECT_EQ(kv::fleet_counter("rounds"), 9000000000LL);
}

// --- When the SDK server misbehaves ----------------------------------------------------

namespace {

struct Trouble {
    const char* label;
    SdkMode mode;
    std::chrono::milliseconds listen_after;
    bool recovers;  // Ready and the counter arrive in the end
};

void PrintTo(const Trouble& t, std::ostream* os)
{
    *os << t.label;
}

class TroubleTest : public FleetTest, public ::testing::WithParamInterface<Trouble> {};

}  // namespace

TEST_P(TroubleTest, TheGameServesOnWithOneReportAndNoFlood)
{
    SdkStub stub(GetParam().mode, GetParam().listen_after);
    point_at(stub);
    launch_game();
    kvtest::FdCapture errors(2);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(kv::fleet_attach(quick()), 1);
    // The players are served all along.
    std::vector<kvtest::Player> players;
    for (int i = 0; i < 3; i++) {
        players.push_back(kvtest::join(port));
        ASSERT_GE(players.back().id, 0);
    }
    ASSERT_TRUE(kvtest::eventually([&] { return reports_of(errors.peek(), outage_report) == 1; }, 5000ms))
        << errors.peek();
    if (GetParam().recovers) {
        ASSERT_TRUE(kvtest::eventually([&] { return stub.count("POST", "/ready") == 1; }, 10000ms));
        EXPECT_GE(Clock::now() - start, GetParam().listen_after);
        EXPECT_TRUE(kvtest::eventually([&] { return stub.counter("players") == 3; }, 5000ms))
            << stub.counter("players");
    } else {
        // Many more failed calls (the pings, and Ready tried again) ...
        const size_t seen = stub.calls().size();
        const auto more = GetParam().mode == SdkMode::refuse ? 0u : 8u;
        EXPECT_TRUE(kvtest::eventually([&] { return stub.calls().size() >= seen + more; }, 8000ms));
        std::this_thread::sleep_for(1500ms);  // a window for reports that must not come
    }
    for (kvtest::Player& p : players) {
        EXPECT_EQ(kvtest::ask_id(p.request.get()), p.id);
    }
    kvtest::Player late = kvtest::join(port);
    EXPECT_GE(late.id, 0);
    // ... and still the one report.
    const std::string reports = errors.finish();
    EXPECT_EQ(reports_of(reports, outage_report), 1) << reports;
    EXPECT_EQ(kvtest::count_matches(reports, "Erreur dans le fichier"), 1) << reports;
}

INSTANTIATE_TEST_SUITE_P(Troubles, TroubleTest,
                         ::testing::Values(Trouble{"starts_3s_late", SdkMode::answer, 3000ms, true},
                                           Trouble{"refuses", SdkMode::refuse, 0ms, false},
                                           Trouble{"answers_500", SdkMode::fail, 0ms, false},
                                           Trouble{"hangs", SdkMode::hang, 0ms, false}),
                         [](const ::testing::TestParamInfo<Trouble>& info) { return std::string(info.param.label); });

TEST_F(FleetTest, ACallTheSdkRejectsIsReportedOnceAndDropped)
{
    SdkStub stub;
    stub.undeclare("players");
    point_at(stub);
    launch_game();
    kvtest::FdCapture errors(2);
    ASSERT_EQ(kv::fleet_attach(quick()), 1);
    std::vector<kvtest::Player> players;
    for (int i = 0; i < 3; i++) {
        players.push_back(kvtest::join(port));
        ASSERT_GE(players.back().id, 0);
    }
    ASSERT_TRUE(kvtest::eventually([&] { return stub.count("PATCH", "/v1beta1/counters/players") >= 1; }, 5000ms));
    // Calls queued behind the rejected ones still go.
    ASSERT_EQ(kv::fleet_set_label("k", "v"), 1);
    ASSERT_TRUE(kvtest::eventually([&] { return stub.count("PUT", "/metadata/label") == 1; }, 5000ms));
    EXPECT_LE(stub.count("PATCH", "/v1beta1/counters/players"), 3u) << "a rejected call was tried again";
    const std::string reports = errors.finish();
    EXPECT_EQ(reports_of(reports, "Appel refusé par le serveur SDK Agones \\(PATCH /v1beta1/counters/players : statut "
                                  "404\\), abandonné"),
              1)
        << reports;
}

// --- The drain on SIGTERM ------------------------------------------------------------------

namespace {

struct DrainCase {
    const char* label;
    bool player_leaves;  // on the notice; otherwise shutdown_server cuts it off
    int drain_ms;
};

void PrintTo(const DrainCase& c, std::ostream* os)
{
    *os << c.label;
}

class DrainTest : public FleetTest, public ::testing::WithParamInterface<DrainCase> {};

// A child game with AGONES_SDK_HTTP_PORT set, its standard output read
// through a socket pair (which the socket helpers read).
struct Child {
    pid_t pid = -1;
    kvtest::Fd out;
};

Child start_child(int sdk_port, const std::vector<std::string>& command)
{
    int out_fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out_fds) != 0) {
        return {};
    }
    const std::string port_text = std::to_string(sdk_port);
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fds[1], 1);
        ::setenv("AGONES_SDK_HTTP_PORT", port_text.c_str(), 1);
        // The test's own mask must not reach the child.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_fds[1]);
    Child c;
    c.pid = pid;
    c.out = kvtest::Fd(out_fds[0]);
    return c;
}

}  // namespace

TEST_P(DrainTest, SigtermRefusesNewcomersNotifiesEveryoneShutsDownAndExitsZero)
{
    SdkStub stub;
    Child child = start_child(stub.port(), {KV_FLEET_CHILD, std::to_string(GetParam().drain_ms)});
    ASSERT_GT(child.pid, 0);
    const std::string line = kvtest::read_line(child.out.get(), 10000ms);
    ASSERT_FALSE(line.empty()) << "the child printed no port";
    const int game = std::stoi(line);
    kvtest::Player a = kvtest::join(game);
    kvtest::Player b = kvtest::join(game);
    ASSERT_GE(a.id, 0);
    ASSERT_GE(b.id, 0);
    ASSERT_TRUE(
        kvtest::eventually([&] { return stub.count("POST", "/ready") == 1 && stub.counter("players") == 2; }, 5000ms));

    const Clock::time_point signalled = Clock::now();
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    const std::string notice = "POST fin\n{\"raison\": \"arrêt du serveur\"}\n";
    for (kvtest::Player* p : {&a, &b}) {
        EXPECT_EQ(kvtest::read_exactly(p->notification.get(), notice.size(), 5000ms), notice);
    }
    // Nobody new gets in while the others are leaving.
    kvtest::Player newcomer = kvtest::connect_player(game);
    EXPECT_TRUE(kvtest::wait_closed(newcomer.request.get(), 5000ms) ||
                kvtest::wait_closed(newcomer.notification.get(), 100ms));
    EXPECT_EQ(kvtest::ask_id(a.request.get()), a.id) << "a player in was no longer served during the drain";
    if (GetParam().player_leaves) {
        a = kvtest::Player();
        b = kvtest::Player();
    }
    const int status = kvtest::wait_child(child.pid, std::chrono::milliseconds(GetParam().drain_ms + 10000));
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (GetParam().player_leaves) {
        EXPECT_LT(took, std::chrono::milliseconds(GetParam().drain_ms)) << "waited although everyone had left";
    } else {
        EXPECT_GE(took, std::chrono::milliseconds(GetParam().drain_ms) - 50ms);
        EXPECT_TRUE(kvtest::wait_closed(a.notification.get(), 1000ms)) << "a player left connected";
    }
    EXPECT_EQ(stub.count("POST", "/shutdown"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Drains, DrainTest,
                         ::testing::Values(DrainCase{"players_leave_on_the_notice", true, 8000},
                                           DrainCase{"players_stay_until_cut_off", false, 1000}),
                         [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.label); });

// --- The sample game in a fleet ----------------------------------------------------------

#ifdef KV_GRID_GAME
TEST_F(FleetTest, GridGameJoinsTheFleetCountsItsPlayersAndDrainsOnSigterm)
{
    SdkStub stub;
    const int game = kvtest::free_tcp_port_pair();
    const int discovery = kvtest::free_udp_port();
    Child child =
        start_child(stub.port(), {KV_GRID_GAME, "--port", std::to_string(game), "--discovery-port",
                                  std::to_string(discovery), "--map", std::string(KV_SOURCE_DIR) + "/map/arena.txt"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(kvtest::eventually([&] { return stub.count("POST", "/ready") == 1; }, 10000ms));
    kvtest::Player p = kvtest::connect_player(game);
    ASSERT_TRUE(kvtest::send_all(p.request.get(), "POST join\n{\"name\": \"alice\"}"));
    EXPECT_NE(kvtest::read_line(p.request.get(), 5000ms).find("\"name\": \"alice\""), std::string::npos);
    EXPECT_TRUE(kvtest::eventually([&] { return stub.counter("players") == 1; }, 5000ms));

    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    // Its own join notice first, then the drain's.
    std::string notices;
    EXPECT_TRUE(kvtest::eventually(
        [&] {
            notices += kvtest::read_once(p.notification.get(), 100ms).value_or("");
            return notices.find("POST closing\n{\"drain_ms\": 20000}\n") != std::string::npos;
        },
        5000ms))
        << notices;
    p = kvtest::Player();  // the player leaves on the notice
    const int status = kvtest::wait_child(child.pid, 15000ms);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(stub.count("POST", "/shutdown"), 1u);
}
#endif

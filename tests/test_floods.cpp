// Floods of what a stranger can do at will: each kind of report they cause
// is written for the first connections or requests, then held back while the
// report clock stands still, and the next line once a second has passed
// counts what was held back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "support/capture.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/reply.hpp"
#include "support/text.hpp"
#if KESTRELVAUNTY_WEB
#include "kestrelvaunty/web/web_server.hpp"
#include "support/websocket.hpp"
#endif

namespace kv = kestrelvaunty;

namespace {

using namespace std::chrono_literals;

constexpr int burst = kv::detail::ReportLimit::burst;
// Repetitions of an attack while the report clock stands still.
constexpr int flood = 12;

std::atomic<std::int64_t> report_now{0};
std::int64_t report_clock() noexcept
{
    return report_now.load();
}

struct Lines {
    std::mutex lock;
    std::string all;

    static void take(const char* line, size_t length, void* context)
    {
        auto* self = static_cast<Lines*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->all.append(line, length);
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(lock);
        return all;
    }
};

struct Ports {
    int game = 0;
    int web = 0;
};

struct FloodCase {
    const char* label;
    // Does the attack once and waits for the proof that the server has
    // handled it (and so written its reports).
    void (*attack)(const Ports& ports);
    const char* report;  // the text of the kind of report counted
    int per_attack;      // lines of that kind that one attack causes
    bool ends_client;    // the attack ends a client: its "Fin client" line comes after its reports
};

class FloodTest : public ::testing::TestWithParam<FloodCase> {
protected:
    static void SetUpTestSuite()
    {
        kv::ini_server();
        kv::add_handler("GET", "id", kvtest::id_handler);
        // Lone request connections expire after 100 ms.
        kv::set_server_timeouts(5000, 100);
        ports.game = kvtest::launch_game_ports();
        ASSERT_NE(ports.game, 0);
#if KESTRELVAUNTY_WEB
        ASSERT_EQ(kv::launch_web_server(0), 1);
        ports.web = kv::get_web_port();
#endif
    }
    static void TearDownTestSuite()
    {
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture quiet_out(1);
        kv::shutdown_server();
        kv::arraylist_clean(&kv::get);
        kv::arraylist_clean(&kv::post);
    }
    void SetUp() override
    {
        report_now = 0;
        kv::detail::set_report_clock(report_clock);
        kv::set_report_handler(&Lines::take, &lines);
    }
    void TearDown() override
    {
        kv::set_report_handler(nullptr, nullptr);
        kv::detail::set_report_clock(nullptr);
    }

    static Ports ports;
    Lines lines;
};
Ports FloodTest::ports;

// One client that never ends, sending a 1-byte bad request between good
// ones (which reset its count of failures).
void bad_byte(const Ports& ports)
{
    static kvtest::Player player;
    if (player.id < 0) {
        player = kvtest::join(ports.game);
    }
    ASSERT_GE(player.id, 0);
    ASSERT_TRUE(kvtest::send_all(player.request.get(), "x"));
    ASSERT_EQ(kvtest::read_line(player.request.get()), "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n");
    ASSERT_GE(kvtest::ask_id(player.request.get()), 0);
}

// A request connection alone, left until the server closes it.
void lone_request(const Ports& ports)
{
    kvtest::Fd lone = kvtest::connect_tcp(ports.game);
    ASSERT_TRUE(lone);
    ASSERT_TRUE(kvtest::wait_closed(lone.get(), 3000ms));
}

// A client that joins and leaves at once; the server's end of it is over
// once it is out of the registry.
void churn(const Ports& ports)
{
    kvtest::Player p = kvtest::join(ports.game);
    ASSERT_GE(p.id, 0);
    p.request.reset();
    p.notification.reset();
    ASSERT_TRUE(kvtest::eventually([&] { return kv::get_client(p.id) == nullptr; }));
}

#if KESTRELVAUNTY_WEB
void unmasked_frame(const Ports& ports)
{
    kvtest::WsClient ws = kvtest::WsClient::open(ports.web);
    ASSERT_TRUE(ws.is_open());
    ASSERT_TRUE(ws.send_raw(kvtest::ws_frame(1, "GET id", true, false)));
    ASSERT_TRUE(ws.closed_by_server());
}

void bad_key(const Ports& ports)
{
    kvtest::WsClient ws = kvtest::WsClient::start(ports.web, kvtest::ws_request(ports.web, "", "no key\xc2\x9b"));
    ASSERT_NE(ws.response().find(" 400 "), std::string::npos);
}
#endif

TEST_P(FloodTest, TheFirstLinesThenOneASecondWithTheCountOfTheOthers)
{
    const FloodCase& c = GetParam();
    const std::string line = ", " + std::string(c.report);
    {
        kvtest::FdCapture out(1);
        const auto attack = [&](int ended) {
            c.attack(ports);
            if (c.ends_client) {
                ASSERT_TRUE(kvtest::eventually(
                    [&] { return kvtest::occurrences(out.peek(), "Fin client (timeout)\n") == ended; }));
            }
        };
        for (int i = 0; i < flood && !HasFatalFailure(); i++) {
            attack(i + 1);
        }
        ASSERT_FALSE(HasFatalFailure());
        const std::string during = lines.text();
        EXPECT_EQ(kvtest::occurrences(during, line), burst) << during;

        report_now = kv::detail::ReportLimit::interval_ns;
        attack(flood + 1);
        ASSERT_FALSE(HasFatalFailure());
        out.finish();
    }
    const std::string after = lines.text();
    EXPECT_EQ(kvtest::occurrences(after, line), burst + 1) << after;
    // The line after the second counts the lines held back.
    std::smatch m;
    const std::string last = after.substr(after.rfind(line));
    ASSERT_TRUE(std::regex_search(last, m, std::regex(" \\(([0-9]+) rapports? semblables? supprimés?\\)\n"))) << last;
    EXPECT_EQ(std::stoi(m[1]), flood * c.per_attack - burst) << last;
    EXPECT_EQ(after.find("\xc2\x9b"), std::string::npos) << after;
}

const FloodCase attacks[] = {
    {"bad_one_byte_request", bad_byte, "Methode incorrect", 1, false},
    {"expiring_request_connection", lone_request,
     "Connexion de notification non reçue à temps, connexion de requête fermée", 1, false},
    // Each end writes three: its three failed reads.
    {"join_and_leave", churn, "Erreur lors de la reception d'une requete du client", 3, true},
#if KESTRELVAUNTY_WEB
    {"unmasked_websocket_frame", unmasked_frame, "Trame WebSocket invalide, connexion fermée (1002)", 1, true},
    // The C1 control U+009B (CSI) of the key is shown as '?'.
    {"invalid_websocket_key", bad_key, "Clé WebSocket « no key? » invalide", 1, false},
#endif
};

INSTANTIATE_TEST_SUITE_P(Attacks, FloodTest, ::testing::ValuesIn(attacks),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.label; });

}  // namespace

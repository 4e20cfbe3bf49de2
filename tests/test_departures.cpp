// How a client's departure is told (set_departure_reports): what the peer
// reads, what standard output and the reports say, and that the
// application hears of it once, for each way a client can end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "support/capture.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/reply.hpp"
#include "support/text.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;

namespace {

const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

std::mutex leaves_lock;
std::vector<int> leaves;

int leaves_of(int id)
{
    std::lock_guard<std::mutex> guard(leaves_lock);
    return static_cast<int>(std::count(leaves.begin(), leaves.end(), id));
}

class DepartureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kv::ini_server();
        kv::add_handler("GET", "id", kvtest::id_handler);
        kv::set_leave_handler([](int id) {
            std::lock_guard<std::mutex> guard(leaves_lock);
            leaves.push_back(id);
        });
        port = kvtest::launch_game_ports();
        ASSERT_NE(port, 0);
    }

    void TearDown() override { kv::set_departure_reports(kv::DEPARTURES_AS_FAILURES); }

    // A client joined under `mode`, and the line its end is told with in
    // DEPARTURES_ONE_LINE.
    static kvtest::Player join(int mode)
    {
        kv::set_departure_reports(mode);
        kvtest::Player p = kvtest::join(port);
        EXPECT_GE(p.id, 0);
        return p;
    }

    static std::string line_of(const kvtest::Player& p, const std::string& why)
    {
        return "Fin client " + std::to_string(p.id) +
               " (127.0.0.1:" + std::to_string(kvtest::local_port(p.request.get())) + ") : " + why + "\n";
    }

    static void wait_gone(const kvtest::Player& p)
    {
        EXPECT_TRUE(kvtest::eventually([&] { return kv::get_client(p.id) == nullptr && leaves_of(p.id) == 1; }));
    }

    static int port;
};

int DepartureTest::port = 0;

// A peer that shuts its sending side down and goes on reading sees what the
// server writes after its end: the three error replies by default, nothing
// in the other modes, where the client ends at its first empty read.
struct HalfClose {
    const char* name;
    int mode;
    std::string replies;  // what the peer reads before the end
    bool told;            // a "Fin client <id>" line
    bool reports;         // the failure reports on standard error
};

class HalfCloseTest : public DepartureTest, public ::testing::WithParamInterface<HalfClose> {};

TEST_P(HalfCloseTest, APeerThatStopsSendingReadsOnlyWhatItsModeWrites)
{
    const HalfClose& c = GetParam();
    kvtest::Player p = join(c.mode);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    ASSERT_EQ(::shutdown(p.request.get(), SHUT_WR), 0);
    std::string read;
    for (int i = 0; i < 8; i++) {
        const std::optional<std::string> bytes = kvtest::read_once(p.request.get(), 2000ms);
        if (!bytes || bytes->empty()) {
            break;
        }
        read += *bytes;
    }
    EXPECT_EQ(read, c.replies);
    EXPECT_TRUE(kvtest::wait_closed(p.request.get()));
    wait_gone(p);
    const std::string reports = errors.finish();
    if (c.mode == kv::DEPARTURES_AS_FAILURES) {
        EXPECT_EQ(out.finish(), "Fin client (timeout)\n");
    } else {
        EXPECT_EQ(out.finish(), c.told ? line_of(p, "connexion fermée par le client") : "");
    }
    EXPECT_EQ(kvtest::occurrences(reports, "Methode incorrect\n"), c.reports ? 3 : 0) << reports;
    EXPECT_EQ(kvtest::occurrences(reports, "Erreur lors de la reception d'une requete du client\n"), c.reports ? 3 : 0)
        << reports;
    if (!c.reports) {
        EXPECT_EQ(reports, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, HalfCloseTest,
                         ::testing::Values(HalfClose{"as_failures", kv::DEPARTURES_AS_FAILURES,
                                                     error_reply + error_reply + error_reply, false, true},
                                           HalfClose{"one_line", kv::DEPARTURES_ONE_LINE, "", true, false},
                                           HalfClose{"silent", kv::DEPARTURES_SILENT, "", false, false}),
                         [](const ::testing::TestParamInfo<HalfClose>& info) { return std::string(info.param.name); });

TEST_F(DepartureTest, OneLineTellsThreeFailedRequestsWithTheClientsAddress)
{
    kvtest::Player p = join(kv::DEPARTURES_ONE_LINE);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(kvtest::send_all(p.request.get(), "bad"));
        EXPECT_EQ(kvtest::read_line(p.request.get()), error_reply);  // a live peer still gets its replies
    }
    EXPECT_TRUE(kvtest::wait_closed(p.request.get()));
    wait_gone(p);
    errors.finish();
    EXPECT_EQ(out.finish(), line_of(p, "trois requêtes en échec"));
}

// A client that the application ends was not lost: no failure is reported
// for it, and only the default mode keeps its line.
struct Removal {
    const char* name;
    int mode;
    void (*end)(int id);
    const char* out;
};

class RemovalTest : public DepartureTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(RemovalTest, AClientThatTheApplicationEndsLeavesWithoutFailures)
{
    const Removal& c = GetParam();
    kvtest::Player p = join(c.mode);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    c.end(p.id);
    EXPECT_TRUE(kvtest::wait_closed(p.request.get()));
    EXPECT_TRUE(kvtest::wait_closed(p.notification.get()));
    wait_gone(p);
    EXPECT_EQ(errors.finish(), "");
    EXPECT_EQ(out.finish(), c.out);
}

INSTANTIATE_TEST_SUITE_P(Ends, RemovalTest,
                         ::testing::Values(Removal{"removed_as_failures", kv::DEPARTURES_AS_FAILURES, kv::remove_client,
                                                   "Fin client (timeout)\n"},
                                           Removal{"removed_one_line", kv::DEPARTURES_ONE_LINE, kv::remove_client, ""},
                                           Removal{"cleaned_one_line", kv::DEPARTURES_ONE_LINE,
                                                   [](int) { kv::clean_clientlist(); }, ""}),
                         [](const ::testing::TestParamInfo<Removal>& info) { return std::string(info.param.name); });

std::int64_t stopped_clock() noexcept
{
    return 0;
}

TEST_F(DepartureTest, AChurnOfDeparturesIsToldAtTheRateOfTheReports)
{
    // With the clock standing still, the burst is all that gets through.
    kv::detail::set_report_clock(stopped_clock);
    kvtest::FdCapture out(1);
    constexpr int clients = 12;
    std::vector<int> ids;
    for (int i = 0; i < clients; i++) {
        kvtest::Player p = join(kv::DEPARTURES_ONE_LINE);
        ASSERT_GE(p.id, 0);
        ids.push_back(p.id);
    }  // each leaves as its sockets close
    for (const int id : ids) {
        EXPECT_TRUE(kvtest::eventually([&] { return leaves_of(id) == 1; }));
    }
    const std::string lines = out.finish();
    kv::detail::set_report_clock(nullptr);
    EXPECT_EQ(kvtest::occurrences(lines, "Fin client "), kv::detail::ReportLimit::burst) << lines;
}

TEST_F(DepartureTest, AnUnknownModeLeavesTheSettingAsItIs)
{
    kv::set_departure_reports(kv::DEPARTURES_SILENT);
    kv::set_departure_reports(7);
    kvtest::Player p = kvtest::join(port);
    ASSERT_GE(p.id, 0);
    kvtest::FdCapture out(1);
    p.request.reset();
    p.notification.reset();
    wait_gone(p);
    EXPECT_EQ(out.finish(), "");
}

}  // namespace

// Routing the library's failure reports to the application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "kestrelvaunty/net/server.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "support/capture.hpp"
#include "support/net.hpp"

namespace kv = kestrelvaunty;

namespace {

using namespace std::chrono_literals;

// Collects every line the library hands over, in arrival order.
struct Collected {
    std::mutex lock;
    std::vector<std::string> lines;

    static void take(const char* line, size_t length, void* context)
    {
        auto* self = static_cast<Collected*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.emplace_back(line, length);
    }

    std::string joined()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string all;
        for (const std::string& line : lines) {
            all += line;
        }
        return all;
    }
};

// Puts the default back whatever the test's outcome.
struct HandlerScope {
    HandlerScope(kv::ReportFn fn, void* context) { kv::set_report_handler(fn, context); }
    ~HandlerScope() { kv::set_report_handler(nullptr, nullptr); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

// A listening TCP socket on the wildcard address: its port is taken for the
// library's endpoints, SO_REUSEADDR or not.
kvtest::Fd hold_tcp_port()
{
    kvtest::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0) {
        return {};
    }
    return fd;
}

// The two reports of a launch on a taken port: the socket layer's, then the
// server core's, each one whole line.
const std::regex taken_port_reports(
    "Erreur dans le fichier server_tcp\\.cpp ligne [0-9]+, Impossible de bind la socket : Address already in use\n"
    "Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, Impossible de bind les serveurs TCP : "
    "[^\n]+\n");

TEST(ReportHandler, ReceivesTheExactLinesOfAFailureAndNullPutsDescriptorTwoBack)
{
    kvtest::Fd held = hold_tcp_port();
    ASSERT_TRUE(held);
    const int port = kvtest::local_port(held.get());

    Collected collected;
    std::string on_descriptor_two;
    {
        kvtest::FdCapture errors(2);
        HandlerScope scope(&Collected::take, &collected);
        EXPECT_EQ(kv::launch_tcp_server(port), 0);
        on_descriptor_two = errors.finish();
    }
    EXPECT_EQ(on_descriptor_two, "");  // the handler took them instead
    ASSERT_EQ(collected.lines.size(), 2u) << collected.joined();
    for (const std::string& line : collected.lines) {
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line each, its newline included
    }
    const std::string handed = collected.joined();
    EXPECT_TRUE(std::regex_match(handed, taken_port_reports)) << handed;

    // Back to the default: the same failure writes the same bytes to descriptor 2.
    kvtest::FdCapture errors(2);
    EXPECT_EQ(kv::launch_tcp_server(port), 0);
    EXPECT_EQ(errors.finish(), handed);
    EXPECT_EQ(collected.lines.size(), 2u);
}

TEST(ReportHandler, ReportsFromEightThreadsArriveWhole)
{
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    Collected collected;
    {
        kvtest::FdCapture errors(2);
        HandlerScope scope(&Collected::take, &collected);
        std::vector<std::thread> reporters;
        for (int t = 0; t < threads; t++) {
            reporters.emplace_back([t] {
                for (int i = 0; i < per_thread; i++) {
                    const std::string message = "rapport " + std::to_string(t) + "-" + std::to_string(i) +
                                                std::string(static_cast<size_t>(40 + i % 50), 'x');
                    KV_REPORT_MESSAGE(message.c_str());
                }
            });
        }
        for (std::thread& reporter : reporters) {
            reporter.join();
        }
        EXPECT_EQ(errors.finish(), "");
    }
    ASSERT_EQ(collected.lines.size(), static_cast<size_t>(threads * per_thread));
    const std::regex whole("Erreur dans le fichier test_report\\.cpp ligne [0-9]+, rapport ([0-7])-([0-9]+)(x+)\n");
    std::vector<std::vector<bool>> seen(threads, std::vector<bool>(per_thread, false));
    for (const std::string& line : collected.lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[1].str());
        const int i = std::stoi(m[2].str());
        ASSERT_LT(i, per_thread);
        EXPECT_EQ(m[3].length(), 40 + i % 50) << line;
        EXPECT_FALSE(seen[static_cast<size_t>(t)][static_cast<size_t>(i)]) << "twice: " << line;
        seen[static_cast<size_t>(t)][static_cast<size_t>(i)] = true;
    }
}

// A report made while the handler runs (the handler calls something of the
// library that fails) cannot come back into it: it goes to descriptor 2.
TEST(ReportHandler, AReportFromInsideTheHandlerGoesToDescriptorTwo)
{
    struct Nested {
        std::vector<std::string> lines;
        static void take(const char* line, size_t length, void* context)
        {
            static_cast<Nested*>(context)->lines.emplace_back(line, length);
            KV_REPORT_MESSAGE("depuis le handler");
        }
    } nested;
    kvtest::FdCapture errors(2);
    {
        HandlerScope scope(&Nested::take, &nested);
        KV_REPORT_MESSAGE("premier");
    }
    const std::string text = errors.finish();
    ASSERT_EQ(nested.lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(nested.lines[0],
                                 std::regex("Erreur dans le fichier test_report\\.cpp ligne [0-9]+, premier\n")))
        << nested.lines[0];
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Erreur dans le fichier test_report\\.cpp ligne [0-9]+, depuis le handler\n")))
        << text;
}

// Once set_report_handler returns, the old handler runs nowhere any more, so
// the application may release what its context points to.
TEST(ReportHandler, ReplacingWaitsForRunningCallsOfTheOldHandler)
{
    struct Slow {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        static void take(const char*, size_t, void* context)
        {
            auto* self = static_cast<Slow*>(context);
            self->started = true;
            std::this_thread::sleep_for(200ms);
            self->finished = true;
        }
    } slow;
    kv::set_report_handler(&Slow::take, &slow);
    std::thread reporter([] { KV_REPORT_MESSAGE("lent"); });
    ASSERT_TRUE(kvtest::eventually([&] { return slow.started.load(); }, 2000ms));
    kv::set_report_handler(nullptr, nullptr);
    EXPECT_TRUE(slow.finished);
    reporter.join();
}

// --- Limited reports ------------------------------------------------------------

// The clock of the report limits while a test runs: it moves only when the
// test moves it.
std::atomic<std::int64_t> fake_now{0};
std::int64_t fake_clock() noexcept
{
    return fake_now.load();
}

constexpr std::int64_t second_ns = kv::detail::ReportLimit::interval_ns;

// Puts the system's clock back whatever the test's outcome.
struct FakeClockScope {
    FakeClockScope()
    {
        fake_now = 0;
        kv::detail::set_report_clock(fake_clock);
    }
    ~FakeClockScope() { kv::detail::set_report_clock(nullptr); }
    FakeClockScope(const FakeClockScope&) = delete;
    FakeClockScope& operator=(const FakeClockScope&) = delete;
};

// One statement each: a kind of report each.
void limited_message()
{
    KV_REPORT_MESSAGE_LIMITED("Message semblable");
}
void other_limited_message()
{
    KV_REPORT_MESSAGE_LIMITED("Message semblable");
}
void limited_perror()
{
    errno = ECONNRESET;
    KV_REPORT_PERROR_LIMITED("Impossible de lire ");
}
void limited_socket()
{
    kv::serrno = kv::SERR_RECEIVE;
    KV_REPORT_SOCKET_LIMITED("Impossible de recevoir");
}

struct LimitedCase {
    const char* label;
    void (*report)();
    const char* text;  // the line's text after the place, without its newline
};

class LimitedReport : public ::testing::TestWithParam<LimitedCase> {};

// A flood in the same instant writes the first lines as the plain forms do,
// and then nothing until a second has passed; the line after it counts what
// was held back.
TEST_P(LimitedReport, AFloodWritesItsFirstLinesThenOnePerSecondWithTheCount)
{
    const LimitedCase& c = GetParam();
    FakeClockScope clock;
    Collected collected;
    HandlerScope scope(&Collected::take, &collected);
    const std::regex plain("Erreur dans le fichier test_report\\.cpp ligne [0-9]+, " + std::string(c.text) + "\n");
    for (int i = 0; i < 1000; i++) {
        c.report();
    }
    ASSERT_EQ(collected.lines.size(), static_cast<size_t>(kv::detail::ReportLimit::burst)) << collected.joined();
    for (const std::string& line : collected.lines) {
        EXPECT_TRUE(std::regex_match(line, plain)) << line;
    }
    fake_now = second_ns - 1;
    c.report();
    EXPECT_EQ(collected.lines.size(), static_cast<size_t>(kv::detail::ReportLimit::burst));
    fake_now = second_ns;
    c.report();
    ASSERT_EQ(collected.lines.size(), static_cast<size_t>(kv::detail::ReportLimit::burst) + 1);
    const int held = 1000 - kv::detail::ReportLimit::burst + 1;
    EXPECT_TRUE(
        std::regex_match(collected.lines.back(),
                         std::regex("Erreur dans le fichier test_report\\.cpp ligne [0-9]+, " + std::string(c.text) +
                                    " \\(" + std::to_string(held) + " rapports semblables supprimés\\)\n")))
        << collected.lines.back();

    // A steady flood of 100 lines a second for 60 s: one line a second.
    collected.lines.clear();
    for (int tick = 1; tick <= 6000; tick++) {
        fake_now = second_ns + tick * second_ns / 100;
        c.report();
    }
    EXPECT_GE(collected.lines.size(), 59u);
    EXPECT_LE(collected.lines.size(), 61u);
    for (int i = 0; i < 5; i++) {
        c.report();  // in the flood's last instant: held back
    }

    // Quiet for as long as the burst takes to come back: whole again.
    collected.lines.clear();
    fake_now = fake_now + kv::detail::ReportLimit::burst * second_ns;
    c.report();
    c.report();
    ASSERT_EQ(collected.lines.size(), 2u);
    EXPECT_NE(collected.lines[0].find("semblable"), std::string::npos) << collected.lines[0];
    EXPECT_TRUE(std::regex_match(collected.lines[1], plain)) << collected.lines[1];
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LimitedReport,
    ::testing::Values(LimitedCase{"message", limited_message, "Message semblable"},
                      LimitedCase{"perror", limited_perror, "Impossible de lire : Connection reset by peer"},
                      LimitedCase{"socket", limited_socket,
                                  "Impossible de recevoir : Erreur lors de la reception des données"}),
    [](const ::testing::TestParamInfo<LimitedCase>& info) { return info.param.label; });

TEST(LimitedReport, EachStatementIsAKindOfItsOwnAndOneHeldBackIsSingular)
{
    FakeClockScope clock;
    Collected collected;
    HandlerScope scope(&Collected::take, &collected);
    for (int i = 0; i <= kv::detail::ReportLimit::burst; i++) {
        limited_message();
        other_limited_message();
    }
    EXPECT_EQ(collected.lines.size(), 2u * kv::detail::ReportLimit::burst);
    fake_now = second_ns;
    limited_message();
    EXPECT_TRUE(collected.lines.back().ends_with(", Message semblable (1 rapport semblable supprimé)\n"))
        << collected.lines.back();
}

TEST(LimitedReport, EightThreadsAtOnceWriteTheBurstAndCountTheRest)
{
    FakeClockScope clock;
    Collected collected;
    HandlerScope scope(&Collected::take, &collected);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; i++) {
                limited_message();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(collected.lines.size(), static_cast<size_t>(kv::detail::ReportLimit::burst));
    fake_now = second_ns;
    limited_message();
    const std::string expected =
        " (" + std::to_string(8000 - kv::detail::ReportLimit::burst) + " rapports semblables supprimés)\n";
    EXPECT_TRUE(collected.lines.back().ends_with(expected)) << collected.lines.back();
}

}  // namespace

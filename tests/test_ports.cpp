// The ports and the address that the launches bind: ports checked before
// anything is opened, port 0 for a port that the system chooses and that
// the application reads back, and one local address instead of all.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/reply.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;
using kvtest::Fd;

// The next binds to a port other than 0 fail as if the port were taken,
// as many as armed: the notification port P + 1 of a pair that the system
// chose can be taken at any time, and this makes it so.
// With `ephemeral_taken`, every bind to a port of the system's ephemeral
// range fails likewise, as on a machine whose outgoing connections hold all
// of it that a pair could use.
namespace {
std::atomic<int> taken_binds{0};
std::atomic<bool> ephemeral_taken{false};

bool in_ephemeral_range(int port)
{
    int low = 32768;
    int high = 60999;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d %d", &low, &high) != 2) {
            low = 32768;
            high = 60999;
        }
        std::fclose(range);
    }
    return port >= low && port <= high;
}
}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) noexcept
{
    static const auto real = reinterpret_cast<int (*)(int, const sockaddr*, socklen_t)>(::dlsym(RTLD_NEXT, "bind"));
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    if (address->sa_family == AF_INET && ipv4->sin_port != 0 && ephemeral_taken.load() &&
        in_ephemeral_range(ntohs(ipv4->sin_port))) {
        errno = EADDRINUSE;
        return -1;
    }
    if (address->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(address)->sin_port != 0) {
        for (int left = taken_binds.load(); left > 0;) {
            if (taken_binds.compare_exchange_weak(left, left - 1)) {
                errno = EADDRINUSE;
                return -1;
            }
        }
    }
    return real(fd, address, length);
}

namespace {

sockaddr_in address_of(const char* ipv4, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ipv4, &a.sin_addr);
    return a;
}

// A TCP connection to ipv4:port, or an empty Fd when it is refused.
Fd connect_to(const char* ipv4, int port)
{
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in to = address_of(ipv4, port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return Fd();
    }
    return s;
}

// The discovery reply from ipv4:port, or "" when none came.
std::string search(const char* ipv4, int port)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in to = address_of(ipv4, port);
    const std::string& phrase = kvtest::discovery_phrase;
    ::sendto(s.get(), phrase.data(), phrase.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return kvtest::read_once(s.get(), 300ms).value_or("");
}

// A client that opens both connections to ipv4 and gets an answer.
bool served(const char* ipv4, int port)
{
    Fd request = connect_to(ipv4, port);
    Fd notification = connect_to(ipv4, port + 1);
    return request && notification && kvtest::send_all(request.get(), "GET ping") &&
           kvtest::read_line(request.get()) == "{\"pong\": 1}\n";
}

class PortsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::ini_server();
        kv::add_handler("GET", "ping", [](int id, kv::JsonParser*) { return kvtest::reply_integer(id, "pong", 1); });
    }
    void TearDown() override
    {
        kv::shutdown_server();
        kv::set_bind_address(nullptr);
        kv::arraylist_clean(&kv::get);
        kv::arraylist_clean(&kv::post);
    }

    // Every probe ends with a disconnect, which the server reports; those
    // reports say nothing here. Tests that check reports capture their own.
    kvtest::FdCapture disconnect_reports_{2};
};

const std::regex report_line("Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, (.*)\n");

}  // namespace

TEST_F(PortsTest, PortsOutsideTheRangeAreRefusedBeforeAnythingOpens)
{
    struct Case {
        const char* label;
        int (*launch)(int);
        int port;
        const char* message;
    };
    const char* tcp =
        "Port TCP invalide : de 0 \\(choisi par le système\\) à 65534, les notifications prenant le port suivant";
    const char* udp = "Port UDP invalide : de 0 \\(choisi par le système\\) à 65535";
    const Case cases[] = {
        {"tcp -5", kv::launch_tcp_server, -5, tcp},
        {"tcp -1", kv::launch_tcp_server, -1, tcp},
        {"tcp 65535 (no notification port)", kv::launch_tcp_server, 65535, tcp},
        {"tcp 65536", kv::launch_tcp_server, 65536, tcp},
        {"tcp 70000", kv::launch_tcp_server, 70000, tcp},
        {"tcp INT_MAX", kv::launch_tcp_server, INT_MAX, tcp},
        {"tcp INT_MIN", kv::launch_tcp_server, INT_MIN, tcp},
        {"udp -5", kv::launch_udp_server, -5, udp},
        {"udp -1", kv::launch_udp_server, -1, udp},
        {"udp 65536", kv::launch_udp_server, 65536, udp},
        {"udp 70000", kv::launch_udp_server, 70000, udp},
        {"udp INT_MIN", kv::launch_udp_server, INT_MIN, udp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        kvtest::FdCapture errors(2);
        EXPECT_EQ(c.launch(c.port), 0);
        const std::string reports = errors.finish();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(reports, m, report_line)) << reports;  // exactly one line
        EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.message))) << reports;
    }
    EXPECT_EQ(kv::bound_tcp_port(), 0);
    EXPECT_EQ(kv::bound_udp_port(), 0);
}

TEST_F(PortsTest, TheHighestPortsPassTheCheck)
{
    // Whether they can be bound depends on the machine; they are not refused
    // as out of range.
    struct Case {
        int (*launch)(int);
        int port;
    };
    for (const Case& c : {Case{kv::launch_tcp_server, 65534}, Case{kv::launch_udp_server, 65535},
                          Case{kv::launch_tcp_server, 1}, Case{kv::launch_udp_server, 1}}) {
        const int port = c.port;
        const auto launch = c.launch;
        kvtest::FdCapture errors(2);
        launch(port);
        const std::string reports = errors.finish();
        EXPECT_EQ(reports.find("invalide"), std::string::npos) << port << ": " << reports;
    }
}

TEST_F(PortsTest, PortZeroBindsAFreePairThatIsReadBack)
{
    ASSERT_EQ(kv::launch_tcp_server(0), 1);
    const int first = kv::bound_tcp_port();
    ASSERT_GT(first, 0);
    ASSERT_LT(first, 65535);
    EXPECT_TRUE(served("127.0.0.1", first));

    // A second launch gets a pair of its own, and the readback follows it.
    ASSERT_EQ(kv::launch_tcp_server(0), 1);
    const int second = kv::bound_tcp_port();
    EXPECT_NE(second, first);
    EXPECT_NE(second, first + 1);
    EXPECT_NE(second + 1, first);
    EXPECT_TRUE(served("127.0.0.1", second));
    EXPECT_TRUE(served("127.0.0.1", first));

    ASSERT_EQ(kv::launch_udp_server(0), 1);
    const int discovery = kv::bound_udp_port();
    ASSERT_GT(discovery, 0);
    EXPECT_EQ(search("127.0.0.1", discovery), kvtest::discovery_reply);

    kv::shutdown_server();
    EXPECT_EQ(kv::bound_tcp_port(), 0);
    EXPECT_EQ(kv::bound_udp_port(), 0);
}

TEST_F(PortsTest, AGivenPortIsReadBackAsGiven)
{
    const int port = kvtest::launch_game_ports();
    ASSERT_GT(port, 0);
    EXPECT_EQ(kv::bound_tcp_port(), port);
    const int discovery = kvtest::launch_discovery();
    ASSERT_GT(discovery, 0);
    EXPECT_EQ(kv::bound_udp_port(), discovery);
    // A failed launch leaves the readback of the last successful one.
    kvtest::FdCapture errors(2);
    EXPECT_EQ(kv::launch_tcp_server(port), 0);
    EXPECT_EQ(kv::launch_udp_server(discovery), 0);
    errors.finish();
    EXPECT_EQ(kv::bound_tcp_port(), port);
    EXPECT_EQ(kv::bound_udp_port(), discovery);
}

TEST_F(PortsTest, PortZeroTriesAnotherPairWhenTheNotificationPortIsTaken)
{
    // A few taken, and a long run of them as on a machine whose outgoing
    // connections hold most of the ephemeral range.
    for (const int taken : {3, 300}) {
        SCOPED_TRACE(taken);
        taken_binds = taken;
        kvtest::FdCapture errors(2);
        ASSERT_EQ(kv::launch_tcp_server(0), 1);
        EXPECT_EQ(errors.finish(), "");  // the pairs given up are no failure
        EXPECT_EQ(taken_binds.load(), 0);
        EXPECT_TRUE(served("127.0.0.1", kv::bound_tcp_port()));
        kv::shutdown_server();  // its probe's reports stay out of the next capture
    }
}

TEST_F(PortsTest, PortZeroFindsAPairOutsideTheEphemeralRangeWhenAllOfItIsHeld)
{
    // Every P + 1 next to the system's choice is held: the library's own
    // pairs outside the range still give one.
    ephemeral_taken = true;
    kvtest::FdCapture errors(2);
    const int launched = kv::launch_tcp_server(0);
    ephemeral_taken = false;
    EXPECT_EQ(errors.finish(), "");
    ASSERT_EQ(launched, 1);
    const int port = kv::bound_tcp_port();
    EXPECT_FALSE(in_ephemeral_range(port)) << port;
    EXPECT_FALSE(in_ephemeral_range(port + 1)) << port;
    EXPECT_GE(port, 1024);
    EXPECT_TRUE(served("127.0.0.1", port));
}

TEST_F(PortsTest, PortZeroGivesUpAfterABoundedSearchAndLeavesNothingOpen)
{
    const size_t before = kvtest::open_descriptors();
    taken_binds = 100000;
    kvtest::FdCapture errors(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kv::launch_tcp_server(0), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string reports = errors.finish();
    const int tried = 100000 - taken_binds.exchange(0);
    EXPECT_GT(tried, 1);
    EXPECT_LE(tried, 512);
    EXPECT_LT(took, 10s);  // about a second of search at most
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reports, m, report_line)) << reports;
    EXPECT_EQ(m[1].str(), "Impossible de bind les serveurs TCP : Erreur lors du bind de la socket");
    EXPECT_EQ(kvtest::open_descriptors(), before);
    EXPECT_EQ(kv::bound_tcp_port(), 0);
}

TEST_F(PortsTest, BindAddressLimitsTheLaunchesToOneAddress)
{
    // The default is every local address: 127.0.0.2 reaches the game too.
    const int everywhere = kvtest::launch_game_ports();
    ASSERT_GT(everywhere, 0);
    EXPECT_TRUE(served("127.0.0.1", everywhere));
    EXPECT_TRUE(served("127.0.0.2", everywhere));

    ASSERT_EQ(kv::set_bind_address("127.0.0.2"), 1);
    const int only = kvtest::launch_game_ports();
    ASSERT_GT(only, 0);
    EXPECT_TRUE(served("127.0.0.2", only));
    EXPECT_FALSE(connect_to("127.0.0.1", only));
    EXPECT_FALSE(connect_to("127.0.0.1", only + 1));
    const int discovery = kvtest::launch_discovery();
    ASSERT_GT(discovery, 0);
    EXPECT_EQ(search("127.0.0.2", discovery), kvtest::discovery_reply);
    EXPECT_EQ(search("127.0.0.1", discovery), "");
#ifdef KESTRELVAUNTY_WEB
    ASSERT_EQ(kv::launch_web_server(0), 1);
    EXPECT_TRUE(connect_to("127.0.0.2", kv::get_web_port()));
    EXPECT_FALSE(connect_to("127.0.0.1", kv::get_web_port()));
#endif

    // Back to every address.
    ASSERT_EQ(kv::set_bind_address(nullptr), 1);
    const int again = kvtest::launch_game_ports();
    ASSERT_GT(again, 0);
    EXPECT_TRUE(served("127.0.0.1", again));
    EXPECT_TRUE(served("127.0.0.3", again));
}

TEST_F(PortsTest, PortZeroHonoursTheBindAddress)
{
    ASSERT_EQ(kv::set_bind_address("127.0.0.2"), 1);
    ASSERT_EQ(kv::launch_tcp_server(0), 1);
    EXPECT_TRUE(served("127.0.0.2", kv::bound_tcp_port()));
    EXPECT_FALSE(connect_to("127.0.0.1", kv::bound_tcp_port()));
    EXPECT_FALSE(connect_to("127.0.0.1", kv::bound_tcp_port() + 1));
    ASSERT_EQ(kv::launch_udp_server(0), 1);
    EXPECT_EQ(search("127.0.0.2", kv::bound_udp_port()), kvtest::discovery_reply);
    EXPECT_EQ(search("127.0.0.1", kv::bound_udp_port()), "");
}

TEST_F(PortsTest, InvalidAddressesAreRefusedAndChangeNothing)
{
    ASSERT_EQ(kv::set_bind_address("127.0.0.1"), 1);
    for (const char* text : {"", "localhost", "256.0.0.1", "1.2.3", "127.0.0.1 ", "::1", "127.0.0.1:18642"}) {
        SCOPED_TRACE(text);
        kvtest::FdCapture errors(2);
        EXPECT_EQ(kv::set_bind_address(text), 0);
        const std::string reports = errors.finish();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(reports, m, report_line)) << reports;
        EXPECT_EQ(m[1].str(), "Adresse IPv4 invalide (attendu par exemple 127.0.0.1)");
    }
    // Still bound to 127.0.0.1 only.
    const int port = kvtest::launch_game_ports();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(served("127.0.0.1", port));
    EXPECT_FALSE(connect_to("127.0.0.2", port));
}

TEST_F(PortsTest, ShutdownWithNoClientWakesEveryThreadAtOnce)
{
    // Every waiting thread is woken, none waits for a timer: milliseconds
    // (bench_stop), far below this bound, which a poll that only looks at
    // the stop flag once a second would exceed.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kv::launch_udp_server(0), 1);
        ASSERT_EQ(kv::launch_tcp_server(0), 1);
#ifdef KESTRELVAUNTY_WEB
        ASSERT_EQ(kv::launch_web_server(0), 1);
#endif
        ASSERT_TRUE(served("127.0.0.1", kv::bound_tcp_port()));  // the accept thread is in its wait
        const auto start = std::chrono::steady_clock::now();
        kv::shutdown_server();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    }
}

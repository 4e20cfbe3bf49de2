// The demonstration routines: their exact output, and the endpoints they
// open on the demonstration ports.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "demo/test.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"

namespace kv = kestrelvaunty;
namespace demo = kestrelvaunty::demo;
using namespace std::chrono_literals;
using kvtest::Fd;

TEST(Demo, ParsePrintsEveryEntryAndTheLookups)
{
    kvtest::FdCapture out(1);
    EXPECT_EQ(demo::parse(), 0);
    EXPECT_EQ(out.finish(), "Parse : 0\n"
                            "name : Ada Lovelace\n"
                            "age : 27\n"
                            "test : true\n"
                            "tab : [1, 2, 3, 4, 5]\n"
                            "obj : {\"name\" : \"Ada Lovelace\", \"age\": 27}\n"
                            "nb : 27.8\n"
                            "Double : 27.000000 27.80 | Int : 27 27\n"
                            "Bool : 1 0\n"
                            "JSON : name Ada Lovelace, age 27\n");
}

TEST(Demo, EncodePrintsBothObjectsAndTheirParse)
{
    const std::string inner = "{\"name\": \"Ada Lovelace\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", \"bool\": "
                              "false, \"test\": \"aze\nrty\"}";
    kvtest::FdCapture out(1);
    EXPECT_EQ(demo::encode(), 0);
    EXPECT_EQ(out.finish(),
              "Json\n" + inner + "\n\nJson 2\n{\"vie\": 42, \"obj\": " + inner +
                  "}\n\nParser\nvie : 42\nobj : " + inner +
                  "\n\nParser 2\n"
                  "name : Ada Lovelace\nnb : 25.69\nint : 846\naze : rty\nbool : false\ntest : aze\nrty\n");
}

namespace {

// Runs a routine that serves one exchange on a demonstration port while
// `client` plays the other side; returns what the routine printed.
template <typename Client>
std::string exchange(int (*routine)(), Client client)
{
    kvtest::FdCapture out(1);
    auto served = std::async(std::launch::async, routine);
    client(out);
    EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served.get(), 0);
    return out.finish();
}

// Connects to a port that a routine is about to open.
Fd connect_soon(int port)
{
    Fd fd;
    kvtest::eventually([&] {
        fd = kvtest::connect_tcp(port);
        return static_cast<bool>(fd);
    });
    return fd;
}

// Sends a datagram until the routine answers or goes away (bounded).
std::optional<std::string> search_soon(int port, const std::string& datagram)
{
    Fd socket = kvtest::udp_socket();
    for (int attempt = 0; attempt < 100; attempt++) {
        kvtest::send_datagram(socket.get(), port, datagram);
        if (auto answer = kvtest::read_once(socket.get(), 30ms)) {
            return answer;
        }
    }
    return std::nullopt;
}

// The routines open the fixed demonstration ports. When another program
// holds one (the sample game runs on 18642 and 18624 by default), it would
// answer in the routine's place, so the test is skipped instead. The probe
// binds as the routine does: TCP with address reuse, UDP without.
bool port_in_use(int type, int port)
{
    Fd probe(::socket(AF_INET, type, 0));
    const int on = 1;
    if (type == SOCK_STREAM) {
        ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0;
}

}  // namespace

#define SKIP_WHEN_IN_USE(type, port) \
    if (port_in_use(type, port)) { \
        GTEST_SKIP() << (type == SOCK_STREAM ? "TCP" : "UDP") << " port " << port \
                     << " is in use by another program (a game running?); this demonstration routine needs it"; \
    }

TEST(Demo, ServUdpAnswersAnyDatagramAndPrintsIt)
{
    SKIP_WHEN_IN_USE(SOCK_DGRAM, 18624);
    const std::string printed = exchange(demo::serv_udp, [](kvtest::FdCapture&) {
        EXPECT_EQ(search_soon(18624, "pas une recherche"), kvtest::discovery_reply);
    });
    EXPECT_EQ(printed, "pas une recherche\n");
}

TEST(Demo, ServTcpPrintsWhatItReceivedBeforeSayingHello)
{
    SKIP_WHEN_IN_USE(SOCK_STREAM, 18642);
    const std::string printed = exchange(demo::serv_tcp, [](kvtest::FdCapture& out) {
        Fd fd = connect_soon(18642);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(kvtest::send_all(fd.get(), "bonjour"));
        EXPECT_EQ(kvtest::read_exactly(fd.get(), 5), "Hello");
        EXPECT_EQ(out.peek(), "bonjour\n");
        EXPECT_TRUE(kvtest::wait_closed(fd.get()));
    });
    EXPECT_EQ(printed, "bonjour\n");
}

TEST(Demo, ServReceivesOverTcpThenUdp)
{
    SKIP_WHEN_IN_USE(SOCK_STREAM, 8080);
    SKIP_WHEN_IN_USE(SOCK_DGRAM, 8080);
    const std::string printed = exchange(demo::serv, [](kvtest::FdCapture& out) {
        Fd fd = connect_soon(8080);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(kvtest::send_all(fd.get(), "par tcp"));
        EXPECT_TRUE(kvtest::wait_closed(fd.get()));
        // The UDP endpoint answers nothing: send until the routine has
        // printed the datagram.
        Fd socket = kvtest::udp_socket();
        EXPECT_TRUE(kvtest::eventually([&] {
            kvtest::send_datagram(socket.get(), 8080, "par udp");
            return out.peek().find("par udp") != std::string::npos;
        }));
    });
    EXPECT_EQ(printed, "par tcp\npar udp\n");
}

TEST(Demo, HandlerPrintsTheKeyAndAnswersOk)
{
    kv::ini_server();
    kv::add_handler("POST", "demo", demo::handler);
    const int port = kvtest::launch_game_ports();
    ASSERT_GT(port, 0);
    Fd request = kvtest::connect_tcp(port);
    Fd notification = kvtest::connect_tcp(port + 1);
    kvtest::FdCapture out(1);
    ASSERT_TRUE(kvtest::send_all(request.get(), "POST demo\n{\"key\": \"abc\"}"));
    EXPECT_EQ(kvtest::read_line(request.get()), "{\"code\": 200, \"etat\": \"ok\"}\n");
    const std::string printed = out.finish();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(printed, m, std::regex("Handler : ([0-9]+) - abc\n"))) << printed;
    const int id = std::stoi(m[1]);

    // Called without parameters, as a GET handler would be.
    kvtest::FdCapture again(1);
    EXPECT_EQ(demo::handler(id, nullptr), 1);
    EXPECT_EQ(again.finish(), "Handler : " + std::to_string(id) + " - (null)\n");
    EXPECT_EQ(kvtest::read_line(request.get()), "{\"code\": 200, \"etat\": \"ok\"}\n");

    // notify() reaches client 0, the first client of the process.
    if (id != 0) {
        GTEST_SKIP() << "another client took id 0 in this process";
    }
    demo::notify();
    EXPECT_EQ(kvtest::read_line(notification.get()), "POST test\n");
    EXPECT_EQ(kvtest::read_line(notification.get()), "{\"etat\": \"ok\", \"value\": 42}\n");
    kv::shutdown_server();
}

TEST(Demo, NotifyWithoutClientZeroSendsNothing)
{
    kv::clean_clientlist();
    kvtest::FdCapture errors(2);
    demo::notify();
    EXPECT_EQ(errors.finish(), "");
}

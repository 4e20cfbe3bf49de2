// The discovery responder: which datagrams are answered, and with what.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/discovery.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;

namespace {

using kvtest::discovery_phrase;
using kvtest::discovery_reply;

class DiscoveryTest : public kvtest::DiscoveryFixture {};

// The datagram is a std::string and not a C string, because some cases carry a NUL byte inside and
// its length must count what follows.
struct DatagramCase {
    const char* label;
    std::string datagram;
    bool answered;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const DatagramCase& c, std::ostream* os)
{
    *os << c.label;
}

class DatagramTest : public DiscoveryTest, public ::testing::WithParamInterface<DatagramCase> {};

}  // namespace

TEST_P(DatagramTest, AnsweredExactlyWhenAPrefixOfThePhrase)
{
    const auto answer = answer_to(GetParam().datagram);
    if (GetParam().answered) {
        EXPECT_EQ(answer, discovery_reply);
    } else {
        EXPECT_EQ(answer, std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, DatagramTest,
    ::testing::Values(DatagramCase{"Empty", "", true}, DatagramCase{"NulFirst", std::string("\0garbage", 8), true},
                      DatagramCase{"Look", "look", true},
                      DatagramCase{"PartialPhrase", "looking for kestrelvaunty", true},
                      DatagramCase{"WholePhrase", discovery_phrase, true},
                      DatagramCase{"PhraseThenNul", discovery_phrase + std::string("\0tail", 5), true},
                      DatagramCase{"PhraseThenNewline", discovery_phrase + "\n", false},
                      DatagramCase{"PhraseThenSpace", discovery_phrase + " ", false},
                      DatagramCase{"PhraseThenByte", discovery_phrase + "s", false},
                      DatagramCase{"UpperCaseFirst", "Looking for kestrelvaunty servers", false},
                      DatagramCase{"OtherText", "hello", false},
                      DatagramCase{"FullBufferWithoutNul", std::string(2048, 'l'), false},
                      DatagramCase{"LongerThanBuffer", discovery_phrase + std::string(4000, 'x'), false}),
    [](const ::testing::TestParamInfo<DatagramCase>& info) { return info.param.label; });

TEST_F(DiscoveryTest, EachSenderGetsItsOwnReply)
{
    kvtest::Fd a = kvtest::udp_socket();
    kvtest::Fd b = kvtest::udp_socket();
    ASSERT_TRUE(kvtest::send_datagram(a.get(), port, discovery_phrase));
    ASSERT_TRUE(kvtest::send_datagram(b.get(), port, "look"));
    EXPECT_EQ(kvtest::read_once(a.get()), discovery_reply);
    EXPECT_EQ(kvtest::read_once(b.get()), discovery_reply);
    // Datagrams are answered in order: once b's second search is answered,
    // a second reply to a would have come before it.
    ASSERT_TRUE(kvtest::send_datagram(b.get(), port, discovery_phrase));
    EXPECT_EQ(kvtest::read_once(b.get()), discovery_reply);
    EXPECT_TRUE(kvtest::nothing_pending(a.get()));
}

TEST_F(DiscoveryTest, SecondLaunchOnTheSamePortFailsAndTheFirstGoesOn)
{
    kvtest::FdCapture errors(2);
    EXPECT_EQ(kv::launch_udp_server(port), 0);
    EXPECT_TRUE(std::regex_match(
        errors.finish(),
        std::regex(
            "Erreur dans le fichier server_udp\\.cpp ligne [0-9]+, Impossible de bind la socket : Address already in "
            "use\n"
            "Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, Impossible de bind le serveur UDP : "
            "Erreur lors du bind de la socket\n")));
    EXPECT_EQ(answer_to("look"), discovery_reply);
}

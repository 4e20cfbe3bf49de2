// The discovery responder: which datagrams are answered, and with what.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;

namespace {

const std::string phrase = "looking for kestrelvaunty servers";
const std::string reply = "i'm a kestrelvaunty server";

class DiscoveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        port = kvtest::launch_discovery();
        ASSERT_NE(port, 0);
    }

    static std::optional<std::string> answer_to(const std::string& datagram)
    {
        return kvtest::discovery_answer(port, datagram);
    }

    static int port;
};

int DiscoveryTest::port = 0;

struct DatagramCase {
    const char* label;
    std::string datagram;
    bool answered;
};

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
        EXPECT_EQ(answer, reply);
    } else {
        EXPECT_EQ(answer, std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, DatagramTest,
    ::testing::Values(DatagramCase{"Empty", "", true}, DatagramCase{"NulFirst", std::string("\0garbage", 8), true},
                      DatagramCase{"Look", "look", true}, DatagramCase{"PartialPhrase", "looking for kestrelvaunty", true},
                      DatagramCase{"WholePhrase", phrase, true},
                      DatagramCase{"PhraseThenNul", phrase + std::string("\0tail", 5), true},
                      DatagramCase{"PhraseThenNewline", phrase + "\n", false},
                      DatagramCase{"PhraseThenSpace", phrase + " ", false},
                      DatagramCase{"PhraseThenByte", phrase + "s", false},
                      DatagramCase{"UpperCaseFirst", "Looking for kestrelvaunty servers", false},
                      DatagramCase{"OtherText", "hello", false},
                      DatagramCase{"FullBufferWithoutNul", std::string(2048, 'l'), false},
                      DatagramCase{"LongerThanBuffer", phrase + std::string(4000, 'x'), false}),
    [](const ::testing::TestParamInfo<DatagramCase>& info) { return info.param.label; });

TEST_F(DiscoveryTest, EachSenderGetsItsOwnReply)
{
    kvtest::Fd a = kvtest::udp_socket();
    kvtest::Fd b = kvtest::udp_socket();
    ASSERT_TRUE(kvtest::send_datagram(a.get(), port, phrase));
    ASSERT_TRUE(kvtest::send_datagram(b.get(), port, "look"));
    EXPECT_EQ(kvtest::read_once(a.get()), reply);
    EXPECT_EQ(kvtest::read_once(b.get()), reply);
    EXPECT_TRUE(kvtest::nothing_pending(a.get(), 50ms));
}

TEST_F(DiscoveryTest, SecondLaunchOnTheSamePortFailsAndTheFirstGoesOn)
{
    kvtest::FdCapture errors(2);
    EXPECT_EQ(kv::launch_udp_server(port), 0);
    EXPECT_TRUE(std::regex_match(
        errors.finish(),
        std::regex("Erreur dans le fichier server_udp\\.cpp ligne [0-9]+, Impossible de bind la socket : Address already in use\n"
                   "Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, Impossible de bind le serveur UDP : "
                   "Erreur lors du bind de la socket\n")));
    EXPECT_EQ(answer_to("look"), reply);
}

// A client's connection object: how a message is framed for each
// transport, and how a client's end moves its connection's state, keeps
// its first reason and reaches the peer.

#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>

#include "kestrelvaunty/client/client.hpp"
#include "kestrelvaunty/client/registry.hpp"
#include "kestrelvaunty/net/game_connection.hpp"
#include "support/net.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;

namespace {

// --- Framing ---------------------------------------------------------------

struct Framed {
    const char* name;
    std::string text;
    kv::Message::Kind kind;
    std::string websocket;  // the whole frame
};

std::string frame(unsigned char first, const std::string& payload)
{
    std::string f(1, static_cast<char>(first));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(payload.size()));
    } else {
        f.push_back(126);
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    return f + payload;
}

class FramingTest : public ::testing::TestWithParam<Framed> {};

TEST_P(FramingTest, EachTransportGetsItsBytesAndAWebSocketFrameIsMadeOnce)
{
    const Framed& c = GetParam();
    kv::Message message(c.text.c_str(), c.text.size(), c.kind);
    EXPECT_EQ(message.framed(kv::Framing::lines), c.text);  // a line is its own frame
    const std::string_view first = message.framed(kv::Framing::websocket);
    EXPECT_EQ(std::string(first), c.websocket);
    // A notification to many browser players frames it once.
    EXPECT_EQ(message.framed(kv::Framing::websocket).data(), first.data());
}

const std::string long_text = "{\"t\": \"" + std::string(200, 'x') + "\"}\n";

INSTANTIATE_TEST_SUITE_P(
    Messages, FramingTest,
    ::testing::Values(
        Framed{"response", "{\"x\": 1}\n", kv::Message::Kind::response, frame(0x81, "{\"x\": 1}\n")},
        Framed{"notification", "POST m\n{}\n", kv::Message::Kind::notification, frame(0x81, "!POST m\n{}\n")},
        Framed{"long_response", long_text, kv::Message::Kind::response, frame(0x81, long_text)},
        // Not UTF-8: a binary message, which a browser takes as it is.
        Framed{"not_utf8", "{\"t\": \"\xff\"}\n", kv::Message::Kind::response, frame(0x82, "{\"t\": \"\xff\"}\n")}),
    [](const ::testing::TestParamInfo<Framed>& info) { return std::string(info.param.name); });

// --- The end of a client ---------------------------------------------------------

struct Pair {
    kvtest::Fd request_peer;
    kvtest::Fd notification_peer;
    int id = -1;
};

Pair add_pair()
{
    int r[2];
    int n[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, r), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, n), 0);
    kv::Server request = kv::server_tcp_connection(r[0]);
    kv::Server notification = kv::server_tcp_connection(n[0]);
    Pair p;
    p.request_peer.reset(r[1]);
    p.notification_peer.reset(n[1]);
    p.id = kv::add_client(&request, &notification);
    return p;
}

class ClientEndTest : public ::testing::Test {
protected:
    void TearDown() override { kv::clean_clientlist(); }
};

TEST_F(ClientEndTest, AnEndMovesTheStateForwardKeepsTheFirstReasonAndReachesThePeer)
{
    Pair p = add_pair();
    ASSERT_GE(p.id, 0);
    kv::Client* client = kv::client_acquire(p.id);
    ASSERT_NE(client, nullptr);
    kv::GameConnection* connection = kv::client_connection(client);
    EXPECT_EQ(connection->state(), kv::ConnectionState::joining);
    EXPECT_STREQ(connection->transport(), "tcp");
    EXPECT_EQ(kv::client_departure(client), kv::Departure::none);

    EXPECT_TRUE(connection->advance(kv::ConnectionState::live));
    kv::end_client(client, kv::Departure::peer_closed);
    kv::remove_client(p.id);  // too late: it has ended already
    EXPECT_EQ(kv::client_departure(client), kv::Departure::peer_closed);
    EXPECT_EQ(connection->state(), kv::ConnectionState::closing);
    EXPECT_FALSE(connection->advance(kv::ConnectionState::live));  // never back
    EXPECT_EQ(kv::get_client(p.id), nullptr);
    // Held, its connections are shut down, not closed: both peers see the end.
    EXPECT_TRUE(kvtest::wait_closed(p.request_peer.get()));
    EXPECT_TRUE(kvtest::wait_closed(p.notification_peer.get()));
    kv::client_release(client);
}

TEST_F(ClientEndTest, EveryWayOfEndingGivesItsReason)
{
    struct Way {
        void (*end)(int id);
        kv::Departure why;
    };
    const Way ways[] = {
        {kv::remove_client, kv::Departure::removed},
        {[](int) { kv::clean_clientlist(); }, kv::Departure::cleaned},
        {[](int) { kv::end_all_clients(kv::Departure::stopping); }, kv::Departure::stopping},
    };
    for (const Way& way : ways) {
        Pair p = add_pair();
        kv::Client* client = kv::client_acquire(p.id);
        ASSERT_NE(client, nullptr);
        way.end(p.id);
        EXPECT_EQ(kv::client_departure(client), way.why);
        kv::client_release(client);
    }
}

}  // namespace

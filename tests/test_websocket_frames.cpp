// The WebSocket codec of the web endpoint on socket pairs: the 101 answer as
// the endpoint writes it, the server's frames, strict UTF-8, and a reader
// that takes a client's frames with plain recv() calls: every refusal with
// the exact close frame it writes and its report, fragments with control
// frames between them, a message trickling in byte by byte, timeouts, the
// end of the stream and the closing handshake.

#include <gtest/gtest.h>

#ifndef KESTRELVAUNTY_WEB

TEST(WebsocketFrames, NotBuilt)
{
    GTEST_SKIP() << "built without the web endpoint (KESTRELVAUNTY_WEB=OFF)";
}

#else

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/web/websocket_frames.hpp"
#include "support/capture.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/requests.hpp"
#include "support/websocket.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;
using kv::web::FrameReader;
using kvtest::Fd;
using kvtest::ws_frame;
using Kind = FrameReader::Kind;

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (const int b : list) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// A masked frame written field by field: the first byte, the 7-bit length,
// the extended length's bytes, then the payload (masked with the key that
// ws_frame uses).
std::string raw_frame(int first, int short_length, const std::string& extended, const std::string& payload)
{
    std::string out = bytes({first, 0x80 | short_length}) + extended;
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); i++) {
        out.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
    }
    return out;
}

// `frame` with its first byte replaced.
std::string first_byte(std::string frame, int b)
{
    frame[0] = static_cast<char>(b);
    return frame;
}

std::string close_payload(int code, const std::string& reason = "")
{
    return bytes({code >> 8, code & 0xff}) + reason;
}

// A reader on one end of a socket pair, the test playing the client on the
// other; what the reader writes is collected. Every read is bounded by a
// receive timeout, so a reader that waits for too much fails the test
// instead of hanging it.
class Pair {
public:
    explicit Pair(size_t message_max = 2048)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            server.reset(fds[0]);
            client.reset(fds[1]);
        }
        kvtest::set_receive_timeout(server.get(), 5s);
        reader = std::make_unique<FrameReader>(
            server.get(),
            [this](std::string_view frame) {
                std::lock_guard<std::mutex> guard(lock);
                written.append(frame);
                return writer_works.load();
            },
            message_max);
    }

    bool send(const std::string& data) { return kvtest::send_all(client.get(), data); }

    FrameReader::Result read()
    {
        buffer.assign(buffer.size(), '\xAA');
        return reader->read(buffer.data(), buffer.size());
    }
    std::string message(const FrameReader::Result& r) const { return std::string(buffer.data(), r.length); }

    std::string output()
    {
        std::lock_guard<std::mutex> guard(lock);
        return written;
    }

    Fd server;
    Fd client;
    std::unique_ptr<FrameReader> reader;
    std::vector<char> buffer = std::vector<char>(4096);
    std::atomic<bool> writer_works{true};

private:
    std::mutex lock;
    std::string written;
};

// The messages of the reports that name web_session.cpp, as the sessions'
// reports do.
std::vector<std::string> session_reports(const std::string& text)
{
    return kvtest::split_reports(text, "web_session.cpp").messages;
}

// --- What the server writes ---------------------------------------------------

// The web endpoint as it runs, with a game's ports beside it: what its
// sessions write is what the codec must write.
class LiveEndpoint : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The players' comings and goings are the server's to tell.
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture out(1);
        kv::ini_server();
        ASSERT_NE(kvtest::launch_game_ports(), 0);
        ASSERT_EQ(kv::launch_web_server(0), 1);
        port = kv::get_web_port();
    }
    static void TearDownTestSuite()
    {
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture out(1);
        kv::shutdown_server();
    }
    // Closes the client's connection and waits until the server has let it
    // go, so that the reports of its end come while they are captured.
    static void leave(kvtest::WsClient& c)
    {
        c.close();
        EXPECT_TRUE(kvtest::eventually([] { return kvtest::live_clients() == 0; }));
    }
    static int port;
};
int LiveEndpoint::port = 0;

TEST_F(LiveEndpoint, AcceptResponseIsWhatTheWebEndpointAnswers)
{
    struct Offer {
        std::string extra;
        bool with_protocol;
    };
    for (const Offer& offer : {Offer{"Sec-WebSocket-Protocol: kestrelvaunty.v1\r\n", true}, Offer{"", false},
                               Offer{"Sec-WebSocket-Protocol: chat, kestrelvaunty.v1\r\n", true}}) {
        SCOPED_TRACE(offer.extra);
        std::string head;
        {
            // (Failures are told once the captures are over.)
            kvtest::FdCapture quiet(2);
            kvtest::FdCapture out(1);
            kvtest::WsClient c = kvtest::WsClient::open(port, offer.extra);
            head = c.head();
            leave(c);
        }
        EXPECT_EQ(head, kv::web::accept_response(kvtest::ws_sample_key, offer.with_protocol));
    }

    EXPECT_EQ(kv::web::accept_response(kvtest::ws_sample_key, true),
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "Server: kestrelvaunty\r\n"
              "Sec-WebSocket-Protocol: kestrelvaunty.v1\r\n"
              "\r\n");
}

// The same client bytes to a session of the endpoint and to a reader: the
// same control frames back, byte for byte, up to the close frame.
TEST_F(LiveEndpoint, TheReaderAnswersControlFramesAndFaultsAsTheEndpointDoes)
{
    const std::string inputs[] = {
        ws_frame(8, close_payload(1000, "bye")),
        ws_frame(8, ""),
        ws_frame(9, "abc") + ws_frame(9, "") + ws_frame(8, close_payload(4000)),
        ws_frame(1, "GET ", false) + ws_frame(9, "p") + ws_frame(8, close_payload(1001)),
        ws_frame(2, "GET hello"),
        ws_frame(1, "GET hello", true, false),
        ws_frame(3, "x"),
        ws_frame(9, std::string(126, 'p')),
        ws_frame(0, "hello"),
        ws_frame(1, "GET \xc0\xaf"),
        ws_frame(1, "GET caf\xc3", false) + ws_frame(0, "\x28"),
        ws_frame(1, std::string(2049, 'a')),
        ws_frame(1, "GET " + std::string(1500, 'a'), false) + ws_frame(0, std::string(600, 'a')),
        ws_frame(8, "\x03"),
        ws_frame(8, close_payload(1000, "\xff")),
        ws_frame(8, close_payload(1005)),
        ws_frame(8, close_payload(5000, "bye")),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(::testing::PrintToString(input.substr(0, 16)));
        std::string endpoint;
        bool closed = false;
        {
            kvtest::FdCapture quiet(2);
            kvtest::FdCapture out(1);
            kvtest::WsClient c = kvtest::WsClient::open(port);
            c.send_raw(input);
            for (int frames = 0; frames < 10 && !closed; frames++) {
                const std::optional<kvtest::WsFrame> f = c.frame();
                if (!f || f->payload.size() > 125) {
                    break;
                }
                endpoint += bytes({(f->fin ? 0x80 : 0) | f->opcode, static_cast<int>(f->payload.size())}) + f->payload;
                closed = f->opcode == 8;
            }
            c.send_raw(ws_frame(8, close_payload(1000)));
            leave(c);
        }
        EXPECT_TRUE(closed) << "no close frame after " << ::testing::PrintToString(endpoint);

        Pair p;
        ASSERT_TRUE(p.send(input));
        const FrameReader::Result r = p.read();
        EXPECT_TRUE(r.kind == Kind::refused || r.kind == Kind::peer_closed) << static_cast<int>(r.kind);
        EXPECT_EQ(p.output(), endpoint);
    }
}

TEST(WebsocketFrames, ServerFramesUseTheFewestLengthBytes)
{
    struct Case {
        size_t length;
        std::string header;  // of a text frame
    };
    for (const Case& c :
         {Case{0, bytes({0x81, 0})}, Case{125, bytes({0x81, 125})}, Case{126, bytes({0x81, 126, 0, 126})},
          Case{65535, bytes({0x81, 126, 0xff, 0xff})}, Case{65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})}}) {
        SCOPED_TRACE(c.length);
        const std::string payload(c.length, 'p');
        EXPECT_EQ(kv::web::server_frame(payload, true), c.header + payload);
        std::string binary = c.header;
        binary[0] = static_cast<char>(0x82);
        EXPECT_EQ(kv::web::server_frame(payload, false), binary + payload);
    }
    std::string out = "before";
    kv::web::append_server_frame(out, "abc", true);
    EXPECT_EQ(out, "before" + bytes({0x81, 3}) + "abc");

    EXPECT_EQ(kv::web::close_frame(1000), bytes({0x88, 2, 0x03, 0xe8}));
    EXPECT_EQ(kv::web::close_frame(1001), bytes({0x88, 2, 0x03, 0xe9}));
    EXPECT_EQ(kv::web::pong_frame(""), bytes({0x8a, 0}));
    EXPECT_EQ(kv::web::pong_frame("abc"), bytes({0x8a, 3}) + "abc");
    // A control frame never passes 125 bytes.
    EXPECT_EQ(kv::web::pong_frame(std::string(200, 'x')), bytes({0x8a, 125}) + std::string(125, 'x'));
}

TEST(WebsocketFrames, Utf8IsCheckedStrictly)
{
    const std::string ascii16 = "0123456789abcdef";
    for (const std::string& valid : {std::string(), ascii16, std::string("caf\xc3\xa9"), std::string("\xe2\x82\xac"),
                                     std::string("\xf0\x9f\x98\x80"), std::string("\xf4\x8f\xbf\xbf"),
                                     std::string("\xed\x9f\xbf"), ascii16 + "\xc3\xa9" + ascii16}) {
        EXPECT_TRUE(kv::web::is_utf8(valid)) << valid;
    }
    for (const std::string& invalid :
         {std::string("\xc0\xaf"), std::string("\xc1\xbf"), std::string("\xe0\x80\x80"), std::string("\xed\xa0\x80"),
          std::string("\xf0\x80\x80\x80"), std::string("\xf4\x90\x80\x80"), std::string("\xf5\x80\x80\x80"),
          std::string("\xff"), std::string("\x80"), std::string("\xc3"), std::string("\xe2\x82"),
          std::string("\xc3\x28"), ascii16 + "\xc3", "01234567\xe2\x82\x28" + ascii16}) {
        EXPECT_FALSE(kv::web::is_utf8(invalid)) << ::testing::PrintToString(invalid);
    }
}

// --- Reading -------------------------------------------------------------------

TEST(FrameReader, ReadsOneTextMessageAFrameAndSeveralFromOneWrite)
{
    Pair p;
    ASSERT_TRUE(p.send(ws_frame(1, "GET hello") + ws_frame(1, "POST size\n{}") + ws_frame(1, "")));
    FrameReader::Result r = p.read();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(p.message(r), "GET hello");
    EXPECT_EQ(p.buffer[r.length], '\0');
    r = p.read();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(p.message(r), "POST size\n{}");
    // An empty message is a message (the session decides what it means).
    r = p.read();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(p.output(), "");
}

TEST(FrameReader, PutsFragmentsTogetherAndAnswersPingsBetweenThem)
{
    Pair p;
    ASSERT_TRUE(p.send(ws_frame(1, "GET ", false) + ws_frame(9, "p") + ws_frame(0, "", false) +
                       ws_frame(0, "hel", false) + ws_frame(10, "ignored") + ws_frame(9, "") + ws_frame(0, "lo", true) +
                       ws_frame(9, std::string(125, 'q'))));
    const FrameReader::Result r = p.read();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(p.message(r), "GET hello");
    EXPECT_EQ(p.output(), bytes({0x8a, 1}) + "p" + bytes({0x8a, 0}));
    // The ping after the message waits for the next read.
    ASSERT_TRUE(p.send(ws_frame(1, "next")));
    ASSERT_EQ(p.read().kind, Kind::message);
    EXPECT_EQ(p.output(), bytes({0x8a, 1}) + "p" + bytes({0x8a, 0}) + bytes({0x8a, 125}) + std::string(125, 'q'));
}

TEST(FrameReader, AMessageOfExactlyTheLimitIsServedInOneFrameOrInFragments)
{
    Pair p;
    const std::string whole(2048, 'x');
    ASSERT_TRUE(p.send(ws_frame(1, whole)));
    FrameReader::Result r = p.read();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(p.message(r), whole);
    ASSERT_TRUE(p.send(ws_frame(1, whole.substr(0, 1000), false) + ws_frame(0, whole.substr(1000))));
    r = p.read();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(p.message(r), whole);
}

TEST(FrameReader, LongMessagesWithEveryLengthFormAreUnmaskedWhole)
{
    // Lengths that take 7, 16 and 64 bits, with bytes that are not the same
    // at every offset, so that a mask applied at the wrong phase shows.
    Pair p(70000);
    for (const size_t length : {125u, 126u, 65535u, 65536u}) {
        SCOPED_TRACE(length);
        std::string payload(length, ' ');
        for (size_t i = 0; i < length; i++) {
            payload[i] = static_cast<char>('a' + (i * 7) % 26);
        }
        std::thread sender([&] { p.send(ws_frame(1, payload)); });
        p.buffer.resize(70000);
        const FrameReader::Result r = p.read();
        sender.join();
        ASSERT_EQ(r.kind, Kind::message);
        EXPECT_EQ(p.message(r), payload);
    }
}

TEST(FrameReader, AMessageThatArrivesByteByByteIsReadWhole)
{
    Pair p;
    // Multi-byte characters split across fragments and across reads, a
    // 16-bit length, and a ping in the middle.
    const std::string text =
        "POST say\n{\"text\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 " + std::string(200, 'z') + "\"}";
    const std::string frames = ws_frame(1, text.substr(0, 20), false) + ws_frame(9, "ping") +
                               ws_frame(0, text.substr(20, 2), false) + ws_frame(0, text.substr(22));
    std::atomic<bool> stalled{false};
    std::thread sender([&] {
        for (const char c : frames) {
            if (!p.send(std::string(1, c))) {
                return;
            }
            // Each byte is taken before the next goes, so that every recv()
            // of the reader gets one byte.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            int unread = 1;
            while (::ioctl(p.server.get(), FIONREAD, &unread) == 0 && unread > 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    stalled = true;
                    return;
                }
                std::this_thread::yield();
            }
        }
    });
    const FrameReader::Result r = p.read();
    sender.join();
    ASSERT_FALSE(stalled);
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(p.message(r), text);
    EXPECT_EQ(p.output(), kv::web::pong_frame("ping"));
}

TEST(FrameReader, ASmallerBufferGetsTheMessagesStartAndItsLength)
{
    Pair p;
    ASSERT_TRUE(p.send(ws_frame(1, "GET nothing") + ws_frame(1, "GET hello") + ws_frame(1, "GET")));
    // No room at all: the message is taken and only its length told.
    FrameReader::Result skipped = p.reader->read(nullptr, 0);
    ASSERT_EQ(skipped.kind, Kind::message);
    EXPECT_EQ(skipped.length, 11u);
    char small[4];
    FrameReader::Result r = p.reader->read(small, sizeof small);
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(r.length, 9u);
    EXPECT_EQ(std::string(small, 4), "GET ");
    r = p.reader->read(small, sizeof small);
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_STREQ(small, "GET");
}

TEST(FrameReader, TimesOutUnderAReceiveTimeoutAndGoesOnWhereItStopped)
{
    Pair p;
    kvtest::set_receive_timeout(p.server.get(), 50ms);
    const std::string frame = ws_frame(1, "GET hello");
    EXPECT_EQ(p.read().kind, Kind::timed_out);
    ASSERT_TRUE(p.send(frame.substr(0, 1)));
    EXPECT_EQ(p.read().kind, Kind::timed_out);
    ASSERT_TRUE(p.send(frame.substr(1, 6)));
    EXPECT_EQ(p.read().kind, Kind::timed_out);
    ASSERT_TRUE(p.send(frame.substr(7)));
    const FrameReader::Result r = p.read();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(p.message(r), "GET hello");
}

TEST(FrameReader, TheEndOfTheStreamIsThePeerClosingEvenInTheMiddleOfAFrame)
{
    for (const std::string& before :
         {std::string(), ws_frame(1, "GET hello").substr(0, 5), ws_frame(1, "GET ", false)}) {
        SCOPED_TRACE(before.size());
        Pair p;
        ASSERT_TRUE(p.send(before));
        ::shutdown(p.client.get(), SHUT_WR);
        FrameReader::Result r = p.read();
        EXPECT_EQ(r.kind, Kind::peer_closed);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(p.read().kind, Kind::peer_closed);
        EXPECT_TRUE(p.reader->await_close(1000));
        EXPECT_EQ(p.output(), "");
        EXPECT_FALSE(p.reader->close_sent());
    }
}

TEST(FrameReader, ARecvErrorFailsTheRead)
{
    // A listening socket is no connection: recv() fails with an error that
    // is no timeout.
    Fd listening = kvtest::listen_tcp(0);
    FrameReader reader(listening.get(), [](std::string_view) { return true; });
    char buffer[16];
    EXPECT_EQ(reader.read(buffer, sizeof buffer).kind, Kind::failed);
    EXPECT_FALSE(reader.await_close(10));
}

TEST(FrameReader, APongThatCannotBeWrittenFailsTheRead)
{
    Pair p;
    p.writer_works = false;
    ASSERT_TRUE(p.send(ws_frame(9, "p") + ws_frame(1, "GET hello")));
    EXPECT_EQ(p.read().kind, Kind::failed);
    EXPECT_EQ(p.read().kind, Kind::peer_closed);
}

// --- Closing ---------------------------------------------------------------------

TEST(FrameReader, AValidCloseCodeIsEchoedAloneAndEndsTheReading)
{
    struct Case {
        std::string payload;
        int echoed;
    };
    std::vector<Case> cases = {
        {"", 1000}, {close_payload(1000, "bye"), 1000}, {close_payload(4999, "caf\xc3\xa9"), 4999}};
    for (const int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4000, 4999}) {
        cases.push_back({close_payload(code), code});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.echoed);
        kvtest::FdCapture errors(2);
        Pair p;
        ASSERT_TRUE(p.send(ws_frame(1, "GET ", false) + ws_frame(8, c.payload) + ws_frame(9, "late")));
        const FrameReader::Result r = p.read();
        EXPECT_EQ(r.kind, Kind::peer_closed);
        EXPECT_EQ(r.code, c.echoed);
        EXPECT_EQ(p.output(), kv::web::close_frame(static_cast<uint16_t>(c.echoed)));
        EXPECT_TRUE(p.reader->close_sent());
        EXPECT_EQ(p.read().kind, Kind::peer_closed);
        EXPECT_TRUE(p.reader->await_close(0));
        EXPECT_EQ(p.output(), kv::web::close_frame(static_cast<uint16_t>(c.echoed)));
        EXPECT_EQ(errors.finish(), "");
    }
}

struct Refusal {
    const char* label;
    std::string bytes;  // what the client sends
    int code;
    std::string report;
};

void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.label;
}

const std::string binary_report = "Message WebSocket binaire refusé, connexion fermée (1003)";
const std::string size_report = "Message WebSocket de plus de 2048 octets refusé, connexion fermée (1009)";
const std::string utf8_report = "Message WebSocket en UTF-8 invalide refusé, connexion fermée (1007)";
const std::string frame_report = "Trame WebSocket invalide, connexion fermée (1002)";

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

// Each refusal writes exactly one close frame, reports once, and reads no
// message; a valid message sent before the fault is still served.
TEST_P(RefusalTest, WritesItsCloseFrameAndItsReport)
{
    const Refusal& c = GetParam();
    kv::detail::restart_report_limits();
    kvtest::FdCapture errors(2);
    Pair p;
    ASSERT_TRUE(p.send(ws_frame(1, "GET first") + c.bytes));
    FrameReader::Result r = p.read();
    ASSERT_EQ(r.kind, Kind::message);
    EXPECT_EQ(p.message(r), "GET first");
    r = p.read();
    EXPECT_EQ(r.kind, Kind::refused);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(p.output(), kv::web::close_frame(static_cast<uint16_t>(c.code)));
    EXPECT_TRUE(p.reader->close_sent());
    EXPECT_EQ(p.read().kind, Kind::peer_closed);
    const std::string reports = errors.finish();
    EXPECT_EQ(session_reports(reports), std::vector<std::string>{c.report}) << reports;
    EXPECT_EQ(kvtest::split_reports(reports, "web_session.cpp").strays, std::vector<std::string>{}) << reports;
}

const std::string no_mask_bit = bytes({0x81, 0x05}) + "hello";

INSTANTIATE_TEST_SUITE_P(
    FrameReader, RefusalTest,
    ::testing::Values(
        Refusal{"binary", ws_frame(2, "GET hello"), 1003, binary_report},
        Refusal{"binary_in_fragments", ws_frame(2, "GET ", false) + ws_frame(0, "hello"), 1003, binary_report},
        Refusal{"binary_not_utf8", ws_frame(2, "\xff\xfe"), 1003, binary_report},
        Refusal{"oversize", ws_frame(1, std::string(2049, 'a')), 1009, size_report},
        // Told by the header alone: the payload is never sent.
        Refusal{"oversize_header", ws_frame(1, std::string(3000, 'a')).substr(0, 8), 1009, size_report},
        Refusal{"oversize_64_bits", raw_frame(0x81, 127, bytes({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), ""),
                1009, size_report},
        Refusal{"oversize_in_fragments",
                ws_frame(1, "GET " + std::string(1500, 'a'), false) + ws_frame(0, std::string(600, 'a')), 1009,
                size_report},
        Refusal{"oversize_binary", ws_frame(2, std::string(2049, 'a')), 1009, size_report},
        Refusal{"bad_utf8", ws_frame(1, "GET h\xc3\x28llo"), 1007, utf8_report},
        Refusal{"overlong_utf8", ws_frame(1, "GET \xc0\xaf"), 1007, utf8_report},
        Refusal{"surrogate", ws_frame(1, "\xed\xa0\x80"), 1007, utf8_report},
        Refusal{"utf8_cut_short_at_the_end", ws_frame(1, "GET caf\xc3"), 1007, utf8_report},
        Refusal{"utf8_cut_short_at_the_end_of_fragments", ws_frame(1, "GET ", false) + ws_frame(0, "caf\xe2\x82"), 1007,
                utf8_report},
        Refusal{"bad_utf8_across_fragments", ws_frame(1, "GET caf\xc3", false) + ws_frame(0, "\x28"), 1007,
                utf8_report},
        // Seen in the first fragment, before the rest comes.
        Refusal{"bad_utf8_in_a_first_fragment", ws_frame(1, "\xff", false), 1007, utf8_report},
        Refusal{"unmasked", ws_frame(1, "GET hello", true, false), 1002, frame_report},
        Refusal{"unmasked_header_only", no_mask_bit.substr(0, 2), 1002, frame_report},
        Refusal{"unmasked_ping", ws_frame(9, "p", true, false), 1002, frame_report},
        Refusal{"rsv1", first_byte(ws_frame(1, "GET hello"), 0xc1), 1002, frame_report},
        Refusal{"rsv2", first_byte(ws_frame(1, "GET hello"), 0xa1), 1002, frame_report},
        Refusal{"rsv3", first_byte(ws_frame(1, "GET hello"), 0x91), 1002, frame_report},
        Refusal{"rsv_on_a_continuation", ws_frame(1, "GET ", false) + first_byte(ws_frame(0, "hello"), 0xc0), 1002,
                frame_report},
        Refusal{"rsv_on_a_ping", first_byte(ws_frame(9, "p"), 0xc9), 1002, frame_report},
        Refusal{"opcode_3", ws_frame(3, "x"), 1002, frame_report},
        Refusal{"opcode_7", ws_frame(7, "x"), 1002, frame_report},
        Refusal{"opcode_11", ws_frame(11, "x"), 1002, frame_report},
        Refusal{"opcode_15", ws_frame(15, ""), 1002, frame_report},
        Refusal{"fragmented_ping", ws_frame(9, "p", false), 1002, frame_report},
        Refusal{"fragmented_close", ws_frame(8, close_payload(1000), false), 1002, frame_report},
        Refusal{"ping_of_126_bytes", ws_frame(9, std::string(126, 'p')), 1002, frame_report},
        Refusal{"continuation_without_a_start", ws_frame(0, "hello"), 1002, frame_report},
        Refusal{"text_where_a_continuation_is_due", ws_frame(1, "GET ", false) + ws_frame(1, "hello"), 1002,
                frame_report},
        Refusal{"binary_where_a_continuation_is_due", ws_frame(1, "GET ", false) + ws_frame(2, "hello"), 1002,
                frame_report},
        Refusal{"length_126_not_in_fewest_bytes", raw_frame(0x81, 126, bytes({0, 5}), "hello"), 1002, frame_report},
        Refusal{"length_127_not_in_fewest_bytes", raw_frame(0x81, 127, bytes({0, 0, 0, 0, 0, 0, 0, 5}), "hello"), 1002,
                frame_report},
        Refusal{"close_of_one_byte", ws_frame(8, "\x03"), 1002, frame_report},
        Refusal{"close_reason_not_utf8", ws_frame(8, close_payload(1000, "\xff")), 1002, frame_report},
        Refusal{"close_0", ws_frame(8, close_payload(0)), 1002, frame_report},
        Refusal{"close_999", ws_frame(8, close_payload(999)), 1002, frame_report},
        Refusal{"close_1004", ws_frame(8, close_payload(1004)), 1002, frame_report},
        Refusal{"close_1005", ws_frame(8, close_payload(1005)), 1002, frame_report},
        Refusal{"close_1006", ws_frame(8, close_payload(1006)), 1002, frame_report},
        Refusal{"close_1015", ws_frame(8, close_payload(1015)), 1002, frame_report},
        Refusal{"close_1016", ws_frame(8, close_payload(1016)), 1002, frame_report},
        Refusal{"close_2999", ws_frame(8, close_payload(2999)), 1002, frame_report},
        Refusal{"close_5000", ws_frame(8, close_payload(5000, "bye")), 1002, frame_report},
        Refusal{"close_65535", ws_frame(8, close_payload(65535)), 1002, frame_report}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

TEST(FrameReader, AfterARefusalTheClosingHandshakeWaitsForThePeersCloseOnly)
{
    kvtest::FdCapture errors(2);
    Pair p;
    ASSERT_TRUE(p.send(ws_frame(2, "binary")));
    ASSERT_EQ(p.read().kind, Kind::refused);
    // What comes before the client's close is skipped: messages of any
    // size, bad UTF-8, pings (not answered any more), pongs.
    ASSERT_TRUE(p.send(ws_frame(1, std::string(5000, 'a')) + ws_frame(1, "\xff") + ws_frame(9, "p") +
                       ws_frame(10, "q") + ws_frame(1, "GET ", false) + ws_frame(8, close_payload(1003)) +
                       ws_frame(0, "hello")));
    EXPECT_TRUE(p.reader->await_close(5000));
    EXPECT_EQ(p.output(), kv::web::close_frame(1003));
    EXPECT_EQ(session_reports(errors.finish()), std::vector<std::string>{binary_report});
}

TEST(FrameReader, AfterAFrameThatCannotBeFramedTheClosingHandshakeWaitsForTheEnd)
{
    kvtest::FdCapture errors(2);
    Pair p;
    ASSERT_TRUE(p.send(ws_frame(1, "GET hello", true, false)));
    ASSERT_EQ(p.read().kind, Kind::refused);
    std::thread peer([&] {
        p.send(ws_frame(8, close_payload(1002)) + "anything");
        ::shutdown(p.client.get(), SHUT_WR);
    });
    EXPECT_TRUE(p.reader->await_close(5000));
    peer.join();
    EXPECT_EQ(p.output(), kv::web::close_frame(1002));
    errors.finish();
}

TEST(FrameReader, TheClosingHandshakeIsBoundedInTime)
{
    kvtest::FdCapture errors(2);
    Pair p;
    ASSERT_TRUE(p.send(ws_frame(2, "binary") + ws_frame(1, "GET ", false)));
    ASSERT_EQ(p.read().kind, Kind::refused);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.reader->await_close(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    errors.finish();
}

// The server going away: its close frame is written from another thread
// while the client thread waits in read; the peer's answer then ends the
// read with nothing echoed, and a ping that came between is not answered.
TEST(FrameReader, ACloseFrameFromAnotherThreadIsTheOnlyOne)
{
    Pair p;
    std::atomic<bool> reading{false};
    FrameReader::Result r{Kind::failed};
    std::thread client_thread([&] {
        reading = true;
        r = p.read();
    });
    ASSERT_TRUE(kvtest::eventually([&] { return reading.load(); }));
    EXPECT_TRUE(p.reader->send_close(1001));
    EXPECT_FALSE(p.reader->send_close(1000));
    ASSERT_TRUE(p.send(ws_frame(9, "p") + ws_frame(8, close_payload(1001))));
    client_thread.join();
    EXPECT_EQ(r.kind, Kind::peer_closed);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(p.output(), kv::web::close_frame(1001));
    EXPECT_TRUE(p.reader->await_close(0));
}

}  // namespace

#endif

// The client library: JSON reading, addresses, the connection pair against a
// raw listening socket (to control every byte) and against the real server
// over loopback, and discovery.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/reply.hpp"

namespace kv = kestrelvaunty;
namespace remote = kestrelvaunty::remote;
using namespace std::chrono_literals;
using kvtest::Fd;
using remote::ErrorKind;

namespace {

// The fake-server test sends this text plus a newline and the real-server test compares it with
// what the running server sends, so spacing and key order matter. It has no line end because the
// client hands back replies without one.
const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}";

// Bounds a call made on another thread, so that a fault cannot hang the suite.
template <typename T>
T bounded(std::future<T>& pending)
{
    EXPECT_EQ(pending.wait_for(10s), std::future_status::ready);
    // get() empties the future, so each future can be passed here once. An exception thrown by the
    // call on the other thread comes out here too.
    return pending.get();
}

}  // namespace

// --- JSON ---------------------------------------------------------------------

struct ObjectCase {
    const char* text;
    bool parses;
};

class JsonObjectParse : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(JsonObjectParse, AcceptsObjectsThatTheLibraryParserAccepts)
{
    // Only success or failure is compared. The text is streamed so that a failing case shows which
    // input it was.
    EXPECT_EQ(remote::JsonObject::parse(GetParam().text).has_value(), GetParam().parses) << GetParam().text;
}

// The accepted texts show that white space around the object is ignored. In the case ending in
// open} the brace belongs to a string that never ends, so counting braces without tracking quotes
// would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(Texts, JsonObjectParse,
                         ::testing::Values(ObjectCase{"{}", true}, ObjectCase{"  {\"a\": 1}\n", true},
                                           ObjectCase{"{\"a\": \"x\", \"b\": [1, 2], \"c\": {\"d\": true}}", true},
                                           // json_parse alone would take these as empty objects.
                                           ObjectCase{"hello", false}, ObjectCase{"", false},
                                           ObjectCase{"[1, 2]", false}, ObjectCase{"{\"a\": 1", false},
                                           ObjectCase{"{\"a\": \"open}", false}, ObjectCase{"{\"a\" 1}", false},
                                           ObjectCase{"{\"a\": nope}", false}));

// Each typed lookup gives an optional: a key that exists with another type yields nullopt, with no
// conversion. The key "xp" stands before "x" on purpose, so that a lookup by prefix would return 9
// where -3 is expected.
TEST(JsonObject, LooksUpWholeKeysAndChecksTypes)
{
    const auto o = remote::JsonObject::parse(
        "{\"xp\": 9, \"x\": -3, \"name\": \"alice\", \"big\": 99999999999, \"half\": 1.5, \"ok\": true, "
        "\"rows\": [\"#.\", \"..\"], \"inner\": {\"k\": 2}}");
    ASSERT_TRUE(o);
    // Eight top-level keys; the "k" inside "inner" is not counted.
    EXPECT_EQ(o->size(), 8u);
    EXPECT_EQ(o->integer("x"), -3);  // json_parse's own lookup of "x" finds "xp" first
    // 99999999999 is above 2147483647, so this fails if the value passes through a 32-bit int on
    // the way.
    EXPECT_EQ(o->integer("big"), 99999999999LL);
    // A fraction is not truncated to 1: integer() refuses it, while number() on the next line
    // reads it.
    EXPECT_EQ(o->integer("half"), std::nullopt);
    EXPECT_EQ(o->number("half"), 1.5);
    EXPECT_EQ(o->string("name"), "alice");
    EXPECT_EQ(o->string("x"), std::nullopt);
    EXPECT_EQ(o->integer("name"), std::nullopt);
    EXPECT_EQ(o->boolean("ok"), true);
    EXPECT_EQ(o->raw("x"), "-3");
    // "nam" is a prefix of the existing key "name", so this checks the missing-key side of
    // whole-key matching.
    EXPECT_FALSE(o->contains("nam"));
    EXPECT_EQ(o->type("rows"), kv::JSON_ARRAY);
    // Elements come back as raw JSON text, so strings keep their quotes; json_string_element takes
    // them off.
    EXPECT_EQ(o->array("rows"), (std::vector<std::string>{"\"#.\"", "\"..\""}));
    const auto inner = o->object("inner");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->integer("k"), 2);
    // Keys keep the order of the text, where "xp" comes first.
    EXPECT_EQ(o->keys().front(), "xp");
}

struct ArrayCase {
    const char* text;
    // nullopt means the text is not a well-formed array, while an empty vector means a valid array
    // with no elements. The two must stay distinct.
    std::optional<std::vector<std::string>> elements;
};

class JsonArrayElements : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(JsonArrayElements, SplitsTopLevelElements)
{
    EXPECT_EQ(remote::json_array_elements(GetParam().text), GetParam().elements) << GetParam().text;
}

// Commas and brackets count only outside strings and nested values: [{"a": 1, "b": 2}, {"c": [3,
// 4]}] gives two elements, not four, and the "]" inside quotes does not close the array. An empty
// slot, as in [1,, 2], makes the whole text invalid instead of giving an empty element.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonArrayElements,
    ::testing::Values(ArrayCase{"[]", std::vector<std::string>{}}, ArrayCase{" [ ] ", std::vector<std::string>{}},
                      ArrayCase{"[1, 2]", std::vector<std::string>{"1", "2"}},
                      ArrayCase{"[{\"a\": 1, \"b\": 2}, {\"c\": [3, 4]}]",
                                std::vector<std::string>{"{\"a\": 1, \"b\": 2}", "{\"c\": [3, 4]}"}},
                      ArrayCase{"[\"a, b\", \"]\"]", std::vector<std::string>{"\"a, b\"", "\"]\""}},
                      ArrayCase{"[1,, 2]", std::nullopt}, ArrayCase{"[1, 2", std::nullopt},
                      ArrayCase{"[{]", std::nullopt}, ArrayCase{"[\"open]", std::nullopt},
                      ArrayCase{"{}", std::nullopt}));

// Outer white space is dropped, and an empty string is a valid result, different from nullopt. In
// "a"b" the second quote ends the string, so the leftover b" makes the element invalid.
TEST(JsonStringElement, UnquotesOneStringOnly)
{
    EXPECT_EQ(remote::json_string_element(" \"#..#\" "), "#..#");
    EXPECT_EQ(remote::json_string_element("\"\""), "");
    EXPECT_EQ(remote::json_string_element("12"), std::nullopt);
    EXPECT_EQ(remote::json_string_element("\"a\"b\""), std::nullopt);
}

// --- Addresses ----------------------------------------------------------------

struct EndpointCase {
    const char* text;
    std::optional<remote::Endpoint> endpoint;
};

class ParseEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ParseEndpoint, HostAndPort)
{
    EXPECT_EQ(remote::parse_endpoint(GetParam().text), GetParam().endpoint) << GetParam().text;
}

// Ports 1 and 65535 are the accepted limits, and 0 and 65536 lie just outside. Parsing accepts
// 65535 although Connection::open refuses it, because opening also needs the port after it. In
// h:80x the digits must reach the end of the text, so a valid prefix is not enough.
INSTANTIATE_TEST_SUITE_P(Texts, ParseEndpoint,
                         ::testing::Values(EndpointCase{"127.0.0.1:18642", remote::Endpoint{"127.0.0.1", 18642}},
                                           EndpointCase{"localhost:1", remote::Endpoint{"localhost", 1}},
                                           EndpointCase{"h:65535", remote::Endpoint{"h", 65535}},
                                           EndpointCase{"127.0.0.1", std::nullopt}, EndpointCase{":80", std::nullopt},
                                           EndpointCase{"h:0", std::nullopt}, EndpointCase{"h:65536", std::nullopt},
                                           EndpointCase{"h:80x", std::nullopt}, EndpointCase{"h:-1", std::nullopt},
                                           EndpointCase{"h:", std::nullopt}));

// --- Against a raw listening socket ---------------------------------------------

namespace {

// Polls before accepting, so a client that never connects costs the time-out instead of blocking
// in accept. A time-out and a poll error both give an empty Fd.
Fd accept_within(const Fd& listener, std::chrono::milliseconds timeout = 2000ms)
{
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return Fd();
    }
    return Fd(::accept(listener.get(), nullptr, nullptr));
}

// Two listening sockets on a free pair of ports P, P + 1.
struct ListeningPair {
    int port = 0;
    Fd request;
    Fd notification;
};

ListeningPair listen_on_pair()
{
    ListeningPair pair;
    for (int attempt = 0; attempt < 20 && !pair.notification; attempt++) {
        pair.port = kvtest::free_tcp_port_pair();
        pair.request = kvtest::listen_tcp(pair.port);
        if (pair.request) {
            pair.notification = kvtest::listen_tcp(pair.port + 1);
        }
    }
    return pair;
}

// A stand-in for the game server whose every byte the test writes itself.
class FakeServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ListeningPair listening = listen_on_pair();
        ASSERT_TRUE(listening.notification);
        port = listening.port;
        request_listener = std::move(listening.request);
        notification_listener = std::move(listening.notification);
        auto opened = remote::Connection::open({"127.0.0.1", port}, 2s);
        ASSERT_TRUE(opened) << opened.error().message;
        connection.emplace(std::move(opened).value());
        // The client has connected to both ports; accepting them in this
        // order is what the server does.
        request = accept_within(request_listener);
        notification = accept_within(notification_listener);
        ASSERT_TRUE(request);
        ASSERT_TRUE(notification);
        // The token lines, as the server consumes them before it serves.
        token = read_token_lines(request, notification);
        ASSERT_EQ(token.size(), 32u);
    }

    // Both connections' token lines: the request connection's fills one
    // read of the server (2048 bytes, spaces before its line end), the
    // notification connection's is the line alone; the same 32 hex digits.
    static std::string read_token_lines(const Fd& request, const Fd& notification)
    {
        const std::string on_request = kvtest::read_exactly(request.get(), 2048);
        const std::string on_notification = kvtest::read_line(notification.get());
        const std::regex request_line("PAIR ([0-9a-f]{32}) +\n");
        const std::regex notification_line("PAIR ([0-9a-f]{32})\n");
        std::smatch r;
        std::smatch n;
        if (!std::regex_match(on_request, r, request_line) ||
            !std::regex_match(on_notification, n, notification_line) || r[1] != n[1]) {
            ADD_FAILURE() << "token lines: '" << on_request.substr(0, 40) << "...' and '" << on_notification << "'";
            return "";
        }
        return r[1];
    }

    // Runs a request on another thread while the test plays the server.
    std::future<remote::Result<std::string>> get_async(std::string name, std::chrono::milliseconds timeout = 2000ms)
    {
        // The name is captured by value because the caller's string may be gone when the thread
        // runs. The fixture is captured by pointer, so the call must end before the fixture is
        // destroyed; a future made by std::async waits for that in its destructor.
        return std::async(std::launch::async, [this, name, timeout] { return connection->get(name, timeout); });
    }

    int port = 0;
    std::string token;
    Fd request_listener;
    Fd notification_listener;
    std::optional<remote::Connection> connection;
    Fd request;
    Fd notification;
};

}  // namespace

struct WireCase {
    const char* label;
    std::function<remote::Result<std::string>(remote::Connection&)> call;
    std::string bytes;
};

// GoogleTest finds this overload to print a parameter. Without it a failure would show the raw
// bytes of the struct.
void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.label;
}

class RequestBytes : public FakeServerTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(RequestBytes, OneWriteAndAResponseThatComesInPieces)
{
    // The call blocks until a response line arrives, and the same test has to send that line, so
    // the call runs on its own thread.
    auto pending = std::async(std::launch::async, [this] { return GetParam().call(*connection); });
    // The whole request in the first read: the server reads one request per read.
    EXPECT_EQ(kvtest::read_once(request.get()), GetParam().bytes);
    // The first piece has no line end, so the client must hold it and read on. A client that took
    // one read for one answer would return half an object.
    ASSERT_TRUE(kvtest::send_all(request.get(), "{\"etat\""));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(kvtest::send_all(request.get(), ": \"ok\"}\n"));
    const auto answer = bounded(pending);
    ASSERT_TRUE(answer) << answer.error().message;
    // The newline that ends the response is removed from the result.
    EXPECT_EQ(*answer, "{\"etat\": \"ok\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestBytes,
    ::testing::Values(
        WireCase{"get", [](remote::Connection& c) { return c.get("status"); }, "GET status"},
        WireCase{"get_with_space", [](remote::Connection& c) { return c.get("a b"); }, "GET a b"},
        WireCase{"post", [](remote::Connection& c) { return c.post("move", "{\"x\": 1}"); }, "POST move\n{\"x\": 1}"},
        WireCase{"post_empty_object", [](remote::Connection& c) { return c.post("reset", "{}"); }, "POST reset\n{}"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FakeServerTest, EveryConnectionHasATokenOfItsOwn)
{
    std::set<std::string> tokens{token};
    for (int i = 0; i < 20; i++) {
        auto opened = remote::Connection::open({"127.0.0.1", port}, 2s);
        ASSERT_TRUE(opened) << opened.error().message;
        Fd r = accept_within(request_listener);
        Fd n = accept_within(notification_listener);
        tokens.insert(read_token_lines(r, n));
    }
    EXPECT_EQ(tokens.size(), 21u);
}

// A server from before tokens: the token line is one request of its own,
// answered with the error reply, before or after the client's first
// request has left; the client takes the answer that follows.
TEST(OlderServer, ItsAnswerToTheTokenLineIsReadAndIgnored)
{
    for (const bool answer_first : {true, false}) {
        SCOPED_TRACE(answer_first ? "answered before the first request" : "answered after it");
        const ListeningPair listening = listen_on_pair();
        ASSERT_TRUE(listening.notification);
        auto opened = remote::Connection::open({"127.0.0.1", listening.port}, 2s);
        ASSERT_TRUE(opened) << opened.error().message;
        remote::Connection connection = std::move(opened).value();
        Fd request = accept_within(listening.request);
        Fd notification = accept_within(listening.notification);
        // It reads 2048 bytes at most at a time: the token line, alone.
        const std::optional<std::string> first = kvtest::read_once(request.get());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), 2048u);
        if (answer_first) {
            ASSERT_TRUE(kvtest::send_all(request.get(), error_reply + "\n"));
            std::this_thread::sleep_for(50ms);  // lets the answer arrive first: the case under test
        }
        auto pending = std::async(std::launch::async, [&connection] { return connection.get("status"); });
        EXPECT_EQ(kvtest::read_once(request.get()), "GET status");
        const std::string answers = (answer_first ? "" : error_reply + "\n") + "{\"etat\": \"ok\"}\n";
        ASSERT_TRUE(kvtest::send_all(request.get(), answers));
        const auto answer = bounded(pending);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, "{\"etat\": \"ok\"}");
        // The next request is answered in step.
        auto next = std::async(std::launch::async, [&connection] { return connection.get("again"); });
        EXPECT_EQ(kvtest::read_once(request.get()), "GET again");
        ASSERT_TRUE(kvtest::send_all(request.get(), "{\"n\": 2}\n"));
        const auto second = bounded(next);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(*second, "{\"n\": 2}");
    }
}

TEST_F(FakeServerTest, ErrorObjectIsAnErrorReply)
{
    auto pending = get_async("nope");
    EXPECT_EQ(kvtest::read_once(request.get()), "GET nope");
    ASSERT_TRUE(kvtest::send_all(request.get(), error_reply + "\n"));
    const auto answer = bounded(pending);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::error_reply);
    EXPECT_EQ(answer.error().status, "400");
    EXPECT_EQ(answer.error().reply, error_reply);
    // The message joins the two fields of the reply, "400" and "Bad Request", with a space; status
    // keeps the code as text.
    EXPECT_NE(answer.error().message.find("400 Bad Request"), std::string::npos);
}

TEST_F(FakeServerTest, SilenceIsATimeOutAndALateResponseIsDropped)
{
    // The short time-out makes the call give up while the connection stays open, which is the
    // state the second half of the test needs.
    auto first = get_async("slow", 100ms);
    EXPECT_EQ(kvtest::read_once(request.get()), "GET slow");
    const auto timed_out = bounded(first);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, ErrorKind::timeout);

    // The answer to the first request arrives after its time-out, with a
    // second line of its own; neither may pass for the next answer.
    ASSERT_TRUE(kvtest::send_all(request.get(), "{\"late\": 1}\n{\"later\": 2}\n"));
    // Gives both stale lines time to reach the client's socket before the next request. The client
    // must then discard what is already waiting, or it would return {"late": 1} as the answer to
    // "status".
    std::this_thread::sleep_for(50ms);
    auto second = get_async("status");
    EXPECT_EQ(kvtest::read_once(request.get()), "GET status");
    ASSERT_TRUE(kvtest::send_all(request.get(), "{\"fresh\": 3}\n"));
    const auto answer = bounded(second);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "{\"fresh\": 3}");
}

TEST_F(FakeServerTest, ServerClosingIsPeerClosedAndStaysSo)
{
    auto pending = get_async("status");
    EXPECT_EQ(kvtest::read_once(request.get()), "GET status");
    // Closing the server end after the request has been read makes the client's pending read meet
    // the end of the stream instead of its time-out.
    request.reset();
    const auto answer = bounded(pending);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::peer_closed);
    // Known closed: refused at once, nothing is written.
    const auto again = connection->get("status", 100ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::peer_closed);
}

TEST_F(FakeServerTest, ResponseWithoutLineEndIsBounded)
{
    auto pending = get_async("flood", 5000ms);
    EXPECT_EQ(kvtest::read_once(request.get()), "GET flood");
    // Sent from a thread because this much data may not fit in the socket buffers, and the send
    // then blocks until the client reads or the connection goes away. No newline is included, so
    // the client never sees a complete message.
    std::thread writer([this] { kvtest::send_all(request.get(), std::string(remote::max_message_size + 8192, 'a')); });
    const auto answer = bounded(pending);
    request.reset();  // unblocks the writer if the client stopped reading
    writer.join();
    ASSERT_FALSE(answer);
    // The size limit must be what ends the call: protocol, not the timeout that a client reading
    // without bound would reach after 5 s.
    EXPECT_EQ(answer.error().kind, ErrorKind::protocol);
}

struct BadRequestCase {
    const char* label;
    std::function<remote::Result<std::string>(remote::Connection&)> call;
};

void PrintTo(const BadRequestCase& c, std::ostream* os)
{
    *os << c.label;
}

// These cases need a live connection, so that a refusal can be told apart from a failure to send.
class RefusedBeforeSending : public FakeServerTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(RefusedBeforeSending, InvalidArgumentAndNothingWritten)
{
    const auto answer = GetParam().call(*connection);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::invalid_argument);
    // The next request's bytes are the first the server reads.
    auto next = get_async("status");
    EXPECT_EQ(kvtest::read_once(request.get()), "GET status");
    ASSERT_TRUE(kvtest::send_all(request.get(), "{\"etat\": \"ok\"}\n"));
    const auto reply = bounded(next);
    ASSERT_TRUE(reply) << reply.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedBeforeSending,
    ::testing::Values(
        BadRequestCase{"empty_name", [](remote::Connection& c) { return c.get(""); }},
        BadRequestCase{"name_with_newline", [](remote::Connection& c) { return c.get("a\nb"); }},
        BadRequestCase{"name_with_nul", [](remote::Connection& c) { return c.get(std::string("a\0b", 3)); }},
        BadRequestCase{"json_not_an_object", [](remote::Connection& c) { return c.post("move", "hello"); }},
        BadRequestCase{"json_cut_short", [](remote::Connection& c) { return c.post("move", "{\"x\": 1"); }},
        BadRequestCase{"json_empty", [](remote::Connection& c) { return c.post("move", ""); }},
        BadRequestCase{"json_with_nul",
                       [](remote::Connection& c) { return c.post("move", std::string("{\"x\": 1}\0{}", 11)); }},
        // One byte over what the server reads at once: it would cut it in two.
        BadRequestCase{"too_long",
                       [](remote::Connection& c) {
                           const std::string head = "POST m\n{\"a\": \"\"}";
                           return c.post("m", "{\"a\": \"" +
                                                  std::string(remote::max_request_size - head.size() + 1, 'x') + "\"}");
                       }},
        BadRequestCase{"negative_timeout", [](remote::Connection& c) { return c.get("status", -1ms); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FakeServerTest, LongestRequestStillLeavesInOneWrite)
{
    // Same 16-byte frame as in the too_long case but without the extra byte, so the request is
    // exactly max_request_size. The two tests together pin the limit from both sides.
    const std::string head = "POST m\n{\"a\": \"\"}";
    const std::string json = "{\"a\": \"" + std::string(remote::max_request_size - head.size(), 'x') + "\"}";
    // json is captured by reference, so it has to stay alive until the future has been waited for.
    auto pending = std::async(std::launch::async, [&] { return connection->post("m", json); });
    const std::string expected = "POST m\n" + json;
    ASSERT_EQ(expected.size(), remote::max_request_size);
    EXPECT_EQ(kvtest::read_exactly(request.get(), expected.size()), expected);
    ASSERT_TRUE(kvtest::send_all(request.get(), "{}\n"));
    EXPECT_TRUE(bounded(pending));
}

TEST_F(FakeServerTest, SeveralNotificationsInOneWriteComeOutOneByOne)
{
    ASSERT_TRUE(
        kvtest::send_all(notification.get(), "POST moved\n{\"x\": 1}\nPOST left\n{\"id\": 2}\nodd\n{}\nGET a b c\n\n"));
    struct Expected {
        std::string method, resource, json;
    };
    const Expected expected[] = {
        {"POST", "moved", "{\"x\": 1}"}, {"POST", "left", "{\"id\": 2}"}, {"odd", "", "{}"}, {"GET", "a b c", ""}};
    for (const Expected& e : expected) {
        const auto n = connection->next_notification(2s);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(n->method, e.method);
        EXPECT_EQ(n->resource, e.resource);
        EXPECT_EQ(n->json, e.json);
    }
    const auto none = connection->next_notification(0ms);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::timeout);
}

TEST_F(FakeServerTest, NotificationInPiecesComesOutWhole)
{
    const std::string message = "POST moved\n{\"id\": 1, \"x\": 2}\n";
    std::thread writer([&] {
        // Byte by byte, each in its own segment.
        for (const char c : message) {
            kvtest::send_all(notification.get(), std::string(1, c));
            // The message has 29 bytes, so 28 pauses of 2 ms, at least 56 ms, pass before the last
            // one is sent. The 5 ms wait therefore ends with a partial message.
            std::this_thread::sleep_for(2ms);
        }
    });
    // Waits shorter than the whole message see it incomplete.
    const auto early = connection->next_notification(5ms);
    // Bytes read by the wait that timed out must be kept. If they were dropped, this call would
    // start in the middle of the message and the heading would be wrong.
    const auto n = connection->next_notification(3s);
    // Joined before the assertions, because an ASSERT that fails returns from the test, and
    // destroying a thread that is still joinable ends the program.
    writer.join();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, ErrorKind::timeout);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->method, "POST");
    EXPECT_EQ(n->resource, "moved");
    EXPECT_EQ(n->json, "{\"id\": 1, \"x\": 2}");
}

TEST_F(FakeServerTest, CloseAfterCompleteNotificationsThenPeerClosed)
{
    // One whole notification, then one cut inside its JSON. The whole one must still be delivered
    // after the close, and the cut one must not come out as a notification.
    ASSERT_TRUE(kvtest::send_all(notification.get(), "POST a\n{}\nPOST b\n{\"cut"));
    notification.reset();
    const auto first = connection->next_notification(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->resource, "a");
    const auto closed = connection->next_notification(2s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::peer_closed);
    // The error also reports the bytes of the unfinished message as lost; the check depends on the
    // library's French wording.
    EXPECT_NE(closed.error().message.find("octets perdus"), std::string::npos) << closed.error().message;
}

TEST_F(FakeServerTest, CloseWakesAWaitingNotificationReader)
{
    auto waiting = std::async(std::launch::async, [this] { return connection->next_notification(5s); });
    // Gives the other thread time to block in its wait, so that close() has a sleeping reader to
    // wake.
    std::this_thread::sleep_for(50ms);
    const auto started = std::chrono::steady_clock::now();
    connection->close();
    const auto result = bounded(waiting);
    // The reader asked for 5 s, so returning in under 2 s shows that close() woke it and not its
    // own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(result);
    // Either kind is accepted, since the reader may notice the ended stream first or the closed
    // state of the connection first.
    EXPECT_TRUE(result.error().kind == ErrorKind::peer_closed || result.error().kind == ErrorKind::not_connected);
    EXPECT_FALSE(connection->is_open());
    const auto after = connection->get("status");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::not_connected);
    // close() ends the request connection as well as the one the reader was waiting on.
    EXPECT_TRUE(kvtest::wait_closed(request.get()));
}

TEST_F(FakeServerTest, MovedFromConnectionIsNotConnected)
{
    // The optional still holds an object after the move, so calling methods on it below is valid;
    // they must report not_connected.
    remote::Connection moved = std::move(*connection);
    EXPECT_TRUE(moved.is_open());
    EXPECT_EQ(moved.server(), (remote::Endpoint{"127.0.0.1", port}));
    EXPECT_FALSE(connection->is_open());
    EXPECT_EQ(connection->get("status").error().kind, ErrorKind::not_connected);
    EXPECT_EQ(connection->next_notification(0ms).error().kind, ErrorKind::not_connected);
}

// --- Opening ------------------------------------------------------------------

TEST(ConnectionOpen, RefusedWhenNothingListens)
{
    const int port = kvtest::free_tcp_port_pair();
    const auto opened = remote::Connection::open({"127.0.0.1", port}, 1s);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::connection_refused);
    // The message has to name the port, so a user can see which address was refused.
    EXPECT_NE(opened.error().message.find(std::to_string(port)), std::string::npos);
}

TEST(ConnectionOpen, ConnectsTheRequestPortFirstAndClosesItWhenTheOtherFails)
{
    // Only P listens: the client reaches it, then fails on P + 1 and must
    // not leave its first connection behind.
    Fd listener;
    int port = 0;
    for (int attempt = 0; attempt < 20 && !listener; attempt++) {
        port = kvtest::free_tcp_port_pair();
        listener = kvtest::listen_tcp(port);
    }
    ASSERT_TRUE(listener);
    const auto opened = remote::Connection::open({"127.0.0.1", port}, 1s);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::connection_refused);
    EXPECT_NE(opened.error().message.find("notifications"), std::string::npos) << opened.error().message;
    Fd first = accept_within(listener);
    ASSERT_TRUE(first);
    EXPECT_TRUE(kvtest::wait_closed(first.get()));
}

TEST(ConnectionOpen, InvalidArguments)
{
    for (const remote::Endpoint& e :
         {remote::Endpoint{"127.0.0.1", 0}, remote::Endpoint{"127.0.0.1", 65535}, remote::Endpoint{"", 18642}}) {
        const auto opened = remote::Connection::open(e, 100ms);
        ASSERT_FALSE(opened) << e.to_string();
        EXPECT_EQ(opened.error().kind, ErrorKind::invalid_argument) << e.to_string();
    }
}

// --- Against the real server ----------------------------------------------------

namespace {

using kvtest::reply_integer;
using kvtest::reply_string;

// One server, started once, serves the whole suite from inside the test process. Tests share its
// handlers and port, and each opens its own connection.
class RealServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kv::ini_server();
        kv::add_handler("GET", "status", [](int id, kv::JsonParser*) { return reply_string(id, "etat", "ok"); });
        kv::add_handler("GET", "id", kvtest::id_handler);
        // Returns without sending a reply, which leaves the client waiting until its own time-out.
        kv::add_handler("GET", "silent", [](int, kv::JsonParser*) { return 0; });
        kv::add_handler("POST", "echo", [](int id, kv::JsonParser* params) {
            return reply_integer(id, "x", kv::get_integer(params, "x"));
        });
        // Notifies the caller on its own notification connection, then answers.
        kv::add_handler("GET", "ping", [](int id, kv::JsonParser*) {
            kv::JsonEncoder e;
            kv::ini_encoder(&e);
            kv::add_integer(&e, "id", id);
            // The temporary HeldClient lives until the end of this full expression, so it covers
            // the whole notify_client call.
            kv::notify_client(kvtest::HeldClient(id).get(), "POST", "pong", &e);
            kv::clean_json_encoder(&e);
            return reply_string(id, "etat", "ok");
        });
        port = kvtest::launch_game_ports();
        // launch_game_ports gives 0 when it fails; stopping here keeps the tests from connecting
        // to port 0.
        ASSERT_NE(port, 0);
    }

    static remote::Connection open()
    {
        auto opened = remote::Connection::open({"127.0.0.1", port}, 2s);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        return std::move(opened).value();
    }

    // Asks the server for the id it gave this connection, which tests need to notify or remove
    // that client directly. A failed request, an unreadable reply or a missing key gives -1.
    static int id_of(remote::Connection& c)
    {
        const auto answer = c.get("id");
        EXPECT_TRUE(answer);
        const auto object = answer ? remote::JsonObject::parse(*answer) : std::nullopt;
        return object ? static_cast<int>(object->integer("id").value_or(-1)) : -1;
    }

    static int port;
};

int RealServerTest::port = 0;

// The encoder is returned ready to send, and the caller must pass it to clean_json_encoder when
// done.
kv::JsonEncoder encoder_with(const char* key, int value)
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_integer(&e, key, value);
    return e;
}

}  // namespace

TEST_F(RealServerTest, GetAndPostAnswered)
{
    remote::Connection c = open();
    EXPECT_EQ(c.get("status").value(), "{\"etat\": \"ok\"}");
    EXPECT_EQ(c.post("echo", "{\"x\": 42}").value(), "{\"x\": 42}");
    EXPECT_EQ(c.post("echo", "{\"x\": -7}").value(), "{\"x\": -7}");
}

TEST_F(RealServerTest, UnknownResourceGivesTheServersErrorReply)
{
    remote::Connection c = open();
    // The server runs in this process, so its error output would land in the test's own;
    // descriptor 2 is captured before the failing request is made.
    kvtest::FdCapture quiet(2);
    const auto answer = c.get("nope");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::error_reply);
    EXPECT_EQ(answer.error().reply, error_reply);
    EXPECT_EQ(answer.error().status, "400");
    // One failure does not end the client.
    EXPECT_TRUE(c.get("status"));
}

TEST_F(RealServerTest, HandlerThatAnswersNothingTimesOutAndTheNextRequestIsServed)
{
    remote::Connection c = open();
    const auto started = std::chrono::steady_clock::now();
    const auto answer = c.get("silent", 150ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::timeout);
    // Checks that the wait lasted its full time, so an early failure reported as a timeout would
    // not pass.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(c.get("status").value(), "{\"etat\": \"ok\"}");
}

TEST_F(RealServerTest, TwoNotificationsSentBackToBackComeOutInOrder)
{
    remote::Connection c = open();
    const int id = id_of(c);
    ASSERT_GE(id, 0);
    kv::JsonEncoder first = encoder_with("n", 1);
    kv::JsonEncoder second = encoder_with("n", 2);
    // Both are written before the client reads, so one read takes both.
    kvtest::HeldClient held(id);
    EXPECT_EQ(kv::notify_client(held.get(), "POST", "one", &first), 1);
    EXPECT_EQ(kv::notify_client(held.get(), "POST", "two", &second), 1);
    // Both messages have been written by now, so the encoders can be released before the client
    // reads anything.
    kv::clean_json_encoder(&first);
    kv::clean_json_encoder(&second);
    const auto a = c.next_notification(2s);
    const auto b = c.next_notification(2s);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->resource, "one");
    EXPECT_EQ(a->json, "{\"n\": 1}");
    EXPECT_EQ(b->resource, "two");
    EXPECT_EQ(b->json, "{\"n\": 2}");
}

TEST_F(RealServerTest, RequestsFromSeveralThreadsEachGetTheirOwnAnswer)
{
    remote::Connection c = open();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&c, &wrong, t] {
            for (int i = 0; i < 25; i++) {
                // Values never overlap between threads: i stays below 25, so thread 2 sends 2000
                // to 2024. An answer delivered to the wrong thread therefore always differs from
                // the one expected.
                const int x = t * 1000 + i;
                const auto answer = c.post("echo", "{\"x\": " + std::to_string(x) + "}");
                if (!answer || *answer != "{\"x\": " + std::to_string(x) + "}") {
                    // Threads only count mismatches in the atomic, and the main thread checks the
                    // total once after joining them.
                    wrong++;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RealServerTest, NotificationsReadOnAnotherThreadWhileRequestsGoOn)
{
    remote::Connection c = open();
    const int id = id_of(c);
    auto reader = std::async(std::launch::async, [&c] {
        std::vector<std::string> seen;
        // Stops at the first failure instead of waiting three times 3 s; the shorter list then
        // fails the comparison below.
        for (int i = 0; i < 3; i++) {
            const auto n = c.next_notification(3s);
            if (!n) {
                break;
            }
            seen.push_back(n->resource + " " + n->json);
        }
        return seen;
    });
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(c.get("ping"));
    }
    // Each ping notifies its caller before answering, so three pings give three equal lines, for
    // example pong {"id": 3} for client 3.
    const std::string pong = "pong {\"id\": " + std::to_string(id) + "}";
    EXPECT_EQ(bounded(reader), (std::vector<std::string>{pong, pong, pong}));
}

TEST_F(RealServerTest, ClientRemovedByTheServerSeesPeerClosed)
{
    remote::Connection c = open();
    const int id = id_of(c);
    ASSERT_GE(id, 0);
    kvtest::FdCapture quiet_out(1);
    kvtest::FdCapture quiet(2);
    kv::remove_client(id);
    const auto answer = c.get("status");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::peer_closed);
    // Removal closes both connections, so the notification side must report the end too and not
    // run into its time-out.
    const auto n = c.next_notification(2s);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ErrorKind::peer_closed);
}

// --- Discovery ----------------------------------------------------------------

namespace {

// A responder played by the test on a port of its own: it answers the first
// search it receives with the given datagrams, and records what it got.
struct ScriptedResponder {
    Fd socket = kvtest::udp_socket();
    // Initialised from socket, so socket must stay declared before it.
    int port = kvtest::local_port(socket.get());
    std::thread thread;
    // Written by the thread without a lock; read it only after joining the thread.
    std::string received;

    void answer_with(std::vector<std::string> replies)
    {
        thread = std::thread([this, replies] {
            pollfd p{socket.get(), POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1) {
                return;
            }
            char buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                return;
            }
            received.assign(buffer, static_cast<size_t>(n));
            for (const std::string& r : replies) {
                ::sendto(socket.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~ScriptedResponder()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// Makes the comparison independent of the order in which replies arrive. A set also hides
// duplicates, so the caller has to check the size of the list separately.
std::set<std::string> texts(const std::vector<remote::Endpoint>& found)
{
    std::set<std::string> out;
    for (const remote::Endpoint& e : found) {
        out.insert(e.to_string());
    }
    return out;
}

}  // namespace

TEST(Discovery, FindsEveryRealResponderOnceAndIgnoresOtherReplies)
{
    // A responder binds its port on every address, so two of them on one
    // host listen on two ports, and one search goes to both.
    const int first = kvtest::launch_discovery();
    const int second = kvtest::launch_discovery();
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    ScriptedResponder twice;     // the right reply, sent twice: listed once
    ScriptedResponder impostor;  // near misses only: never listed
    twice.answer_with({remote::discovery_reply, remote::discovery_reply});
    impostor.answer_with({std::string(remote::discovery_reply) + "\n", "i'm a kestrelvaunty",
                          "I'm a kestrelvaunty server", std::string(remote::discovery_reply) + std::string(1, '\0'),
                          ""});

    const auto found = remote::discover("127.0.0.1", {first, second, twice.port, impostor.port}, 400ms);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->size(), 3u);
    EXPECT_EQ(texts(*found),
              (std::set<std::string>{"127.0.0.1:" + std::to_string(first), "127.0.0.1:" + std::to_string(second),
                                     "127.0.0.1:" + std::to_string(twice.port)}));
    twice.thread.join();
    impostor.thread.join();
    // The phrase without its NUL, exactly.
    EXPECT_EQ(twice.received, kvtest::discovery_phrase);
}

TEST(Discovery, NobodyAnsweringIsAnEmptyListAfterTheTimeOut)
{
    // Keeping the port bound means the search is delivered and simply ignored, so the test sees
    // silence and not an unreachable port.
    Fd silent = kvtest::udp_socket();  // holds a port that answers nothing
    const auto started = std::chrono::steady_clock::now();
    const auto found = remote::discover("127.0.0.1", kvtest::local_port(silent.get()), 150ms);
    ASSERT_TRUE(found) << found.error().message;
    // Finding nobody is a success with an empty list, which callers must tell apart from an error.
    EXPECT_TRUE(found->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

TEST(Discovery, InvalidArguments)
{
    struct Case {
        std::string address;
        std::vector<int> ports;
        std::chrono::milliseconds timeout;
    };
    // Each case breaks one argument and keeps the others valid: an empty address, no ports, a port
    // just below and just above the range 1 to 65535, and a negative time-out.
    for (const Case& c : {Case{"", {18624}, 10ms}, Case{"127.0.0.1", {}, 10ms}, Case{"127.0.0.1", {0}, 10ms},
                          Case{"127.0.0.1", {65536}, 10ms}, Case{"127.0.0.1", {18624}, -1ms}}) {
        const auto found = remote::discover(c.address, c.ports, c.timeout);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, ErrorKind::invalid_argument) << found.error().message;
    }
}

// The web endpoint over real loopback sockets: WebSocket players as clients
// of the same registry as TCP pairs (ids, handlers, responses, notifications,
// the three-failures rule), the framing rule, the page's files and what is
// refused: bad handshakes, oversize, binary, invalid and unmasked frames,
// stalled handshakes, path traversal, a burst of dropped connections and a
// client that stops reading.

#include <gtest/gtest.h>

#ifndef KESTRELVAUNTY_WEB

TEST(Web, NotBuilt)
{
    GTEST_SKIP() << "built without the web endpoint (KESTRELVAUNTY_WEB=OFF)";
}

#else

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/child_server.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/process.hpp"
#include "support/reply.hpp"
#include "support/requests.hpp"
#include "support/text.hpp"
#include "support/websocket.hpp"

namespace kv = kestrelvaunty;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::Fd;
using kvtest::open_descriptors;
using kvtest::reply_integer;
using kvtest::reply_string;
using kvtest::WsClient;
using kvtest::WsFrame;
using kvtest::live_clients;

namespace {

// Compared as a whole message, so the spacing and the final newline are part of what is checked.
const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";
const std::string protocol_line = "Sec-WebSocket-Protocol: kestrelvaunty.v1\r\n";

bool has_report(const std::string& reports, const std::string& file, const std::string& message)
{
    // Both arguments become part of the pattern. Callers therefore escape the dot in a file name
    // and may write ".*" inside a message, and an empty message matches any report of that file.
    // Nothing anchors the end, so a message may be just the start of the line's text.
    return std::regex_search(reports, std::regex("(^|\n)Erreur dans le fichier " + file + " ligne [0-9]+, " + message));
}

struct HttpReply {
    // Stays 0 when no status line could be read, so a comparison with an expected status fails
    // normally instead of throwing.
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

HttpReply parse_head(const std::string& head)
{
    HttpReply r;
    std::smatch m;
    if (std::regex_search(head, m, std::regex("^HTTP/1\\.1 ([0-9]{3})"))) {
        r.status = std::stoi(m[1]);
    }
    std::istringstream lines(head);
    std::string line;
    // Drops the status line, which has been matched above.
    std::getline(lines, line);
    // getline splits at the line feed and leaves the carriage return, so the blank line that ends
    // the head reads as "\r".
    while (std::getline(lines, line) && line != "\r") {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            // Header names are case-insensitive in HTTP, so they are stored in one case for
            // lookup. The cast matters because tolower is undefined for negative char values.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) {
            value.erase(0, 1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
            value.pop_back();
        }
        // "Content-Length: 26" is stored as "content-length" with "26". If a name comes twice, the
        // later value replaces the earlier one.
        r.headers[name] = value;
    }
    return r;
}

// Gives an empty string for an absent header, so a check fails with a readable difference, where
// at() on the map would throw.
std::string header(const HttpReply& r, const std::string& name)
{
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

// One HTTP exchange on a connection of its own.
HttpReply http(int port, const std::string& request)
{
    WsClient c = WsClient::start(port, request);
    HttpReply r = parse_head(c.response());
    const auto length = r.headers.find("content-length");
    // A HEAD answer states the length of a body it does not send, so reading that many bytes would
    // wait for data that does not come. rfind with position 0 tests whether the request starts
    // with "HEAD ".
    if (length != r.headers.end() && request.rfind("HEAD ", 0) != 0) {
        r.body = c.body(std::stoul(length->second));
    }
    return r;
}

HttpReply http_get(int port, const std::string& target, const std::string& method = "GET")
{
    // The target goes in unchanged, with no escaping, so a test decides exactly which bytes the
    // server sees.
    return http(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// One server per suite: TCP game ports and the web port, with a
// page directory that has files, a subfolder and symbolic links.
class WebTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kv::ini_server();
        kv::add_handler("GET", "hello", [](int id, kv::JsonParser*) { return reply_string(id, "hello", "world"); });
        kv::add_handler("GET", "id", kvtest::id_handler);
        kv::add_handler("POST", "count",
                        [](int id, kv::JsonParser* p) { return reply_integer(id, "count", p->count); });
        // Tells everybody, then answers: the order a game uses.
        kv::add_handler("GET", "shout", [](int id, kv::JsonParser*) {
            kv::JsonEncoder e;
            kv::ini_encoder(&e);
            kv::add_integer(&e, "from", id);
            kv::notify_all("POST", "shout", &e);
            kv::clean_json_encoder(&e);
            return reply_integer(id, "sent", 1);
        });
        // Bytes that are not UTF-8 in a response.
        kv::add_handler("GET", "latin1", [](int id, kv::JsonParser*) { return reply_string(id, "name", "Ren\xe9"); });
        kv::add_handler("POST", "size", [](int id, kv::JsonParser* p) {
            char* text = kv::get_value(p, "text");
            const int n = text != nullptr ? static_cast<int>(std::strlen(text)) : -1;
            std::free(text);
            return reply_integer(id, "size", n);
        });

        dir = new kvtest::TempDir();
        root = dir->path() / "root";
        fs::create_directories(root / "sub");
        dir->write("root/index.html", "<!doctype html><title>page</title>\n");
        dir->write("root/app.js", "export const answer = 42;\n");
        dir->write("root/sub/style.css", "body { color: red; }\n");
        dir->write("root/data.bin", std::string("\x00\x01\x02", 3));
        dir->write("secret.txt", "not for the web\n");
        fs::create_symlink(dir->path(), root / "out");
        fs::create_symlink(dir->path() / "secret.txt", root / "outfile");
        fs::create_symlink(root / "app.js", root / "inlink");
        ASSERT_EQ(kv::set_web_root(root.c_str()), 1);

        tcp_port = kvtest::launch_game_ports();
        ASSERT_NE(tcp_port, 0);
        ASSERT_EQ(kv::launch_web_server(0), 1);
        web_port = kv::get_web_port();
        ASSERT_GT(web_port, 0);
    }

    // Each suite of this file (the fixture and its parameterized children)
    // gets a server of its own.
    static void TearDownTestSuite()
    {
        // The server stops first, so that no client can still call a handler while the two lists
        // filled by add_handler are emptied. The page directory goes last.
        kv::shutdown_server();
        kv::arraylist_clean(&kv::get);
        kv::arraylist_clean(&kv::post);
        delete dir;
    }

    void TearDown() override
    {
        kv::set_web_origins(nullptr);
        kv::set_web_limits(10000, 1L << 20);
        kv::set_web_wait_limit(5000);
        kv::set_join_limits(-1, -1, -1, -1);
        kv::set_idle_timeout(-1);
    }

    using Tcp = kvtest::Player;

    static Tcp tcp_client() { return kvtest::join(tcp_port); }

    // Takes the next message as the answer, so nothing else may be waiting on the connection. An
    // answer also proves that the player is registered, which is why tests call this before they
    // look at the registry or let another client join. On failure it records the error and returns
    // -1 instead of stopping the test.
    static int ws_id(WsClient& c)
    {
        c.send_text("GET id");
        const std::optional<std::string> reply = c.message();
        std::smatch m;
        if (!reply || !std::regex_match(*reply, m, std::regex("\\{\"id\": ([0-9]+)\\}\n"))) {
            ADD_FAILURE() << "no id in " << reply.value_or("(nothing)");
            return -1;
        }
        return std::stoi(m[1]);
    }

    // A TCP player and a browser player are both still served.
    static void expect_everybody_served()
    {
        Tcp tcp = tcp_client();
        EXPECT_GE(tcp.id, 0) << "a TCP client is no longer served";
        WsClient ws = WsClient::open(web_port);
        ASSERT_TRUE(ws.is_open()) << "a WebSocket client is no longer accepted";
        ws.send_text("GET hello");
        EXPECT_EQ(ws.message(), "{\"hello\": \"world\"}\n");
    }

    // Static because the suite set-up has no object to store them in. The derived parameterized
    // suites use the same variables, which each suite's set-up fills again.
    static kvtest::TempDir* dir;
    static fs::path root;
    static int tcp_port;
    static int web_port;
};

kvtest::TempDir* WebTest::dir = nullptr;
fs::path WebTest::root;
int WebTest::tcp_port = 0;
int WebTest::web_port = 0;

// --- The same game for every player ----------------------------------------

TEST_F(WebTest, HandshakeAnswersTheAcceptKeyAndTheSubprotocol)
{
    WsClient offered = WsClient::open(web_port);
    ASSERT_TRUE(offered.is_open()) << offered.head();
    const HttpReply head = parse_head(offered.head());
    EXPECT_EQ(head.status, 101);
    // The accept value is derived from the client's key, so a fixed sample key has one known right
    // answer.
    EXPECT_EQ(head.headers.at("sec-websocket-accept"), kvtest::ws_sample_accept);
    EXPECT_EQ(head.headers.at("sec-websocket-protocol"), "kestrelvaunty.v1");

    // A client that offers no subprotocol (a tool, not the package) is served
    // with the same framing; one that offers others along with it gets it.
    WsClient plain = WsClient::open(web_port, "");
    ASSERT_TRUE(plain.is_open());
    // A WebSocket client must fail the connection if the server names a subprotocol it did not
    // offer, so the header has to be absent here.
    EXPECT_EQ(parse_head(plain.head()).headers.count("sec-websocket-protocol"), 0u);
    plain.send_text("GET hello");
    EXPECT_EQ(plain.message(), "{\"hello\": \"world\"}\n");
    WsClient several = WsClient::open(web_port, "Sec-WebSocket-Protocol: chat, kestrelvaunty.v1\r\n");
    ASSERT_TRUE(several.is_open());
    EXPECT_EQ(parse_head(several.head()).headers.at("sec-websocket-protocol"), "kestrelvaunty.v1");
}

TEST_F(WebTest, RequestsGetTheResponseTextOfTcpInOneTextMessage)
{
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    ws.send_text("GET hello");
    std::optional<WsFrame> f = ws.frame();
    ASSERT_TRUE(f);
    // Opcode 1 is a text message, and the fin flag shows that the response was not split into
    // fragments.
    EXPECT_EQ(f->opcode, 1);
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->payload, "{\"hello\": \"world\"}\n");

    ws.send_text("POST count\n{\"a\": 1, \"b\": 2}");
    EXPECT_EQ(ws.message(), "{\"count\": 2}\n");

    // The request's text is what a TCP client writes: only byte 0 decides.
    ws.send_text("G?? hello");
    EXPECT_EQ(ws.message(), "{\"hello\": \"world\"}\n");
}

TEST_F(WebTest, ARefusedRequestGetsTheErrorReplyAndTheSameReports)
{
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    struct Case {
        std::string request;
        std::string report;
    };
    // The method is judged by its first byte, so a lower-case "get" and the empty message give the
    // same report. "GET " passes that step and fails for want of a resource, and "GET nothing"
    // gets as far as the handler lookup.
    const std::vector<Case> cases = {
        {"get hello", "Methode incorrect"},
        {"GET ", "Aucune ressource demandée"},
        {"POST count", "Absence de parametre en POST"},
        {"POST count\n{\"a\": ", "Impossible de parser le JSON"},
        {"GET nothing", "Impossible d'executer le callback"},
        {"", "Methode incorrect"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so a report left by an earlier row cannot satisfy this one.
        kvtest::FdCapture errors(2);
        ws.send_text(c.request);
        EXPECT_EQ(ws.message(), error_reply) << c.request;
        // Two failures in a row at most: a success in between.
        ws.send_text("GET hello");
        EXPECT_EQ(ws.message(), "{\"hello\": \"world\"}\n");
        // The report names the server core's source file and not the web session's: past the
        // framing, the request runs through the code that serves TCP players.
        EXPECT_TRUE(has_report(errors.finish(), "kestrelvaunty_server\\.cpp", c.report)) << c.request;
    }
}

TEST_F(WebTest, ABrowserPlayerIsTheNextClientOfTheSameRegistry)
{
    Tcp first = tcp_client();
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    const int browser = ws_id(ws);
    Tcp last = tcp_client();
    ASSERT_GE(first.id, 0);
    EXPECT_EQ(browser, first.id + 1);
    EXPECT_EQ(last.id, browser + 1);

    kvtest::HeldClient held(browser);
    ASSERT_TRUE(held);
    EXPECT_STREQ(kv::client_transport(held.get()), "websocket");
    EXPECT_EQ(held->request->client_fd, held->notification->client_fd);  // one connection carries both
    EXPECT_EQ(ntohl(held->request->client_addr.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST_F(WebTest, NotificationsAndResponsesFromAnyThreadReachABrowserPlayer)
{
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    const int id = ws_id(ws);
    Tcp tcp = tcp_client();

    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_string(&e, "etat", "ok");
    kv::add_integer(&e, "value", 42);
    {
        // The inner scope gives the client back as soon as the notification is queued. The encoder
        // stays with the test, which reuses it for several sends and cleans it at the end.
        kvtest::HeldClient held(id);
        ASSERT_TRUE(held);
        EXPECT_EQ(kv::notify_client(held.get(), "POST", "test", &e), 1);
    }
    // Both kinds of message share one WebSocket, so a leading '!' marks a notification. A TCP
    // player gets notifications on a socket of their own, without the mark.
    EXPECT_EQ(ws.message(), "!POST test\n{\"etat\": \"ok\", \"value\": 42}\n");
    EXPECT_EQ(kv::send_client(id, &e), 1);
    EXPECT_EQ(ws.message(), "{\"etat\": \"ok\", \"value\": 42}\n");

    // notify_all: the same object to both kinds of player, each in its framing.
    EXPECT_EQ(kv::notify_all("EVENT", "tick", &e), 1);
    EXPECT_EQ(ws.message(), "!EVENT tick\n{\"etat\": \"ok\", \"value\": 42}\n");
    // 39 bytes are the 11 of "EVENT tick" with its newline and the 28 of the JSON line with its
    // own.
    EXPECT_EQ(kvtest::read_exactly(tcp.notification.get(), 39), "EVENT tick\n{\"etat\": \"ok\", \"value\": 42}\n");

    // A method that begins with '{' still reads as a notification.
    EXPECT_EQ(kv::send_client(id, &e), 1);
    {
        kvtest::HeldClient held(id);
        EXPECT_EQ(kv::notify_client(held.get(), "{odd", "name", &e), 1);
    }
    EXPECT_EQ(ws.message(), "{\"etat\": \"ok\", \"value\": 42}\n");
    EXPECT_EQ(ws.message(), "!{odd name\n{\"etat\": \"ok\", \"value\": 42}\n");
    kv::clean_json_encoder(&e);
}

TEST_F(WebTest, ABrowserPlayerIsToldAsJoinedAndLeftOnce)
{
    struct Events {
        std::mutex lock;
        std::vector<std::string> seen;
        void add(const std::string& e)
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(e);
        }
        int count(const std::string& e)
        {
            std::lock_guard<std::mutex> guard(lock);
            return static_cast<int>(std::count(seen.begin(), seen.end(), e));
        }
    };
    // Shared with the handlers, which other players' threads may still run
    // after the test.
    auto events = std::make_shared<Events>();
    // Both handlers are in place before the player connects, or its join could go unseen. They
    // hold the shared pointer by value, so the record outlives this function if a handler is still
    // running.
    kv::set_join_handler([events](int id) { events->add("join " + std::to_string(id)); });
    kv::set_leave_handler([events](int id) { events->add("leave " + std::to_string(id)); });
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    const int id = ws_id(ws);
    // No waiting is needed: the player's request has been answered, and the join handler must have
    // run by then. Counting by id ignores events of other players.
    EXPECT_EQ(events->count("join " + std::to_string(id)), 1);
    {
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture out(1);
        ws.close();
        // The leave is noticed on a server thread some time after the close, so it has to be
        // polled for.
        EXPECT_TRUE(kvtest::eventually([&] { return events->count("leave " + std::to_string(id)) == 1; }, 10s));
        out.finish();
        quiet.finish();
    }
    kv::set_join_handler(nullptr);
    kv::set_leave_handler(nullptr);
    // Counted again at the end, so a second call for the same player, made while the first leave
    // was awaited, would show up.
    EXPECT_EQ(events->count("join " + std::to_string(id)), 1);
    EXPECT_EQ(events->count("leave " + std::to_string(id)), 1);
}

TEST_F(WebTest, TcpAndBrowserPlayersSeeEachOthersEvents)
{
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    const int browser = ws_id(ws);
    Tcp tcp = tcp_client();

    // The browser's request notifies everybody before it is answered.
    ws.send_text("GET shout");
    EXPECT_EQ(ws.message(), "!POST shout\n{\"from\": " + std::to_string(browser) + "}\n");
    // The order of these two reads is the check: the handler sent its notification before it
    // returned the response, and the connection keeps that order.
    EXPECT_EQ(ws.message(), "{\"sent\": 1}\n");
    const std::string from_browser = "POST shout\n{\"from\": " + std::to_string(browser) + "}\n";
    EXPECT_EQ(kvtest::read_exactly(tcp.notification.get(), from_browser.size()), from_browser);

    // The other direction: the TCP player asks and gets the response on its request socket, and
    // the browser receives the notification alone.
    kvtest::send_all(tcp.request.get(), "GET shout");
    EXPECT_EQ(kvtest::read_line(tcp.request.get()), "{\"sent\": 1}\n");
    EXPECT_EQ(ws.message(), "!POST shout\n{\"from\": " + std::to_string(tcp.id) + "}\n");
}

TEST_F(WebTest, BytesThatAreNotUtf8TravelAsABinaryMessage)
{
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    ws.send_text("GET latin1");
    std::optional<WsFrame> f = ws.frame();
    ASSERT_TRUE(f);
    // Opcode 2 is a binary message. WebSocket text must be valid UTF-8, and 0xE9 followed by a
    // quote is not, so sending it as text would make a browser drop the connection.
    EXPECT_EQ(f->opcode, 2);
    EXPECT_EQ(f->payload, "{\"name\": \"Ren\xe9\"}\n");
    // The connection goes on.
    ws.send_text("GET hello");
    EXPECT_EQ(ws.message(), "{\"hello\": \"world\"}\n");
}

TEST_F(WebTest, ThreeFailedRequestsInARowEndABrowserPlayer)
{
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    const int id = ws_id(ws);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    // Each of the three failures still gets its reply, the third included; the connection ends
    // after that.
    for (int i = 0; i < 3; i++) {
        ws.send_text("nonsense");
        EXPECT_EQ(ws.message(), error_reply);
    }
    EXPECT_TRUE(ws.closed_by_server());
    EXPECT_TRUE(kvtest::eventually([id] { return kv::get_client(id) == nullptr; }));
    // Peeks at the capture repeatedly because the line is printed by a server thread and may come
    // after the client has left the registry.
    EXPECT_TRUE(kvtest::eventually([&out] { return out.peek().find("Fin client (timeout)\n") != std::string::npos; }));
    errors.finish();
}

TEST_F(WebTest, ABrowserThatLeavesIsRemovedAndOneRemovedIsDisconnected)
{
    // Counted before the captures open, and compared after the inner scope has closed them, so
    // their own descriptors do not enter the result.
    const size_t before = open_descriptors();
    {
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture out(1);
        WsClient leaving = WsClient::open(web_port);
        ASSERT_TRUE(leaving.is_open());
        const int leaving_id = ws_id(leaving);
        // A close frame carries its status as two bytes in network order: 0x03E8 is 1000, a normal
        // closure.
        leaving.send_raw(kvtest::ws_frame(8, std::string("\x03\xe8", 2)));  // close, 1000
        std::optional<WsFrame> answer = leaving.frame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->opcode, 8);
        // The server closes its side first, then waits for the client's end.
        EXPECT_TRUE(leaving.closed_by_server());
        leaving.close();
        EXPECT_TRUE(kvtest::eventually([leaving_id] { return kv::get_client(leaving_id) == nullptr; }));

        WsClient removed = WsClient::open(web_port);
        ASSERT_TRUE(removed.is_open());
        const int removed_id = ws_id(removed);
        // The opposite direction: the server drops the player, and the client must see its
        // connection end without having asked for it.
        kv::remove_client(removed_id);
        EXPECT_TRUE(removed.closed_by_server());
        EXPECT_EQ(kv::get_client(removed_id), nullptr);
    }
    // Each session's descriptors (connection, its two duplicates, its own
    // event loop's) are all given back.
    EXPECT_TRUE(kvtest::eventually([before] { return open_descriptors() <= before; }))
        << open_descriptors() << " open, " << before << " before";
}

// --- Refused framing ---------------------------------------------------------

struct FrameCase {
    // Also becomes the test's name, so it is limited to the letters, digits and underscores
    // GoogleTest accepts there.
    const char* label;
    std::string bytes;  // what the client sends after a good handshake
    int close_code;
    std::string report;
};

// GoogleTest finds this by argument-dependent lookup and prints the label, instead of dumping the
// struct's raw bytes into the test output.
void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.label;
}

// Inherits the suite set-up too, so these cases run against a server launched for this suite.
class RefusedFrameTest : public WebTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(RefusedFrameTest, ClosesWithItsCodeAndAReportAndDisturbsNobody)
{
    const FrameCase& c = GetParam();
    // Connected before the bad frame and asked again after it, to show that ending one session
    // leaves another untouched.
    WsClient bystander = WsClient::open(web_port);
    ASSERT_TRUE(bystander.is_open());
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    const int id = ws_id(ws);

    kvtest::FdCapture errors(2);
    kvtest::FdCapture out(1);
    ws.send_raw(c.bytes);
    std::optional<WsFrame> f = ws.frame();
    ASSERT_TRUE(f) << "no close frame";
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->close_code(), c.close_code);
    // The client answers the close, as browsers do; the server then closes.
    ws.send_raw(kvtest::ws_frame(8, f->payload.substr(0, 2)));
    EXPECT_TRUE(ws.closed_by_server());
    ws.close();
    EXPECT_TRUE(kvtest::eventually([id] { return kv::get_client(id) == nullptr; }));
    EXPECT_TRUE(has_report(errors.finish(), "web_session\\.cpp", c.report));
    out.finish();

    bystander.send_text("GET hello");
    EXPECT_EQ(bystander.message(), "{\"hello\": \"world\"}\n");
    expect_everybody_served();
}

INSTANTIATE_TEST_SUITE_P(
    Web, RefusedFrameTest,
    ::testing::Values(
        FrameCase{"binary", kvtest::ws_frame(2, "GET hello"), 1003, "Message WebSocket binaire refusé"},
        FrameCase{"oversize", kvtest::ws_frame(1, "GET " + std::string(2045, 'a')), 1009,
                  "Message WebSocket de plus de 2048 octets refusé"},
        FrameCase{"oversize_in_fragments",
                  kvtest::ws_frame(1, "GET " + std::string(1500, 'a'), false) +
                      kvtest::ws_frame(0, std::string(600, 'a')),
                  1009, "Message WebSocket de plus de 2048 octets refusé"},
        FrameCase{"bad_utf8", kvtest::ws_frame(1, "GET h\xc3\x28llo"), 1007,
                  "Message WebSocket en UTF-8 invalide refusé"},
        FrameCase{"overlong_utf8", kvtest::ws_frame(1, "GET \xc0\xaf"), 1007,
                  "Message WebSocket en UTF-8 invalide refusé"},
        FrameCase{"unmasked", kvtest::ws_frame(1, "GET hello", true, false), 1002, "Trame WebSocket invalide"},
        FrameCase{"unknown_opcode", kvtest::ws_frame(3, "x"), 1002, "Trame WebSocket invalide"},
        // Close codes that no peer may send are answered 1002, not echoed.
        FrameCase{"close_999", kvtest::ws_frame(8, std::string("\x03\xe7", 2)), 1002, "Trame WebSocket invalide"},
        FrameCase{"close_1004", kvtest::ws_frame(8, std::string("\x03\xec", 2)), 1002, "Trame WebSocket invalide"},
        FrameCase{"close_1005", kvtest::ws_frame(8, std::string("\x03\xed", 2)), 1002, "Trame WebSocket invalide"},
        FrameCase{"close_1006", kvtest::ws_frame(8, std::string("\x03\xee", 2)), 1002, "Trame WebSocket invalide"},
        FrameCase{"close_1015", kvtest::ws_frame(8, std::string("\x03\xf7", 2)), 1002, "Trame WebSocket invalide"},
        FrameCase{"close_1016", kvtest::ws_frame(8, std::string("\x03\xf8", 2)), 1002, "Trame WebSocket invalide"},
        FrameCase{"close_2999", kvtest::ws_frame(8, std::string("\x0b\xb7", 2)), 1002, "Trame WebSocket invalide"},
        FrameCase{"close_5000", kvtest::ws_frame(8, std::string("\x13\x88", 2) + "bye"), 1002,
                  "Trame WebSocket invalide"},
        FrameCase{"close_65535", kvtest::ws_frame(8, std::string("\xff\xff", 2)), 1002, "Trame WebSocket invalide"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.label); });

// The close codes a peer may send are echoed, and the browser player leaves.
TEST_F(WebTest, AValidCloseCodeIsEchoed)
{
    for (const int code : {1000, 1001, 1003, 1007, 1011, 3000, 4000, 4999}) {
        SCOPED_TRACE(code);
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture out(1);
        WsClient ws = WsClient::open(web_port);
        ASSERT_TRUE(ws.is_open());
        const int id = ws_id(ws);
        ws.send_raw(kvtest::ws_frame(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}));
        const std::optional<WsFrame> answer = ws.frame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->close_code(), code);
        EXPECT_TRUE(ws.closed_by_server());
        ws.close();
        EXPECT_TRUE(kvtest::eventually([id] { return kv::get_client(id) == nullptr; }));
        EXPECT_EQ(quiet.finish().find("Trame WebSocket invalide"), std::string::npos);
    }
}

TEST_F(WebTest, AMessageOfExactly2048BytesAndAFragmentedOneAreServed)
{
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    // "POST size\n{"text": "..."}" of 2048 bytes in all.
    const std::string head = "POST size\n{\"text\": \"";
    const std::string tail = "\"}";
    // The head takes 20 bytes and the tail 2, which leaves 2026 for the text, and the handler
    // replies with that number. If the server cut the message, the JSON would not parse and the
    // error reply would come instead.
    const std::string text(2048 - head.size() - tail.size(), 'x');
    ws.send_text(head + text + tail);
    EXPECT_EQ(ws.message(), "{\"size\": " + std::to_string(text.size()) + "}\n");

    // A message in three fragments, with a ping between them, is one request.
    ws.send_raw(kvtest::ws_frame(1, "GET ", false) + kvtest::ws_frame(9, "p") + kvtest::ws_frame(0, "hel", false) +
                kvtest::ws_frame(0, "lo", true));
    std::optional<WsFrame> pong = ws.frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(ws.message(), "{\"hello\": \"world\"}\n");
}

// --- Refused handshakes ------------------------------------------------------

struct HandshakeCase {
    const char* label;
    std::string extra;  // header lines
    std::string key;
    std::string version;
    int status;
    std::string report;
};

void PrintTo(const HandshakeCase& c, std::ostream* os)
{
    *os << c.label;
}

class RefusedHandshakeTest : public WebTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(RefusedHandshakeTest, AnswersItsStatusAndAReport)
{
    const HandshakeCase& c = GetParam();
    // Taken before the handshake, as an upper limit: clients of earlier tests can still leave and
    // lower the number, but the refused one must not raise it.
    const int clients = live_clients();
    kvtest::FdCapture errors(2);
    // Uses start and a hand-built request so that the refusal's status and headers can be read.
    WsClient ws = WsClient::start(web_port, kvtest::ws_request(web_port, c.extra, c.key, c.version));
    const HttpReply reply = parse_head(ws.response());
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 426) {
        // With 426 the server has to name the version it does support, so that a client can try
        // again with it.
        EXPECT_EQ(reply.headers.at("sec-websocket-version"), "13");
    }
    EXPECT_TRUE(ws.closed_by_server());
    EXPECT_TRUE(has_report(errors.finish(), "web_server\\.cpp", c.report));
    // Nobody joined (clients of earlier tests may still be leaving).
    EXPECT_LE(live_clients(), clients);
    expect_everybody_served();
}

INSTANTIATE_TEST_SUITE_P(
    Web, RefusedHandshakeTest,
    ::testing::Values(
        HandshakeCase{"key_not_base64", "", "not a websocket key!!==", "13", 400, "Clé WebSocket « .* » invalide"},
        HandshakeCase{"key_of_15_bytes", "", "dGhlIHNhbXBsZSBub25j", "13", 400, "Clé WebSocket « .* » invalide"},
        HandshakeCase{"key_missing", "", "", "13", 400, "Clé WebSocket «  » invalide"},
        HandshakeCase{"version_8", "", kvtest::ws_sample_key, "8", 426, "Version WebSocket « 8 » non prise en charge"},
        HandshakeCase{"version_missing", "", kvtest::ws_sample_key, "", 426,
                      "Version WebSocket «  » non prise en charge"},
        HandshakeCase{"foreign_origin", "Origin: http://evil.example\r\n", kvtest::ws_sample_key, "13", 403,
                      "Origine WebSocket « http://evil.example » refusée"},
        HandshakeCase{"origin_of_another_port", "Origin: http://127.0.0.1:1\r\n", kvtest::ws_sample_key, "13", 403,
                      "Origine WebSocket « http://127.0.0.1:1 » refusée"},
        HandshakeCase{"null_origin", "Origin: null\r\n", kvtest::ws_sample_key, "13", 403,
                      "Origine WebSocket « null » refusée"},
        HandshakeCase{"other_subprotocols", "Sec-WebSocket-Protocol: chat, superchat\r\n", kvtest::ws_sample_key, "13",
                      400, "Sous-protocoles WebSocket « chat, superchat » sans kestrelvaunty.v1"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.label); });

TEST_F(WebTest, TheDefaultOriginIsThePagesOwnAndTheSettingReplacesIt)
{
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(web_port) + "\r\n";
    EXPECT_TRUE(WsClient::open(web_port, own + protocol_line).is_open());
    // The scheme in capitals must compare equal, since schemes and host names are
    // case-insensitive.
    EXPECT_TRUE(WsClient::open(web_port, "Origin: HTTP://127.0.0.1:" + std::to_string(web_port) + "\r\n").is_open());
    EXPECT_TRUE(WsClient::open(web_port, "").is_open());  // no Origin: not a browser

    kvtest::FdCapture quiet(2);
    kv::set_web_origins("http://game.test, https://other.test");
    // A configured list replaces the default and does not add to it, so the page's own origin is
    // refused until it is listed.
    EXPECT_FALSE(WsClient::open(web_port, own).is_open());
    EXPECT_TRUE(WsClient::open(web_port, "Origin: https://other.test\r\n").is_open());
    // An allowed origin must match to its end: one that merely begins with an allowed name is
    // refused.
    EXPECT_FALSE(WsClient::open(web_port, "Origin: https://other.test.evil\r\n").is_open());
    kv::set_web_origins("*");
    EXPECT_TRUE(WsClient::open(web_port, "Origin: http://anything.test\r\n").is_open());
    // Null brings back the default rule, so the page's own origin is accepted again and others are
    // refused.
    kv::set_web_origins(nullptr);
    EXPECT_FALSE(WsClient::open(web_port, "Origin: http://anything.test\r\n").is_open());
    EXPECT_TRUE(WsClient::open(web_port, own).is_open());
}

TEST_F(WebTest, DataBeforeTheHandshakeIsRefused)
{
    kvtest::FdCapture errors(2);
    // The frame goes out together with the request, before the server has answered. A client must
    // wait for the 101 before it sends frames, so the request is refused even though its head is
    // complete.
    WsClient ws = WsClient::start(web_port, kvtest::ws_request(web_port, "") + kvtest::ws_frame(1, "GET hello"));
    EXPECT_EQ(parse_head(ws.response()).status, 400);
    EXPECT_TRUE(has_report(errors.finish(), "web_server\\.cpp", "Données reçues avant la fin de la poignée de main"));
}

TEST_F(WebTest, AHandshakeNeverCompletedIsClosedInBoundedTime)
{
    kv::set_web_limits(300, 0);
    kvtest::FdCapture errors(2);
    // Half a request head, then nothing; and a connection that sends nothing.
    WsClient partial = WsClient::start(web_port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
    WsClient silent = WsClient::start(web_port, "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(partial.closed_by_server(5s));
    EXPECT_TRUE(silent.closed_by_server(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // One report, for the half-sent request: browsers open spare
    // connections that stay silent, and those are closed quietly. The
    // stream's timer closes the socket before the endpoint's handler runs,
    // so the report may follow the close by a moment.
    EXPECT_TRUE(kvtest::eventually(
        [&errors] {
            return has_report(errors.peek(), "web_server\\.cpp",
                              "Requête HTTP ou poignée de main WebSocket incomplète");
        },
        5s));
    const std::string reports = errors.finish();
    const std::regex web_report("Erreur dans le fichier web_server\\.cpp");
    EXPECT_EQ(std::distance(std::sregex_iterator(reports.begin(), reports.end(), web_report), std::sregex_iterator()),
              1)
        << reports;
    expect_everybody_served();
}

TEST_F(WebTest, ABurstOf200BrowserConnectionsDroppedAtOnceLeavesNothingBehind)
{
    // Clients of the earlier tests are gone first.
    ASSERT_TRUE(kvtest::eventually([] { return live_clients() == 0; }, 10s));
    const int clients = 0;
    // Taken when no client is left and before the bystander connects, so it is the level to which
    // the count must return at the end.
    const size_t descriptors = open_descriptors();
    WsClient bystander = WsClient::open(web_port);
    ASSERT_TRUE(bystander.is_open());
    // The burst comes from one address, as from a crowd behind one NAT.
    kv::set_join_limits(0, 0, 1000, 0);
    {
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture out(1);
        std::vector<WsClient> burst;
        burst.reserve(200);
        // Every fourth stops halfway through its request head; the others
        // complete the handshake, and a few of those send a request.
        for (int i = 0; i < 200; i++) {
            if (i % 4 == 0) {
                burst.push_back(WsClient::start(web_port, "GET / HTTP/1.1\r\nHost: x\r\n"));
            } else {
                burst.push_back(WsClient::start(web_port, kvtest::ws_request(web_port, protocol_line)));
            }
        }
        int upgraded = 0;
        for (int i = 0; i < 200; i++) {
            WsClient& c = burst[static_cast<size_t>(i)];
            if (i % 4 != 0 && c.response().rfind("HTTP/1.1 101", 0) == 0) {
                upgraded++;
                // Of the 29 multiples of 7 below 200, 8 are also multiples of 4 and were left
                // half-open, so 21 players send a request whose reply is not read.
                if (i % 7 == 0) {
                    c.send_text("GET hello");
                }
            }
        }
        // A quarter of 200, 50 connections, stopped in their request head; the other 150 must all
        // be upgraded.
        EXPECT_EQ(upgraded, 150);
        burst.clear();  // all dropped at once, without a close frame
        bystander.send_text("GET hello");
        EXPECT_EQ(bystander.message(), "{\"hello\": \"world\"}\n");
        // The one left is the bystander, which is closed only after this check.
        EXPECT_TRUE(kvtest::eventually([clients] { return live_clients() == clients + 1; }, 10s))
            << live_clients() << " live clients";
    }
    bystander.close();
    EXPECT_TRUE(kvtest::eventually([clients] { return live_clients() == clients; }, 10s));
    EXPECT_TRUE(kvtest::eventually([descriptors] { return open_descriptors() <= descriptors; }, 10s))
        << open_descriptors() << " open, " << descriptors << " before";
    expect_everybody_served();
}

TEST_F(WebTest, BrowserPlayersCountAgainstTheClientCapsWithTcpPlayers)
{
    ASSERT_TRUE(kvtest::eventually([] { return live_clients() == 0; }, 10s));
    kv::set_join_limits(0, 0, 2, 0);
    kvtest::FdCapture errors(2);
    Tcp tcp = tcp_client();
    ASSERT_GE(tcp.id, 0);
    WsClient first = WsClient::open(web_port);
    ASSERT_TRUE(first.is_open());
    // A third player of the address, on either transport, is refused.
    WsClient refused = WsClient::start(web_port, kvtest::ws_request(web_port, protocol_line));
    EXPECT_EQ(refused.response().rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_TRUE(kvtest::wait_closed(refused.fd()));
    Fd request = kvtest::connect_tcp(tcp_port);
    Fd notification = kvtest::connect_tcp(tcp_port + 1);
    EXPECT_TRUE(kvtest::wait_closed(request.get(), 5000ms));
    EXPECT_EQ(live_clients(), 2);
    // A player that leaves makes room.
    first.close();
    ASSERT_TRUE(kvtest::eventually([] { return live_clients() == 1; }, 10s));
    WsClient next = WsClient::open(web_port);
    ASSERT_TRUE(next.is_open());
    next.send_text("GET hello");
    EXPECT_EQ(next.message(), "{\"hello\": \"world\"}\n");
    const std::string reports = errors.finish();
    EXPECT_TRUE(
        has_report(reports, "kestrelvaunty_server\\.cpp", "Trop de clients depuis une même adresse, connexion fermée"))
        << reports;
}

TEST_F(WebTest, ConnectionsThatAreNoPlayersYetAreCappedPerAddress)
{
    ASSERT_TRUE(kvtest::eventually([] { return live_clients() == 0; }, 10s));
    kv::set_join_limits(0, 0, 3, 0);
    kvtest::FdCapture errors(2);
    std::vector<Fd> idle;
    for (int i = 0; i < 3; i++) {
        idle.push_back(kvtest::connect_tcp(web_port));
        ASSERT_TRUE(idle.back());
    }
    // The connection past the cap is closed at once; the others stay.
    Fd over = kvtest::connect_tcp(web_port);
    // Connecting succeeds because the kernel completes it before the server sees the connection.
    // The refusal therefore shows as a close and not as a failed connect.
    ASSERT_TRUE(over);
    EXPECT_TRUE(kvtest::wait_closed(over.get()));
    for (const Fd& fd : idle) {
        // Nothing to read, not even an end of stream, means that the connection is still open.
        EXPECT_TRUE(kvtest::nothing_pending(fd.get(), 50ms));
    }
    idle.clear();
    // Once they are gone, a player of the address gets in.
    bool joined = false;
    // The server notices the closed connections some time after the clear, so the first attempts
    // may still be refused. Up to 50 tries with 20 ms between them allow about one second.
    for (int attempt = 0; attempt < 50 && !joined; attempt++) {
        WsClient c = WsClient::open(web_port);
        joined = c.is_open();
        if (!joined) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(joined);
    const std::string reports = errors.finish();
    EXPECT_TRUE(has_report(reports, "kestrelvaunty_server\\.cpp",
                           "Trop de connexions en attente depuis une même adresse, connexion fermée"))
        << reports;
}

TEST_F(WebTest, AConnectionThatIsNoPlayerHoldsItsPlaceForTheWaitLimitOnly)
{
    kv::set_web_wait_limit(300);
    kvtest::FdCapture quiet(2);
    // Idle after a keep-alive response, idle from the start, and a request
    // head that never ends: each is closed about the limit after its last
    // byte, far inside the handshake limit.
    WsClient kept = WsClient::start(web_port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(parse_head(kept.response()).status, 200);
    EXPECT_EQ(kept.body(3), "ok\n");
    WsClient silent = WsClient::start(web_port, "");
    WsClient partial = WsClient::start(web_port, "GET / HTTP/1.1\r\nHost: x\r\n");
    const auto start = std::chrono::steady_clock::now();
    for (WsClient* c : {&kept, &silent, &partial}) {
        EXPECT_TRUE(c->closed_by_server(5s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    quiet.finish();
    expect_everybody_served();
}

TEST_F(WebTest, IdleConnectionsHeldFromManyAddressesLockOutNoPlayerAndNoPage)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 8192) {
        GTEST_SKIP() << "needs 8192 descriptors, the limit is " << limit.rlim_cur;
    }
    // 17 addresses open 64 connections each, the cap of an address, and
    // more than the 1,024 places in all; each comes back as soon as it is
    // closed. A newcomer from 127.0.0.1, which holds none, takes the place
    // of a connection of the busiest address.
    kv::set_join_limits(0, 1024, 0, 0);
    kvtest::FdCapture quiet(2);
    constexpr int addresses = 17;
    constexpr int per_address = 64;
    std::vector<Fd> attack;
    const auto attacker = [](size_t i) { return "127.0.0." + std::to_string(2 + i / per_address); };
    for (size_t i = 0; i < addresses * per_address; i++) {
        attack.push_back(kvtest::connect_from(attacker(i), web_port));
        ASSERT_TRUE(attack.back()) << i;
    }
    // Every place is taken: some were closed at once.
    const auto closed = [&attack] {
        int n = 0;
        for (const Fd& fd : attack) {
            n += kvtest::nothing_pending(fd.get()) ? 0 : 1;
        }
        return n;
    };
    ASSERT_TRUE(kvtest::eventually([&] { return closed() >= addresses * per_address - 1024; }, 5s)) << closed();
    const auto refill = [&] {
        for (size_t i = 0; i < attack.size(); i++) {
            if (!kvtest::nothing_pending(attack[i].get())) {
                attack[i] = kvtest::connect_from(attacker(i), web_port);
            }
        }
    };
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int round = 0; round < 20; round++) {
        refill();
        const auto start = std::chrono::steady_clock::now();
        WsClient player = WsClient::open(web_port);
        ASSERT_TRUE(player.is_open()) << "round " << round;
        player.send_text("GET hello");
        EXPECT_EQ(player.message(), "{\"hello\": \"world\"}\n") << "round " << round;
        EXPECT_EQ(http_get(web_port, "/").status, 200) << "round " << round;
        EXPECT_EQ(http_get(web_port, "/healthz").status, 200) << "round " << round;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    RecordProperty("slowest_round_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
    // Generous: a loaded machine; it takes milliseconds.
    EXPECT_LT(slowest, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    attack.clear();
    quiet.finish();
}

TEST_F(WebTest, TheIdleLimitEndsASilentBrowserPlayerAndSparesATalkingOne)
{
    ASSERT_TRUE(kvtest::eventually([] { return live_clients() == 0; }, 10s));
    kv::set_idle_timeout(600);
    kvtest::FdCapture quiet(2);
    kvtest::FdCapture out(1);
    WsClient silent = WsClient::open(web_port);
    WsClient talking = WsClient::open(web_port);
    kv::set_idle_timeout(-1);  // for later players; these two keep theirs
    ASSERT_TRUE(silent.is_open() && talking.is_open());
    // The talking one sends well inside the limit, for more than twice it.
    for (int i = 0; i < 8; i++) {
        std::this_thread::sleep_for(200ms);
        talking.send_text("GET hello");
        ASSERT_EQ(talking.message(), "{\"hello\": \"world\"}\n") << "request " << i;
    }
    EXPECT_TRUE(kvtest::wait_closed(silent.fd(), 5000ms));
    // The remaining client is the talking one, which shows that the limit ended one session and
    // not both.
    EXPECT_TRUE(kvtest::eventually([] { return live_clients() == 1; }, 10s)) << live_clients();
    EXPECT_TRUE(kvtest::eventually([&out] { return out.peek().find("Fin client (timeout)\n") != std::string::npos; }));
    talking.close();
    out.finish();
    quiet.finish();
}

TEST_F(WebTest, AClientThatStopsReadingIsCutOffPastItsQueueLimit)
{
    kv::set_web_limits(0, 64 * 1024);
    WsClient stalled = WsClient::open(web_port);
    ASSERT_TRUE(stalled.is_open());
    const int id = ws_id(stalled);
    WsClient other = WsClient::open(web_port);
    ASSERT_TRUE(other.is_open());

    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_string(&e, "filler", std::string(1000, 'f').c_str());
    kvtest::FdCapture errors(2);
    kvtest::FdCapture out(1);
    int sent = 0;
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    {
        kvtest::HeldClient held(id);
        ASSERT_TRUE(held);
        // The kernel's buffers take a few megabytes before the queue grows.
        while (sent < 200000 && std::chrono::steady_clock::now() < deadline) {
            if (kv::notify_client(held.get(), "POST", "fill", &e) == 0) {
                refused = true;
                break;
            }
            sent++;
        }
    }
    kv::clean_json_encoder(&e);
    EXPECT_TRUE(refused) << sent << " notifications queued";
    EXPECT_TRUE(kvtest::eventually([id] { return kv::get_client(id) == nullptr; }, 10s));
    const std::string reports = errors.finish();
    EXPECT_TRUE(has_report(reports, "web_session\\.cpp", "File d'envoi du client WebSocket pleine"));
    // The cut is the send slot's one report (the server core adds its own);
    // no second line of the slot's follows it.
    EXPECT_FALSE(
        std::regex_search(reports, std::regex("pleine, client déconnecté\nErreur dans le fichier web_session\\.cpp "
                                              "ligne [0-9]+, Impossible d'envoyer")))
        << reports;
    out.finish();
    other.send_text("GET hello");
    EXPECT_EQ(other.message(), "{\"hello\": \"world\"}\n");
}

TEST_F(WebTest, AQueuedMessageCountsTheMemoryItsQueueHolds)
{
    // Small buffers on both sides, so that the kernel takes little of what
    // follows once the queue has formed.
    WsClient stalled = WsClient::open(web_port, "Sec-WebSocket-Protocol: kestrelvaunty.v1\r\n", 4096);
    ASSERT_TRUE(stalled.is_open());
    const int id = ws_id(stalled);
    {
        kvtest::HeldClient held(id);
        ASSERT_TRUE(held);
        const int small = 4096;
        ::setsockopt(held->request->client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    kv::JsonEncoder filler;
    kv::ini_encoder(&filler);
    kv::add_string(&filler, "filler", std::string(1000, 'f').c_str());
    // A 46-byte message once framed as a notification ("!POST m\n...\n").
    kv::JsonEncoder small;
    kv::ini_encoder(&small);
    kv::add_string(&small, "t", std::string(28, 's').c_str());
    constexpr int messages = 3000;
    size_t before = 0;
    size_t after = 0;
    {
        kvtest::HeldClient held(id);
        ASSERT_TRUE(held);
        // The kernel's buffers take a few megabytes before the queue grows.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (int sent = 0;
             kv::outbound_held_total() == 0 && sent < 100000 && std::chrono::steady_clock::now() < deadline; sent++) {
            ASSERT_EQ(kv::notify_client(held.get(), "POST", "fill", &filler), 1);
        }
        ASSERT_GT(kv::outbound_held_total(), 0u);
        before = kv::outbound_held_total();
        for (int i = 0; i < messages; i++) {
            ASSERT_EQ(kv::notify_client(held.get(), "POST", "m", &small), 1);
        }
        after = kv::outbound_held_total();
        kv::remove_client(id);
    }
    kv::clean_json_encoder(&filler);
    kv::clean_json_encoder(&small);
    // A browser player's queue holds its frames back to back, as a TCP
    // client's holds its lines: each costs its 48 bytes of frame (header
    // included), and at most as much again of the buffer's room to grow.
    const size_t each = (after - before) / messages;
    EXPECT_GE(each, 48u) << each;
    EXPECT_LE(each, 96u) << each;
    EXPECT_TRUE(kvtest::eventually([] { return kv::outbound_held_total() == 0; }, 10s));
}

// --- The page's files ----------------------------------------------------------

TEST_F(WebTest, FilesAreServedWithTheirTypeAndHealthzAnswers)
{
    struct Case {
        std::string target;
        std::string type;
        std::string body;
    };
    // The query and the fragment do not take part in finding the file, "%61" decodes to "a", and a
    // doubled slash counts as one. An empty type marks the row that must give 404.
    const std::vector<Case> cases = {
        {"/", "text/html; charset=utf-8", "<!doctype html><title>page</title>\n"},
        {"/index.html?v=3#top", "text/html; charset=utf-8", "<!doctype html><title>page</title>\n"},
        {"/app.js", "text/javascript; charset=utf-8", "export const answer = 42;\n"},
        {"/sub/style.css", "text/css; charset=utf-8", "body { color: red; }\n"},
        {"/sub/", "", ""},  // a folder without index.html
        {"/%61pp.js", "text/javascript; charset=utf-8", "export const answer = 42;\n"},
        {"//app.js", "text/javascript; charset=utf-8", "export const answer = 42;\n"},
        {"/inlink", "text/javascript; charset=utf-8", "export const answer = 42;\n"},  // a link that stays inside
        {"/data.bin", "application/octet-stream", std::string("\x00\x01\x02", 3)},
        {"/healthz", "text/plain; charset=utf-8", "ok\n"},
    };
    kvtest::FdCapture errors(2);
    for (const Case& c : cases) {
        const HttpReply r = http_get(web_port, c.target);
        if (c.type.empty()) {
            EXPECT_EQ(r.status, 404) << c.target;
            continue;
        }
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(header(r, "content-type"), c.type) << c.target;
        EXPECT_EQ(header(r, "x-content-type-options"), "nosniff") << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    const HttpReply head = http_get(web_port, "/app.js", "HEAD");
    EXPECT_EQ(head.status, 200);
    // The length of app.js with its newline. The helper reads no body for HEAD, so the header is
    // the one trace of the size.
    EXPECT_EQ(header(head, "content-length"), "26");
    const HttpReply missing = http_get(web_port, "/favicon.ico");
    EXPECT_EQ(missing.status, 404);
    const HttpReply post = http(web_port, "POST /app.js HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405);
    // A 405 answer must list the methods that are allowed.
    EXPECT_EQ(header(post, "allow"), "GET, HEAD");
    // A missing file is no attack: the web endpoint reports nothing (clients
    // of earlier tests may still be leaving, with their own reports).
    const std::string reports = errors.finish();
    // With an empty message the pattern matches any report from the web server's file, so this
    // demands that there was none for the whole table, the missing file and the refused POST.
    EXPECT_FALSE(has_report(reports, "web_server\\.cpp", "")) << reports;
}

TEST_F(WebTest, KeepAliveServesSeveralRequestsOnOneConnection)
{
    // There is no Connection header, because HTTP/1.1 keeps a connection open by default.
    WsClient c = WsClient::start(web_port, "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply first = parse_head(c.response());
    EXPECT_EQ(first.status, 200);
    // Exactly 26 bytes must be read: anything left over would be taken for the start of the next
    // response's head.
    EXPECT_EQ(c.body(26), "export const answer = 42;\n");
    c.send_raw("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply second = parse_head(c.response());
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(c.body(3), "ok\n");
}

TEST_F(WebTest, PathsThatLeaveTheRootAre404WithAReport)
{
    // "%2e" is a dot and "%2f" a slash, so the check has to work on the decoded path. "/./app.js"
    // is refused although it names a file inside the root, and so are a NUL in the path, a broken
    // escape and targets that do not begin with a slash.
    const std::vector<std::string> targets = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/..%2fsecret.txt",
        "/sub/%2e%2e/%2e%2e/secret.txt",
        "/./app.js",
        "/out/secret.txt",  // a link to the folder above
        "/outfile",         // a link to a file outside
        "/app.js%00.html",
        "/%zz",
        "http://127.0.0.1/etc/passwd",  // absolute form
        "*",
    };
    for (const std::string& target : targets) {
        // One capture for each target, so each refusal must produce its own report.
        kvtest::FdCapture errors(2);
        const HttpReply r = http(web_port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // The same status as for a file that does not exist, so the status does not tell a client
        // that its path was recognised as leaving the root. The difference shows in the server's
        // report.
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "Not Found\n") << target;
        EXPECT_TRUE(has_report(errors.finish(), "web_server\\.cpp", "Chemin « .* » hors du dossier web refusé"))
            << target;
    }
    expect_everybody_served();
}

// The response limit bounds each part, not the whole download: a reader that
// keeps reading gets a file that takes many times the limit, one that stops
// reading is closed.
TEST_F(WebTest, AFileDownloadIsLimitedByItsProgressNotItsTotalTime)
{
    // Long enough that a loaded machine's scheduling pauses do not pass it.
    constexpr int limit_ms = 1000;
    // Larger than the socket buffers of both sides hold (4 MiB at most for a
    // send buffer here), so that the response waits for its reader.
    const std::string content(12 << 20, 'k');
    dir->write("root/big.bin", content);
    kv::set_web_limits(limit_ms, 0);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    // About 3 MB/s in reads of 64 KiB at most: in all, several times the
    // limit.
    kvtest::Fd slow = kvtest::connect_tcp(web_port, 64 * 1024);
    ASSERT_TRUE(kvtest::send_all(slow.get(), request));
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 30s) {
        const std::optional<std::string> part = kvtest::read_once(slow.get(), 3000ms);
        if (!part || part->empty()) {
            break;
        }
        got += *part;
        std::this_thread::sleep_for(20ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(got.size() - head_end - 4, content.size());
    EXPECT_GT(took, std::chrono::milliseconds(2 * limit_ms));

    // A reader that takes nothing for four times the limit is closed: what
    // it finds then is less than the file, and the end.
    kvtest::Fd stalled = kvtest::connect_tcp(web_port, 64 * 1024);
    ASSERT_TRUE(kvtest::send_all(stalled.get(), request));
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * limit_ms));
    std::string left;
    while (const std::optional<std::string> part = kvtest::read_once(stalled.get(), 3000ms)) {
        if (part->empty()) {
            break;
        }
        left += *part;
    }
    EXPECT_LT(left.size(), content.size());
    expect_everybody_served();
}

// Only "chunked" frames a request body here; with any other coding last the
// body's end is unknown, so what follows must not be read as a request.
TEST_F(WebTest, ATransferEncodingOtherThanChunkedIsAnswered400AndClosed)
{
    const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* fields;
        int status;  // 0: both requests answered 200
    };
    const Case cases[] = {
        {"Transfer-Encoding: xchunked\r\n", 400},
        {"Transfer-Encoding: chunked, identity\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 400},
        {"Transfer-Encoding: chunkedx\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: chunked\r\n", 0},
        {"Transfer-Encoding: Chunked \r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        kvtest::FdCapture errors(2);
        WsClient client = WsClient::start(web_port, std::string("GET /healthz HTTP/1.1\r\nHost: x\r\n") + c.fields +
                                                        "\r\n0\r\n\r\n" + next);
        const HttpReply first = parse_head(client.response());
        if (c.status == 0) {
            EXPECT_EQ(first.status, 200);
            EXPECT_EQ(client.body(3), "ok\n");
            EXPECT_EQ(parse_head(client.response()).status, 200);
            EXPECT_EQ(errors.finish(), "");
            continue;
        }
        EXPECT_EQ(first.status, c.status);
        EXPECT_EQ(header(first, "connection"), "close");
        EXPECT_EQ(client.body(std::stoul(header(first, "content-length"))), "Bad Request\n");
        EXPECT_TRUE(kvtest::wait_closed(client.fd(), 3000ms));
        // The parser refuses two such fields itself, with its own words.
        EXPECT_TRUE(has_report(errors.finish(), "web_server\\.cpp", "Requête HTTP invalide refusée \\("));
    }
    expect_everybody_served();
}

TEST_F(WebTest, ABrokenHttpRequestIsAnswered400)
{
    kvtest::FdCapture errors(2);
    // The "Host x" line has no colon, so it is not a valid header and the request cannot be
    // parsed.
    const HttpReply r = http(web_port, "GET / HTTP/1.1\r\nHost x\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(has_report(errors.finish(), "web_server\\.cpp", "Requête HTTP invalide refusée"));
    // This request is well formed, but its 9000-byte header value must be refused all the same and
    // not read without end. Its report is not checked, as the capture has already finished.
    const HttpReply huge = http(web_port, "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n");
    EXPECT_EQ(huge.status, 400);
}

// --- Stopping --------------------------------------------------------------------

// Last in the suite: it stops the server and starts it again.
TEST_F(WebTest, ZShutdownServerStopsTheWebPortAndItCanBeLaunchedAgain)
{
    WsClient ws = WsClient::open(web_port);
    ASSERT_TRUE(ws.is_open());
    const int id = ws_id(ws);
    // A second player that answers the close frame, as browsers do.
    WsClient answering = WsClient::open(web_port);
    ASSERT_TRUE(answering.is_open());
    ws_id(answering);
    WsClient half = WsClient::start(web_port, "GET / HTTP/1.1\r\n");
    std::optional<WsFrame> answered;
    std::thread answerer([&] {
        answered = answering.frame(5000ms);
        if (answered && answered->opcode == 8) {
            answering.send_raw(kvtest::ws_frame(8, answered->payload.substr(0, 2)));
        }
    });
    kvtest::FdCapture quiet(2);
    kv::shutdown_server();
    answerer.join();
    EXPECT_EQ(kv::get_client(id), nullptr);
    // Each player is told that the server is going away (1001) before its
    // connection ends, so that it can tell a stop from a lost connection.
    for (std::optional<WsFrame> f : {ws.frame(), answered}) {
        ASSERT_TRUE(f) << "no close frame";
        EXPECT_EQ(f->opcode, 8);
        EXPECT_EQ(f->close_code(), 1001);
    }
    EXPECT_TRUE(answering.closed_by_server());
    EXPECT_TRUE(ws.closed_by_server());
    EXPECT_TRUE(half.closed_by_server());
    EXPECT_FALSE(kvtest::connect_tcp(web_port));

    ASSERT_EQ(kv::launch_web_server(web_port), 1) << "the port is free again";
    tcp_port = kvtest::launch_game_ports();
    ASSERT_NE(tcp_port, 0);
    quiet.finish();
    expect_everybody_served();
}


// --- A shortage of descriptors ------------------------------------------------

// Takes each path of the child's server once before its descriptor limit
// is lowered: a sanitizer checks a type at its first use with descriptors
// of its own, which a full table would deny it.
void warm_up(const kvtest::ChildServer::Ports& ports)
{
    const size_t before = open_descriptors();
    if (ports.tcp > 0) {
        kvtest::join(ports.tcp);
    }
    if (ports.web > 0) {
        {
            WsClient player = WsClient::open(ports.web);
            player.send_text("GET hello");
            player.message();
        }
        for (const std::string& request : {std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                                           std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                                           kvtest::ws_request(ports.web, protocol_line, kvtest::ws_sample_key, "12")}) {
            WsClient c = WsClient::start(ports.web, request);
            c.response();
            c.closed_by_server();
        }
    }
    // Everything it opened is closed again before the table is filled.
    kvtest::eventually([before] { return open_descriptors() <= before; }, 5s);
}

TEST(WebDescriptorShortage, ABrowserPlayerNeedsNoDescriptorBeyondItsConnection)
{
    kvtest::ChildServer child(256, [] {
        kv::ini_server();
        kv::add_handler("GET", "hello", [](int id, kv::JsonParser*) { return reply_string(id, "hello", "world"); });
        kvtest::ChildServer::Ports ports;
        if (kv::launch_web_server(0) == 1) {
            ports.web = kv::get_web_port();
        }
        warm_up(ports);
        return ports;
    });
    ASSERT_TRUE(child.started()) << child.reports();
    const int port = child.ports().web;
    ASSERT_GT(port, 0);
    // One descriptor left: the accept takes it, and the player needs no
    // other (no duplicates, no I/O loop of its own).
    ASSERT_GT(child.fill(1), 0);
    {
        WsClient c = WsClient::start(port, kvtest::ws_request(port, protocol_line));
        ASSERT_EQ(parse_head(c.response()).status, 101) << child.reports();
        c.send_text("GET hello");
        EXPECT_EQ(c.message(), "{\"hello\": \"world\"}\n") << child.reports();
    }
    // With room again, players come and go as usual.
    ASSERT_EQ(child.release(-1), 0);
    for (int i = 0; i < 3; i++) {
        WsClient c = WsClient::open(port);
        ASSERT_TRUE(c.is_open()) << i << "\n" << child.reports();
        c.send_text("GET hello");
        EXPECT_EQ(c.message(), "{\"hello\": \"world\"}\n") << child.reports();
    }
    EXPECT_EQ(child.stop(), 0) << child.reports();
    const std::string reports = child.reports();
    EXPECT_EQ(reports.find("Impossible de créer la session WebSocket"), std::string::npos) << reports;
    EXPECT_EQ(reports.find("terminate"), std::string::npos) << reports;
}

// What comes to a server from outside, one of each kind: a TCP pair asking
// for its id, an upgrade, a page load and a health check.
struct Newcomers {
    kvtest::Player tcp;
    WsClient upgrade;
    WsClient page;
    WsClient health;

    static Newcomers arrive(const kvtest::ChildServer::Ports& ports)
    {
        Newcomers n;
        n.tcp = kvtest::connect_player(ports.tcp);
        kvtest::send_all(n.tcp.request.get(), "GET id");
        n.upgrade = WsClient::start(ports.web, kvtest::ws_request(ports.web, protocol_line));
        n.page = WsClient::start(ports.web, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        n.health = WsClient::start(ports.web, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return n;
    }

    // Each leaves, and the server has let it go (closed its side) on return:
    // its descriptors are free again.
    void leave()
    {
        for (const int fd : {tcp.request.get(), upgrade.fd(), page.fd(), health.fd()}) {
            ::shutdown(fd, SHUT_WR);
            EXPECT_TRUE(kvtest::wait_closed(fd, 10s)) << "not let go";
        }
        EXPECT_TRUE(kvtest::wait_closed(tcp.notification.get(), 10s)) << "not let go";
    }

    // Nothing is answered: none of them could be accepted.
    void expect_unanswered() const
    {
        EXPECT_TRUE(kvtest::nothing_pending(tcp.request.get(), 300ms)) << "TCP pair";
        EXPECT_TRUE(kvtest::nothing_pending(upgrade.fd())) << "upgrade";
        EXPECT_TRUE(kvtest::nothing_pending(page.fd())) << "page load";
        EXPECT_TRUE(kvtest::nothing_pending(health.fd())) << "/healthz";
    }

    // Each is answered as a server with room answers: served, or refused at
    // a join cap (`capped`: players may be refused so).
    void expect_answered(bool capped)
    {
        const std::string answer = kvtest::read_line(tcp.request.get(), 5000ms);
        const bool joined = std::regex_match(answer, std::regex("\\{\"id\": [0-9]+\\}\n"));
        EXPECT_TRUE(joined || (capped && answer.empty())) << "TCP pair: '" << answer << "'";
        const int upgraded = parse_head(upgrade.response(5000ms)).status;
        EXPECT_TRUE(upgraded == 101 || (capped && upgraded == 503)) << "upgrade: " << upgraded;
        EXPECT_EQ(parse_head(page.response(5000ms)).status, 200) << "page load";
        EXPECT_EQ(parse_head(health.response(5000ms)).status, 200) << "/healthz";
    }
};

// Connections of one kind, opened from several addresses (127.0.0.2 and
// up) until the caps refuse them or `count` is reached.
struct Held {
    std::vector<kvtest::Player> players;
    std::vector<WsClient> browsers;
    std::vector<Fd> connections;
};

std::string peer(int i)
{
    return "127.0.0." + std::to_string(2 + i % 8);
}

TEST(WebDescriptorShortage, EveryKindOfNewcomerToAFullTableWaitsAndIsServedOnceThereIsRoom)
{
    kvtest::TempDir dir;
    dir.write("root/index.html", "<!doctype html><title>page</title>\n");
    const fs::path root = dir.path() / "root";
    // 256 descriptors: a budget of 192, shared out as 48 waiting
    // connections of the game ports, 24 connections of the web port and
    // 120 descriptors of clients.
    kvtest::ChildServer child(256, [&root] {
        kv::ini_server();
        kv::add_handler("GET", "id", kvtest::id_handler);
        kv::set_web_root(root.c_str());
        kvtest::ChildServer::Ports ports;
        ports.tcp = kvtest::launch_game_ports();
        ports.udp = kvtest::launch_discovery();
        if (kv::launch_web_server(0) == 1) {
            ports.web = kv::get_web_port();
        }
        warm_up(ports);
        return ports;
    });
    ASSERT_TRUE(child.started()) << child.reports();
    const kvtest::ChildServer::Ports ports = child.ports();
    ASSERT_TRUE(ports.tcp > 0 && ports.udp > 0 && ports.web > 0);

    struct Kind {
        const char* name;
        void (*open)(const kvtest::ChildServer::Ports&, Held&);
        bool caps_players;  // players may be refused at a cap from here on
    };
    const Kind kinds[] = {
        {"30 TCP clients",
         [](const kvtest::ChildServer::Ports& p, Held& held) {
             for (int i = 0; i < 30; i++) {
                 kvtest::Player player;
                 player.request = kvtest::connect_from(peer(i), p.tcp);
                 player.notification = kvtest::connect_from(peer(i), p.tcp + 1);
                 player.id = kvtest::ask_id(player.request.get(), 5000ms);
                 ASSERT_GE(player.id, 0) << "client " << i;
                 held.players.push_back(std::move(player));
             }
         },
         false},
        {"browser players up to the cap",
         [](const kvtest::ChildServer::Ports& p, Held& held) {
             for (int i = 0; i < 80; i++) {
                 WsClient c =
                     WsClient::over(kvtest::connect_from(peer(i), p.web), kvtest::ws_request(p.web, protocol_line));
                 const int status = parse_head(c.response(5000ms)).status;
                 if (status == 503) {
                     break;
                 }
                 ASSERT_EQ(status, 101) << "player " << i;
                 held.browsers.push_back(std::move(c));
             }
             // The clients' cap: 60 clients (their share of 120 descriptors
             // at 2 a TCP pair), 30 TCP pairs, and 30 players of 1.
             EXPECT_EQ(held.browsers.size(), 30u);
         },
         true},
        {"60 waiting request connections",
         [](const kvtest::ChildServer::Ports& p, Held& held) {
             for (int i = 0; i < 60; i++) {
                 held.connections.push_back(kvtest::connect_from(peer(i), p.tcp));
             }
         },
         true},
        {"40 idle web connections",
         [](const kvtest::ChildServer::Ports& p, Held& held) {
             for (int i = 0; i < 40; i++) {
                 held.connections.push_back(kvtest::connect_from(peer(i), p.web));
             }
         },
         true},
    };
    Held held;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        kind.open(ports, held);
        if (HasFatalFailure()) {
            break;
        }
        // With every connection within its cap, the table has room left.
        {
            Newcomers n = Newcomers::arrive(ports);
            n.expect_answered(kind.caps_players);
            n.leave();
        }
        const int taken = child.fill(0);
        EXPECT_GT(taken, 0) << "the caps left no room";
        // A full table: nobody is accepted, and nothing aborts.
        Newcomers n = Newcomers::arrive(ports);
        n.expect_unanswered();
        if (HasFailure()) {
            ADD_FAILURE() << child.reports();
            break;
        }
        EXPECT_EQ(kvtest::discovery_answer(ports.udp, kvtest::discovery_phrase), kvtest::discovery_reply);
        // Room again: each is taken in turn and answered.
        ASSERT_EQ(child.release(-1), 0) << child.reports();
        n.expect_answered(kind.caps_players);
        n.leave();
    }
    held = Held{};
    // Everything is served once the connections are gone.
    ASSERT_TRUE(kvtest::eventually(
        [&ports] {
            WsClient c = WsClient::start(ports.web, kvtest::ws_request(ports.web, protocol_line));
            return parse_head(c.response()).status == 101;
        },
        10s));
    Newcomers last = Newcomers::arrive(ports);
    last.expect_answered(false);

    EXPECT_EQ(child.stop(), 0) << child.reports();
    const std::string reports = child.reports();
    EXPECT_EQ(reports.find("terminate"), std::string::npos) << reports;
    // A report per kind and burst: the four shortages came close together.
    for (const std::string failure :
         {"Impossible d'etablir la connexion TCP : ", "Impossible d'accepter une connexion web : "}) {
        const int n = kvtest::occurrences(reports, failure);
        EXPECT_GE(n, 1) << failure << "\n" << reports;
        EXPECT_LE(n, 4) << failure << "\n" << reports;
    }
}

}  // namespace

#endif

// The game server over real loopback sockets: discovery, request dispatch,
// the error reply, the three-failures rule, notifications and pairing.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/reply.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;
using kvtest::Fd;

namespace {

// The whole reply line, newline included: read_line's result is compared with it directly, so a
// change of spacing in the server's encoder shows up here.
const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

// What the handlers saw, for the test thread to check.
struct Call {
    // "get" or "post" as given at registration in SetUpTestSuite, not the method the client typed:
    // "Gxx status" is recorded under "get".
    std::string table;
    std::string name;
    int client_id;
    bool has_params;
    // -1 when the handler got a null parser, which keeps a GET apart from a POST whose object is
    // empty (0).
    int params_count;
    std::string x;
};

// Guards calls: handlers append from the server's threads while the test thread polls or empties
// it.
std::mutex calls_lock;
std::vector<Call> calls;

// Copies what it needs out of params while the handler is still running, so the test thread has no
// need to touch the parser later.
void record(const std::string& table, const std::string& name, int id, kv::JsonParser* params)
{
    Call call{table, name, id, params != nullptr, params != nullptr ? params->count : -1, ""};
    if (params != nullptr) {
        // get_value hands over a malloc'd string that the caller must free, hence the copy into
        // call.x first. A missing "x" gives null and leaves call.x empty.
        if (char* x = kv::get_value(params, "x")) {
            call.x = x;
            std::free(x);
        }
    }
    std::lock_guard<std::mutex> guard(calls_lock);
    calls.push_back(call);
}

std::vector<Call> take_calls()
{
    std::lock_guard<std::mutex> guard(calls_lock);
    // Swaps in an empty vector and returns the old content. The guard is destroyed after the
    // return value is built, so no call can slip in between reading and clearing.
    return std::exchange(calls, {});
}

kv::HandlerFn replying(const std::string& table, const std::string& name)
{
    // Captures both strings by value, because the registered handler outlives the add_handler
    // statement that made them.
    return [table, name](int id, kv::JsonParser* params) {
        // Recording comes before replying: a test that has read the reply can then count on
        // finding the call in calls. The other order would let take_calls run too early.
        record(table, name, id, params);
        kvtest::reply_string(id, "handled", name.c_str());
        return 1;
    };
}

std::string handled(const std::string& name)
{
    // Does no escaping: for the carriage return case, name already holds a backslash and an r, and
    // those two characters are what the expected line contains.
    return "{\"handled\": \"" + name + "\"}\n";
}

// One game server for the whole suite, on a port pair free at launch.
class ServerTest : public ::testing::Test {
protected:
    // GoogleTest runs this once per test suite. RequestTest inherits it and is a suite of its own,
    // so a run of both launches two servers in one process, and port then belongs to the later
    // one.
    static void SetUpTestSuite()
    {
        kv::ini_server();
        kv::add_handler("GET", "status", replying("get", "status"));
        // The key ends in a real carriage return, while the recorded name spells it as backslash
        // and r to stay printable.
        kv::add_handler("GET", "status\r", replying("get", "status\\r"));
        kv::add_handler("POST", "move", replying("post", "move"));
        // Target of the "PUT status" case. The name is read from index 5, as after "POST ", so the
        // s at index 4 is lost and "tatus" remains.
        kv::add_handler("POST", "tatus", replying("post", "tatus"));
        // Not wrapped in replying, so the id request made by join leaves nothing in calls.
        // RequestTest relies on this when it expects exactly one entry.
        kv::add_handler("GET", "id", kvtest::id_handler);
        kv::add_handler("POST", "zero", [](int id, kv::JsonParser* p) {
            record("post", "zero", id, p);
            return 0;
        });
        kv::add_handler("POST", "minus", [](int id, kv::JsonParser* p) {
            record("post", "minus", id, p);
            return -1;
        });
        // Comes after the add_handler calls, so the handlers are in place before a first client
        // can connect.
        port = kvtest::launch_game_ports();
        ASSERT_NE(port, 0);
    }

    // Drops calls left by an earlier test, since the vector is shared by the whole process.
    void SetUp() override { take_calls(); }

    using Connection = kvtest::Player;

    // kvtest::join and kvtest::ask_id, for tests that need the id.
    static Connection join() { return kvtest::join(port, ask_id); }
    // Uses EXPECT_GE because GoogleTest's ASSERT macros need a function returning void. On failure
    // the test goes on with a negative id.
    static int ask_id(int request)
    {
        std::string answer;
        const int id = kvtest::ask_id(request, 2000ms, &answer);
        EXPECT_GE(id, 0) << "no id in " << answer;
        return id;
    }

    // Port of the request connections; notification connections go to port + 1.
    static int port;
};

int ServerTest::port = 0;

}  // namespace

// --- Requests ---------------------------------------------------------------

struct RequestCase {
    const char* label;
    std::string request;
    std::string reply;   // handler's reply or the error reply
    std::string report;  // message of the failure report, empty when none
    std::string table;   // handler expected to run, empty when none
    std::string name;
    int params_count;  // -1: no parser
    std::string x;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.label;
}

class RequestTest : public ServerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, DispatchesOrAnswersTheErrorReply)
{
    const RequestCase& c = GetParam();
    Connection client = join();
    kvtest::FdCapture errors(2);
    ASSERT_TRUE(kvtest::send_all(client.request.get(), c.request));
    EXPECT_EQ(kvtest::read_line(client.request.get()), c.reply);
    const std::string reports = errors.finish();

    const std::vector<Call> seen = take_calls();
    if (c.table.empty()) {
        EXPECT_TRUE(seen.empty());
    } else {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].table, c.table);
        EXPECT_EQ(seen[0].name, c.name);
        EXPECT_EQ(seen[0].client_id, client.id);
        EXPECT_EQ(seen[0].has_params, c.params_count >= 0);
        EXPECT_EQ(seen[0].params_count, c.params_count);
        EXPECT_EQ(seen[0].x, c.x);
    }
    if (c.report.empty()) {
        EXPECT_EQ(reports, "");
    } else {
        EXPECT_TRUE(std::regex_search(
            reports, std::regex("^Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, " + c.report + "\n")))
            << reports;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(
        RequestCase{"GetName", "GET status", handled("status"), "", "get", "status", -1, ""},
        RequestCase{"GetWithBodyIgnored", "GET status\n{}", handled("status"), "", "get", "status", -1, ""},
        RequestCase{"GetOtherLetters", "Gxx status", handled("status"), "", "get", "status", -1, ""},
        RequestCase{"GetCarriageReturnBelongsToName", "GET status\r\n", handled("status\\r"), "", "get", "status\\r",
                    -1, ""},
        RequestCase{"PostWithObject", "POST move\n{\"x\": 3}", handled("move"), "", "post", "move", 1, "3"},
        RequestCase{"PostEmptyBody", "POST move\n", handled("move"), "", "post", "move", 0, ""},
        RequestCase{"PutIsPostFromByteFive", "PUT status\n{}", handled("tatus"), "", "post", "tatus", 0, ""},
        RequestCase{"TwoPostsInOneRead", "POST move\n{\"x\": 1}POST move\n{\"x\": 2}", handled("move"), "", "post",
                    "move", 1, "1"},
        RequestCase{"LowerCaseMethod", "get status", error_reply, "Methode incorrect", "", "", 0, ""},
        RequestCase{"NoName", "GET \n", error_reply, "Aucune ressource demandée", "", "", 0, ""},
        RequestCase{"PostNoName", "POST \n{}", error_reply, "Aucune ressource demandée", "", "", 0, ""},
        RequestCase{"SingleP", "P", error_reply, "Aucune ressource demandée", "", "", 0, ""},
        RequestCase{"TextEndsBeforeName", std::string("GE\0 status", 10), error_reply, "Aucune ressource demandée", "",
                    "", 0, ""},
        RequestCase{"PostWithoutBody", "POST move", error_reply, "Absence de parametre en POST", "", "", 0, ""},
        RequestCase{"BadJson", "POST move\n{: 3}", error_reply, "Impossible de parser le JSON", "", "", 0, ""},
        RequestCase{"NoHandler", "GET nothing", error_reply, "Impossible d'executer le callback", "", "", 0, ""},
        RequestCase{"GetOfPostOnlyName", "GET move", error_reply, "Impossible d'executer le callback", "", "", 0, ""},
        RequestCase{"HandlerReturnsMinusOne", "POST minus\n{}", error_reply, "Impossible d'executer le callback",
                    "post", "minus", 0, ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.label; });

TEST_F(ServerTest, HandlerReturningZeroSucceedsAndSendsNothing)
{
    Connection client = join();
    ASSERT_TRUE(kvtest::send_all(client.request.get(), "POST zero\n{}"));
    // Waits until the first request has been read. Sent too soon, "GET status" could land in the
    // same read and be swallowed as part of the POST.
    ASSERT_TRUE(kvtest::eventually([] {
        std::lock_guard<std::mutex> guard(calls_lock);
        return !calls.empty();
    }));
    // The next request's reply is the first bytes on the connection.
    ASSERT_TRUE(kvtest::send_all(client.request.get(), "GET status"));
    // Had the zero handler caused any reply, that line would be read here instead.
    EXPECT_EQ(kvtest::read_line(client.request.get()), handled("status"));
}

TEST_F(ServerTest, OversizeRequestIsReadAsTwoRequests)
{
    Connection client = join();
    // 2048 bytes of a GET of a long name, then a request of its own.
    std::string first = "GET " + std::string(2044, 'n');
    // "GET " and 2044 letters make 4 + 2044 = 2048 bytes, one full read; the 10 bytes of "GET
    // status" are left for the next.
    ASSERT_TRUE(kvtest::send_all(client.request.get(), first + "GET status"));
    // No handler bears the long name, so the first read counts as a failed request, yet the
    // connection stays open.
    EXPECT_EQ(kvtest::read_line(client.request.get()), error_reply);
    EXPECT_EQ(kvtest::read_line(client.request.get()), handled("status"));
}

// --- The three-failures rule -------------------------------------------------

TEST_F(ServerTest, TwoFailuresThenSuccessKeepTheClient)
{
    Connection client = join();
    kvtest::FdCapture out(1);
    // Four failures in all but at most two in a row: a success sets the count back to zero,
    // otherwise the client would end at the fourth request.
    for (const char* request : {"bad", "bad", "GET status", "bad", "bad", "GET status"}) {
        ASSERT_TRUE(kvtest::send_all(client.request.get(), request));
        // Reading the reply before sending again keeps two short requests from merging into one
        // read.
        kvtest::read_line(client.request.get());
    }
    EXPECT_NE(kv::get_client(client.id), nullptr);
    // The end of a client is announced on descriptor 1, so an empty capture confirms that it was
    // kept.
    EXPECT_EQ(out.finish(), "");
}

TEST_F(ServerTest, ThreeFailuresEndTheClient)
{
    Connection client = join();
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(kvtest::send_all(client.request.get(), "bad"));
        // The third failure is still answered before the connection is closed.
        EXPECT_EQ(kvtest::read_line(client.request.get()), error_reply);
    }
    EXPECT_TRUE(kvtest::wait_closed(client.request.get()));
    // Polled because the removal is done by the server's own thread, at a moment the test does not
    // control.
    EXPECT_TRUE(kvtest::eventually([&] { return kv::get_client(client.id) == nullptr; }));
    errors.finish();
    EXPECT_EQ(out.finish(), "Fin client (timeout)\n");
}

TEST_F(ServerTest, ClientThatClosesIsRemoved)
{
    Connection client = join();
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    client.request.reset();
    client.notification.reset();
    EXPECT_TRUE(kvtest::eventually([&] { return kv::get_client(client.id) == nullptr; }));
    const std::string reports = errors.finish();
    EXPECT_EQ(out.finish(), "Fin client (timeout)\n");
    // Each empty read fails as a request without a method, and its error
    // reply cannot reach the client: one line of each per failure.
    for (const char* message : {"Methode incorrect", "Erreur lors de la reception d'une requete du client"}) {
        std::regex line(std::string(", ") + message + "\n");
        // Counts the matches: 3, one for each failure that the rule allows before the client is
        // ended.
        EXPECT_EQ(std::distance(std::sregex_iterator(reports.begin(), reports.end(), line), std::sregex_iterator()), 3)
            << reports;
    }
}

// --- Responses ----------------------------------------------------------------

TEST_F(ServerTest, SendClientToUnknownIdReports)
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kvtest::FdCapture errors(2);
    EXPECT_EQ(kv::send_client(1 << 30, &e), 0);
    EXPECT_TRUE(std::regex_match(
        errors.finish(),
        std::regex("Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, Le client n'existe pas\n")));
}

TEST_F(ServerTest, SendClientFromTheApplicationThreadAndErrUnknown)
{
    Connection client = join();
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_integer(&e, "code", 200);
    kv::add_string(&e, "etat", "ok");
    EXPECT_EQ(kv::send_client(client.id, &e), 1);
    EXPECT_EQ(kv::send_client(client.id, &e), 1);  // the encoder stays usable
    kv::clean_json_encoder(&e);
    kv::send_err_client(client.id, kv::ERR_UNKNOWN);
    const std::string expected = "{\"code\": 200, \"etat\": \"ok\"}\n{\"code\": 200, \"etat\": \"ok\"}\n"
                                 "{\"statut\": \"520\", \"message\": \"Unknown error\"}\n";
    EXPECT_EQ(kvtest::read_exactly(client.request.get(), expected.size()), expected);
}

// --- Notifications -------------------------------------------------------------

namespace {

// The caller owns the result and must pass it to clean_json_encoder after the last send.
kv::JsonEncoder sample_encoder()
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_string(&e, "etat", "ok");
    kv::add_integer(&e, "value", 42);
    return e;
}

// Layout of a notification: method, space, resource, newline, then the object and its newline.
const std::string sample_notification = "POST test\n{\"etat\": \"ok\", \"value\": 42}\n";

}  // namespace

TEST_F(ServerTest, NotifyClientWritesMethodResourceAndObject)
{
    Connection client = join();
    kv::JsonEncoder e = sample_encoder();
    kvtest::HeldClient held(client.id);
    EXPECT_EQ(kv::notify_client(held.get(), "POST", "test", &e), 1);
    kv::JsonEncoder empty;
    kv::ini_encoder(&empty);
    // The method is sent as given, without being checked against GET or POST. The line is 13 bytes
    // and "{}\n" is 3, the 16 added to the read below.
    EXPECT_EQ(kv::notify_client(held.get(), "any method", "r", &empty), 1);
    EXPECT_EQ(kv::notify_client(nullptr, "POST", "test", &e), 0);
    kv::clean_json_encoder(&e);
    EXPECT_EQ(kvtest::read_exactly(client.notification.get(), sample_notification.size() + 16),
              sample_notification + "any method r\n{}\n");
    // Notifications must stay off the request connection, where the client would take them for
    // replies.
    EXPECT_TRUE(kvtest::nothing_pending(client.request.get()));
}

TEST_F(ServerTest, NotifyClientOfARemovedClientIsZeroAndSendsNothing)
{
    Connection client = join();
    // Has to be taken before remove_client: afterwards the id can no longer be looked up, while
    // this hold keeps the pointer usable.
    kvtest::HeldClient held(client.id);
    kv::remove_client(client.id);
    kv::JsonEncoder e = sample_encoder();
    {
        kvtest::FdCapture errors(2);
        EXPECT_EQ(kv::notify_client(held.get(), "POST", "test", &e), 0);
        errors.finish();
    }
    kv::clean_json_encoder(&e);
    // The removal shut the connections down: the peer reads their end, and
    // no byte before it.
    EXPECT_EQ(kvtest::read_once(client.notification.get()), std::optional<std::string>(""));
}

TEST_F(ServerTest, NotifyAllReachesLiveClientsAndSkipsRemovedOnes)
{
    // Clients of earlier tests may still be registered, and a failure to reach one of them would
    // turn notify_all's result into 0.
    kv::clean_clientlist();
    Connection a = join();
    Connection b = join();
    Connection c = join();
    kv::remove_client(b.id);
    kv::JsonEncoder e = sample_encoder();
    kvtest::FdCapture errors(2);
    EXPECT_EQ(kv::notify_all("POST", "test", &e), 1);
    // b's own thread may report its ending meanwhile; notify_all reports nothing.
    EXPECT_EQ(errors.finish().find("notifier"), std::string::npos);
    kv::clean_json_encoder(&e);
    EXPECT_EQ(kvtest::read_exactly(a.notification.get(), sample_notification.size()), sample_notification);
    EXPECT_EQ(kvtest::read_exactly(c.notification.get(), sample_notification.size()), sample_notification);
    EXPECT_TRUE(kvtest::wait_closed(b.notification.get()));
}

TEST_F(ServerTest, NotifyAllGoesOnAfterAFailure)
{
    kv::clean_clientlist();
    Connection a = join();
    Connection b = join();
    Connection c = join();
    // The server's side of b's notification connection can no longer send.
    ::shutdown(kvtest::HeldClient(b.id)->notification->client_fd, SHUT_WR);
    kv::JsonEncoder e = sample_encoder();
    kvtest::FdCapture errors(2);
    // One failure is enough for 0, even though a and c are served.
    EXPECT_EQ(kv::notify_all("POST", "test", &e), 0);
    const std::string reports = errors.finish();
    kv::clean_json_encoder(&e);
    EXPECT_NE(reports.find(", Impossible de notifier le client\n"), std::string::npos) << reports;
    // The clients before and after the failed one get their message all the same.
    EXPECT_EQ(kvtest::read_exactly(a.notification.get(), sample_notification.size()), sample_notification);
    EXPECT_EQ(kvtest::read_exactly(c.notification.get(), sample_notification.size()), sample_notification);
    EXPECT_NE(kv::get_client(b.id), nullptr);  // a failed notification removes nothing
}

TEST_F(ServerTest, NotifyAllWithNoClientSendsNothing)
{
    kv::clean_clientlist();
    kv::JsonEncoder e = sample_encoder();
    // With nobody to notify nothing can fail, so the result is success.
    EXPECT_EQ(kv::notify_all("POST", "test", &e), 1);
    kv::clean_json_encoder(&e);
}

// --- Pairing and the registry's mends ------------------------------------------

TEST_F(ServerTest, ConnectionsArePairedByOrder)
{
    // The first client opens only its request connection: the next
    // notification connection, made by a second client, is paired with it.
    Fd first_request = kvtest::connect_tcp(port);
    // Order matters from here on: the first request connection pairs with second_notification, and
    // this one with third_notification.
    Fd second_request = kvtest::connect_tcp(port);
    Fd second_notification = kvtest::connect_tcp(port + 1);
    Fd third_notification = kvtest::connect_tcp(port + 1);
    const int first = ask_id(first_request.get());
    const int second = ask_id(second_request.get());
    EXPECT_EQ(second, first + 1);
    kv::JsonEncoder e = sample_encoder();
    // The temporary HeldClient lives until the end of the full expression, so the client stays
    // held during notify_client.
    EXPECT_EQ(kv::notify_client(kvtest::HeldClient(first).get(), "POST", "test", &e), 1);
    EXPECT_EQ(kv::notify_client(kvtest::HeldClient(second).get(), "POST", "test", &e), 1);
    kv::clean_json_encoder(&e);
    EXPECT_EQ(kvtest::read_exactly(second_notification.get(), sample_notification.size()), sample_notification);
    EXPECT_EQ(kvtest::read_exactly(third_notification.get(), sample_notification.size()), sample_notification);
}

TEST_F(ServerTest, IdsAfterCleanAreNewAndServed)
{
    Connection before = join();
    // Must start before clean_clientlist, since the old client's thread may print its ending line
    // at once.
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    kv::clean_clientlist();
    // The registry is empty as soon as the call returns, even if the old client's thread is still
    // finishing.
    EXPECT_EQ(kv::get_number_client(), 0);
    // The cleaned client's connections are shut down, which wakes its thread;
    // its reads now fail and it ends by itself.
    EXPECT_TRUE(kvtest::wait_closed(before.request.get()));
    // peek reads the capture without ending it, so it can be polled until the old thread has
    // announced its end.
    EXPECT_TRUE(kvtest::eventually([&] { return out.peek() == "Fin client (timeout)\n"; }));

    Connection after = join();
    EXPECT_GT(after.id, before.id);
    EXPECT_EQ(kv::get_number_client(), 1);
    ASSERT_NE(kv::get_client(after.id), nullptr);
    kv::JsonEncoder e = sample_encoder();
    EXPECT_EQ(kv::notify_all("POST", "test", &e), 1);
    kv::clean_json_encoder(&e);
    EXPECT_EQ(kvtest::read_exactly(after.notification.get(), sample_notification.size()), sample_notification);
    errors.finish();
}

TEST_F(ServerTest, ClientInUseKeepsItsDescriptorsUntilReleased)
{
    Connection victim = join();
    kv::Client* held = kv::client_acquire(victim.id);
    ASSERT_NE(held, nullptr);
    const int request_fd = held->request->client_fd;
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    kv::remove_client(victim.id);
    EXPECT_EQ(kv::get_client(victim.id), nullptr);
    // Still open: a newcomer cannot be given this descriptor number while a
    // late write for the removed client may still use it.
    EXPECT_NE(::fcntl(request_fd, F_GETFD), -1);
    Connection newcomer = join();
    EXPECT_NE(kvtest::HeldClient(newcomer.id)->request->client_fd, request_fd);
    EXPECT_EQ(held->request->send(held->request, "late\n"), 0);
    // The newcomer's next line is the answer to its own request, not the
    // late line.
    EXPECT_EQ(ask_id(newcomer.request.get()), newcomer.id);
    kv::client_release(held);
    EXPECT_TRUE(kvtest::wait_closed(victim.request.get()));
    errors.finish();
    out.finish();
}

TEST_F(ServerTest, LaunchOnAHeldPortFailsAtBind)
{
    kvtest::FdCapture errors(2);
    EXPECT_EQ(kv::launch_tcp_server(port), 0);
    EXPECT_TRUE(std::regex_match(
        errors.finish(),
        std::regex(
            "Erreur dans le fichier server_tcp\\.cpp ligne [0-9]+, Impossible de bind la socket : Address already in "
            "use\n"
            "Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, Impossible de bind les serveurs TCP : "
            "Erreur lors du bind de la socket\n")));
}

// The application's callbacks inside the server: handlers that throw, join
// and leave events, and objects that would not stay one line on the wire.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/text.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;
using kvtest::Fd;
using kvtest::count_matches;

namespace {

// Compared whole with what read_line returns, line end included, wherever a test expects a request
// to fail.
const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

// Events in the order the server's threads told them: "join 3", "request 3",
// "leave 3", ...
class Recorder {
public:
    // Runs on the server's threads, from inside the callbacks, while a test may be reading on its
    // own thread, hence the lock in each method.
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
    }
    // Returns a copy taken under the lock, so a caller can loop over it while the server goes on
    // adding events.
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    size_t count(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // std::count gives a signed number; the cast lets tests compare with 1u without mixing
        // signs. Whole strings are compared, so "leave 1" does not count "leave 12".
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> events_;
};

// Global because the callbacks capture nothing. SetUp empties it, so one test's events never count
// in the next.
Recorder recorder;

// Callbacks and expectations both build their strings here, so they match exactly: event("join",
// 3) gives "join 3".
std::string event(const char* what, int id)
{
    return std::string(what) + " " + std::to_string(id);
}

// An encoder released at the end of the scope.
struct Encoder {
    kv::JsonEncoder e;
    Encoder() { kv::ini_encoder(&e); }
    ~Encoder() { kv::clean_json_encoder(&e); }
    // A copy would hold the same encoder, and both destructors would then clean it.
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    const kv::JsonEncoder* get() const { return &e; }
    std::string text() const
    {
        // The encoded text belongs to the caller and is released with free, so it is copied into
        // the string first.
        char* encoded = kv::json_encode(&e);
        std::string out = encoded;
        std::free(encoded);
        return out;
    }
};

// Builds the regular expression for one complete line of the error output, leaving the source line
// number open. The argument is a pattern too, so special characters in it need escaping, as in
// "boom\\?second line", which matches a literal question mark.
std::string report(const std::string& message_pattern)
{
    return "Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, " + message_pattern + "\n";
}

// A game server of its own for each test, on free ports,
// with handlers that answer, throw or echo, and join and leave callbacks
// that record what they see.
class CallbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder.clear();
        kv::ini_server();
        kv::add_handler("GET", "id", [](int id, kv::JsonParser*) {
            recorder.add(event("request", id));
            Encoder reply;
            kv::add_integer(&reply.e, "id", id);
            kv::send_client(id, reply.get());
            return 1;
        });
        kv::add_handler("POST", "boom",
                        [](int, kv::JsonParser*) -> int { throw std::runtime_error("boom\nsecond line"); });
        kv::add_handler("GET", "int", [](int, kv::JsonParser*) -> int { throw 42; });
        // Echoes a player's text to everyone: the library must not let a
        // line break in it through.
        kv::add_handler("POST", "echo", [](int id, kv::JsonParser* params) {
            char* text = kv::get_string_exact(params, "text");
            Encoder said;
            kv::add_string(&said.e, "text", text != nullptr ? text : "");
            std::free(text);
            kv::notify_all("POST", "said", said.get());
            return kv::send_client(id, said.get()) == 1 ? 1 : -1;
        });
        kv::set_join_handler([](int id) { recorder.add(event("join", id)); });
        kv::set_leave_handler([](int id) {
            recorder.add(event("leave", id));
            if (kv::get_client(id) != nullptr) {
                recorder.add(event("still registered at leave", id));
            }
        });
        port = kvtest::launch_game_ports();
        ASSERT_GT(port, 0);
    }

    void TearDown() override
    {
        // Comes first, so that no callback is running while the handlers and tables below are
        // taken away. Some tests have already shut the server down themselves, so this may be a
        // repeated call.
        kv::shutdown_server();
        kv::set_join_handler(nullptr);
        kv::set_leave_handler(nullptr);
        // No client thread is left to read the tables.
        kv::arraylist_clean(&kv::get);
        kv::arraylist_clean(&kv::post);
    }

    using Connection = kvtest::Player;

    // kvtest::join and kvtest::ask_id, for tests that need the id.
    Connection join() const { return kvtest::join(port, ask_id); }
    // Static, so that it can be handed to kvtest::join as a plain function. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value; on failure the negative id goes
    // back to the caller.
    static int ask_id(int request)
    {
        std::string answer;
        const int id = kvtest::ask_id(request, 2000ms, &answer);
        EXPECT_GE(id, 0) << "no id in " << answer;
        return id;
    }

    int port = 0;
};

}  // namespace

// --- Handlers that throw --------------------------------------------------------

TEST_F(CallbackTest, ThrowingHandlerFailsTheRequestAndEveryoneIsStillServed)
{
    struct Case {
        const char* request;
        const char* report;  // pattern of the report that names the handler
    };
    const Case cases[] = {
        // The line break of what() cannot split the report.
        {"POST boom\n{}", "Exception dans le callback POST boom : boom\\?second line"},
        {"GET int", "Exception dans le callback GET int : exception inconnue"},
    };
    Connection a = join();
    Connection b = join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A new capture of standard error for each case, so the counts below start from zero.
        kvtest::FdCapture errors(2);
        ASSERT_TRUE(kvtest::send_all(a.request.get(), c.request));
        EXPECT_EQ(kvtest::read_line(a.request.get()), error_reply);
        // The thread goes on: a's next request and b's are served.
        EXPECT_EQ(ask_id(a.request.get()), a.id);
        EXPECT_EQ(ask_id(b.request.get()), b.id);
        const std::string reports = errors.finish();
        EXPECT_EQ(count_matches(reports, report(c.report)), 1) << reports;
        EXPECT_EQ(count_matches(reports, report("Erreur lors de la reception d'une requete du client")), 1) << reports;
        // Two line ends in all: the handler's report and the failed request's. A third would mean
        // that the break in "boom\nsecond line" got through.
        EXPECT_EQ(count_matches(reports, "\n"), 2) << reports;
    }
    // Each failed request got exactly one reply, with nothing left over behind it.
    EXPECT_TRUE(kvtest::nothing_pending(a.request.get()));
}

TEST_F(CallbackTest, ThrowingHandlersCountTowardTheThreeFailures)
{
    Connection a = join();
    Connection b = join();
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    // Each reply is read before the next request is sent, so the server sees three separate
    // failures.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(kvtest::send_all(a.request.get(), "POST boom\n{}"));
        EXPECT_EQ(kvtest::read_line(a.request.get()), error_reply);
    }
    EXPECT_TRUE(kvtest::wait_closed(a.request.get()));
    // The leave callback runs on a server thread, possibly after the socket is seen closed, so the
    // test polls for it.
    EXPECT_TRUE(kvtest::eventually([&] { return recorder.count(event("leave", a.id)) == 1; }));
    EXPECT_EQ(kv::get_client(a.id), nullptr);
    // Failures are counted per client: b is still served after a was dropped.
    EXPECT_EQ(ask_id(b.request.get()), b.id);
    errors.finish();
    EXPECT_EQ(out.finish(), "Fin client (timeout)\n");
}

// --- Objects that would not stay one line -------------------------------------

TEST_F(CallbackTest, ObjectsWithALineBreakAreRefusedWhole)
{
    struct Case {
        const char* label;
        std::function<void(kv::JsonEncoder*)> fill;
    };
    const Case cases[] = {
        {"string with a line feed", [](kv::JsonEncoder* e) { kv::add_string(e, "name", "mallory\nPOST joined"); }},
        {"string with a carriage return", [](kv::JsonEncoder* e) { kv::add_string(e, "name", "a\rb"); }},
        {"key", [](kv::JsonEncoder* e) { kv::add_integer(e, "k\ney", 1); }},
        {"after a clean member",
         [](kv::JsonEncoder* e) {
             kv::add_integer(e, "id", 1);
             kv::add_string(e, "text", "\n");
         }},
        {"fragment", [](kv::JsonEncoder* e) { kv::add_value(e, "\"test\": \"aze\nrty\""); }},
        {"uncounted fragment", [](kv::JsonEncoder* e) { kv::add_node(e, "\"n\": \"\r\""); }},
        {"array", [](kv::JsonEncoder* e) { kv::add_array(e, "tab", "[\"a\n\"]"); }},
        {"nested object",
         [](kv::JsonEncoder* e) {
             kv::JsonEncoder inner;
             kv::ini_encoder(&inner);
             kv::add_string(&inner, "deep", "x\ny");
             kv::add_object(e, "obj", inner);
             kv::clean_json_encoder(&inner);
         }},
    };
    Connection a = join();
    Connection b = join();
    const std::string refused = report("Impossible d'envoyer un JSON contenant un saut de ligne");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Encoder encoder;
        c.fill(&encoder.e);
        const std::string before = encoder.text();
        kvtest::FdCapture errors(2);
        EXPECT_EQ(kv::send_client(a.id, encoder.get()), 0);
        EXPECT_EQ(kv::notify_client(kvtest::HeldClient(a.id).get(), "POST", "test", encoder.get()), 0);
        EXPECT_EQ(kv::notify_all("POST", "test", encoder.get()), 0);
        const std::string reports = errors.finish();
        // One report line per refusal, and nothing else.
        EXPECT_EQ(count_matches(reports, refused), 3) << reports;
        EXPECT_EQ(count_matches(reports, "\n"), 3) << reports;
        EXPECT_EQ(encoder.text(), before);  // the encoder's bytes stay as they were
    }
    EXPECT_TRUE(kvtest::nothing_pending(a.request.get()));
    EXPECT_TRUE(kvtest::nothing_pending(a.notification.get()));
    EXPECT_TRUE(kvtest::nothing_pending(b.notification.get()));

    // Any other byte passes, a tab included; what comes first on each
    // connection is this, so nothing refused came late either.
    Encoder plain;
    kv::add_string(&plain.e, "name", "ana\xc3\xafs\tx");
    EXPECT_EQ(kv::send_client(a.id, plain.get()), 1);
    EXPECT_EQ(kv::notify_all("POST", "test", plain.get()), 1);
    const std::string line = "{\"name\": \"ana\xc3\xafs\tx\"}\n";
    EXPECT_EQ(kvtest::read_line(a.request.get()), line);
    EXPECT_EQ(kvtest::read_exactly(a.notification.get(), 10 + line.size()), "POST test\n" + line);
    EXPECT_EQ(kvtest::read_exactly(b.notification.get(), 10 + line.size()), "POST test\n" + line);
}

TEST_F(CallbackTest, PlayerTextWithALineBreakCannotForgeMessages)
{
    Connection a = join();
    Connection b = join();
    kvtest::FdCapture errors(2);
    // The body's string holds a raw line break, which the lenient parser keeps.
    ASSERT_TRUE(kvtest::send_all(a.request.get(), "POST echo\n{\"text\": \"hi\nPOST joined\"}"));
    // The echo is refused, so its handler fails the request: only the error
    // reply reaches a, and nothing reaches b.
    EXPECT_EQ(kvtest::read_line(a.request.get()), error_reply);
    errors.finish();

    // The next echo's answer and notification come first on each side: the
    // refused one left nothing behind, late or not.
    ASSERT_TRUE(kvtest::send_all(a.request.get(), "POST echo\n{\"text\": \"hi\"}"));
    EXPECT_EQ(kvtest::read_line(a.request.get()), "{\"text\": \"hi\"}\n");
    EXPECT_EQ(kvtest::read_line(b.notification.get()), "POST said\n");
    EXPECT_EQ(kvtest::read_line(b.notification.get()), "{\"text\": \"hi\"}\n");
}

// --- Join and leave -----------------------------------------------------------

TEST_F(CallbackTest, JoinComesBeforeTheClientsFirstRequest)
{
    Connection a = join();
    Connection b = join();
    std::vector<std::string> seen;
    // Only a's events are kept, since b's may fall between them. Comparing the whole list then
    // checks the order and also catches a duplicate join or request.
    for (const std::string& e : recorder.all()) {
        if (e == event("join", a.id) || e == event("request", a.id)) {
            seen.push_back(e);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{event("join", a.id), event("request", a.id)}));
    EXPECT_EQ(recorder.count(event("join", b.id)), 1u);
    EXPECT_EQ(recorder.count(event("leave", a.id)), 0u);
}

struct LeaveCase {
    // Also becomes the test's name, where GoogleTest accepts only letters, digits and underscores.
    const char* label;
    // Makes client `id` (of connections `c`) go; true when the call itself
    // waits for the client's thread (shutdown_server).
    std::function<bool(int id, Fd& request, Fd& notification)> cause;
};

// GoogleTest finds this overload by argument type and prints the label instead of the object's raw
// bytes.
void PrintTo(const LeaveCase& c, std::ostream* os)
{
    *os << c.label;
}

class LeaveTest : public CallbackTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveTest, LeaveIsToldOnceWhateverRemovedTheClient)
{
    Connection a = join();
    Connection b = join();
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    // The sockets are passed by reference, so a cause can close a's own connections.
    const bool waited = GetParam().cause(a.id, a.request, a.notification);
    if (waited) {
        EXPECT_EQ(recorder.count(event("leave", a.id)), 1u) << "told before shutdown_server returned";
    }
    EXPECT_TRUE(kvtest::eventually([&] { return recorder.count(event("leave", a.id)) == 1; }));
    // The polling above stops at the first leave; this pause gives a wrong second one time to show
    // up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.count(event("leave", a.id)), 1u);
    EXPECT_EQ(recorder.count(event("still registered at leave", a.id)), 0u);

    // Every client told of its arrival is told of its departure, once.
    kv::shutdown_server();
    errors.finish();
    out.finish();
    // b is checked as well: whatever the cause did to it, the shutdown has removed it by now at
    // the latest.
    for (const Connection* c : {&a, &b}) {
        EXPECT_EQ(recorder.count(event("join", c->id)), 1u);
        EXPECT_EQ(recorder.count(event("leave", c->id)), 1u);
        EXPECT_EQ(recorder.count(event("still registered at leave", c->id)), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, LeaveTest,
                         ::testing::Values(LeaveCase{"client_closes",
                                                     [](int, Fd& request, Fd& notification) {
                                                         request.reset();
                                                         notification.reset();
                                                         return false;
                                                     }},
                                           LeaveCase{"three_failed_requests",
                                                     [](int, Fd& request, Fd&) {
                                                         for (int i = 0; i < 3; i++) {
                                                             EXPECT_TRUE(kvtest::send_all(request.get(), "bad"));
                                                             EXPECT_EQ(kvtest::read_line(request.get()), error_reply);
                                                         }
                                                         return false;
                                                     }},
                                           LeaveCase{"remove_client",
                                                     [](int id, Fd&, Fd&) {
                                                         kv::remove_client(id);
                                                         return false;
                                                     }},
                                           LeaveCase{"clean_clientlist",
                                                     [](int, Fd&, Fd&) {
                                                         kv::clean_clientlist();
                                                         return false;
                                                     }},
                                           LeaveCase{"shutdown_server",
                                                     [](int, Fd&, Fd&) {
                                                         kv::shutdown_server();
                                                         return true;
                                                     }}),
                         [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.label); });

TEST_F(CallbackTest, LeaveMayNotifyTheOthers)
{
    // Replaces the fixture's callback before anyone joins. It captures nothing, as it runs again
    // for b after the test body has ended. The call to notify_all would hang if the server held a
    // lock that it needs while telling the leave.
    kv::set_leave_handler([](int id) {
        Encoder left;
        kv::add_integer(&left.e, "id", id);
        kv::notify_all("POST", "left", left.get());
    });
    Connection a = join();
    Connection b = join();
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    a.request.reset();
    a.notification.reset();
    // A longer limit than elsewhere, since the server must first notice that a has gone.
    EXPECT_EQ(kvtest::read_line(b.notification.get(), 3000ms), "POST left\n");
    EXPECT_EQ(kvtest::read_line(b.notification.get()), "{\"id\": " + std::to_string(a.id) + "}\n");
    errors.finish();
    out.finish();
}

TEST_F(CallbackTest, ExceptionsOfJoinAndLeaveAreReportedAndGoNoFurther)
{
    kv::set_join_handler([](int) { throw std::runtime_error("join failed"); });
    kv::set_leave_handler([](int) { throw std::logic_error("leave failed"); });
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    Connection a = join();  // served although its join threw
    ASSERT_GE(a.id, 0);
    EXPECT_EQ(ask_id(a.request.get()), a.id);
    a.request.reset();
    a.notification.reset();
    const std::string left =
        report("Exception dans le callback de départ du client " + std::to_string(a.id) + " : leave failed");
    EXPECT_TRUE(kvtest::eventually([&] { return count_matches(errors.peek(), left) == 1; })) << errors.peek();
    // The server goes on taking clients.
    Connection b = join();
    EXPECT_GT(b.id, a.id);
    kv::shutdown_server();
    const std::string reports = errors.finish();
    for (const Connection* c : {&a, &b}) {
        const std::string id = std::to_string(c->id);
        EXPECT_EQ(
            count_matches(reports, report("Exception dans le callback d'arrivée du client " + id + " : join failed")),
            1)
            << reports;
        EXPECT_EQ(
            count_matches(reports, report("Exception dans le callback de départ du client " + id + " : leave failed")),
            1)
            << reports;
    }
    out.finish();
}

TEST_F(CallbackTest, ListenersRunBesideTheHandlersAndAThrowingOneStopsNoOther)
{
    const int first = kv::add_client_listener([](int id) { recorder.add(event("listener join", id)); },
                                              [](int id) { recorder.add(event("listener leave", id)); });
    const int thrower = kv::add_client_listener([](int) { throw std::runtime_error("listener failed"); }, nullptr);
    const int second = kv::add_client_listener(nullptr, [](int id) { recorder.add(event("second leave", id)); });
    EXPECT_GT(first, 0);
    EXPECT_NE(first, second);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    Connection a = join();
    a.request.reset();
    a.notification.reset();
    EXPECT_TRUE(kvtest::eventually([&] { return recorder.count(event("second leave", a.id)) == 1; }));
    std::vector<std::string> of_a;
    for (const std::string& e : recorder.all()) {
        if (e.ends_with(" " + std::to_string(a.id)) && !e.starts_with("request")) {
            of_a.push_back(e);
        }
    }
    // The application's handler first, then the listeners in their order.
    EXPECT_EQ(of_a, (std::vector<std::string>{event("join", a.id), event("listener join", a.id), event("leave", a.id),
                                              event("listener leave", a.id), event("second leave", a.id)}));

    // Removed, a listener hears nothing more; the others still do.
    kv::remove_client_listener(first);
    kv::remove_client_listener(thrower);
    Connection b = join();
    kv::shutdown_server();
    kv::remove_client_listener(second);
    const std::string reports = errors.finish();
    out.finish();
    EXPECT_EQ(recorder.count(event("listener join", b.id)), 0u);
    EXPECT_EQ(recorder.count(event("second leave", b.id)), 1u);
    EXPECT_EQ(count_matches(reports, report("Exception dans le callback d'arrivée du client " + std::to_string(a.id) +
                                            " : listener failed")),
              1)
        << reports;
}

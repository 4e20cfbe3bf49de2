// kestrelvaunty-cli as a process, against a server and discovery responders
// run by this test over loopback: what each command prints, and its exit
// status for every kind of outcome.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/process.hpp"
#include "support/remote_process.hpp"
#include "support/reply.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;

namespace {

using kvtest::reply_integer;
using kvtest::reply_string;

// Runs the command-line client as a child process against a server living in the test process, and
// compares its exit status, standard output and standard error with what each situation calls for.
// The suite set-up registers handlers and opens ports once, and the tests share them together with
// a growing client registry. A test that follows one particular client therefore records the
// registry count before starting its process. A table covers the commands that end by themselves;
// the later tests drive longer sessions through notifications, a signal and standard input. The
// values here are the statuses the processes are compared with.
enum Exit { ok = 0, failure = 1, usage = 2, unreachable = 3, timed_out = 4, error_reply = 5 };

const std::string error_line = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";
// The case tables read the CLI's French texts; the tests of its English
// ones give it an English locale.
[[maybe_unused]] const bool french = kvtest::french_locale_for_children();

class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Handlers are registered before the ports open, so the first request to arrive can
        // already find its own.
        kv::ini_server();
        kv::add_handler("GET", "status", [](int id, kv::JsonParser*) { return reply_string(id, "etat", "ok"); });
        // Returns without sending a reply and leaves the connection open, so the client has to run
        // into its own timeout.
        kv::add_handler("GET", "silent", [](int, kv::JsonParser*) { return 0; });
        // Sends back the integer read from the request body: {"x": 5} comes back as {"x": 5},
        // which shows that the body reached the handler parsed.
        kv::add_handler("POST", "echo", [](int id, kv::JsonParser* params) {
            return reply_integer(id, "x", kv::get_integer(params, "x"));
        });
        // The server drops this client: its connections close under the CLI.
        kv::add_handler("GET", "bye", [](int id, kv::JsonParser*) {
            kv::remove_client(id);
            return 0;
        });
        port = kvtest::launch_game_ports();
        // A fatal assertion returns from the set-up at once, so the statics assigned below it keep
        // their previous values.
        ASSERT_NE(port, 0);
        responder1 = kvtest::launch_discovery();
        responder2 = kvtest::launch_discovery();
        ASSERT_NE(responder1, 0);
        ASSERT_NE(responder2, 0);
        closed_port = kvtest::free_tcp_port_pair();
        // The socket stays open for the whole suite and is not read here, so a search sent to its
        // port gets no answer and discovery has to time out.
        silent = new kvtest::Fd(kvtest::udp_socket());
    }

    // The pointer goes back to null because this runs once per suite, and the set-up of the next
    // suite allocates a new socket.
    static void TearDownTestSuite()
    {
        delete silent;
        silent = nullptr;
    }

    // Placeholders of the case tables: {P} the server's request port, {C} a
    // port where nothing listens, {U1} {U2} the responders, {S} a UDP port
    // that answers nothing.
    static std::string fill(std::string text)
    {
        // Built on each call because the ports are known only once the set-up has run, whereas the
        // case tables are written with placeholders beforehand.
        const std::pair<std::string, int> values[] = {{"{P}", port},
                                                      {"{C}", closed_port},
                                                      {"{U1}", responder1},
                                                      {"{U2}", responder2},
                                                      {"{S}", kvtest::local_port(silent->get())}};
        for (const auto& [key, value] : values) {
            // Each replacement restarts the search from the beginning, which ends because the
            // inserted digits contain no placeholder. With responder 40001, "{U1}-{U1}" becomes
            // "40001-{U1}", then "40001-40001".
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
                text.replace(at, key.size(), std::to_string(value));
            }
        }
        return text;
    }

    static std::unique_ptr<kvtest::Process> cli(const std::vector<std::string>& args, bool with_stdin = false,
                                                const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv{KV_CLI_PATH};
        for (const std::string& a : args) {
            argv.push_back(fill(a));
        }
        auto p = kvtest::Process::start(argv, "", with_stdin, env);
        EXPECT_NE(p, nullptr);
        return p;
    }

    // Waits until the CLI started after `before` clients is registered, and
    // gives its id (ids equal positions here: the registry is never cleaned).
    static int wait_for_client(int before)
    {
        // The count taken beforehand doubles as the expected id: with 3 clients registered, the
        // new one is awaited as id 3. Polling is needed because the child connects at its own
        // pace.
        const bool joined = kvtest::eventually([&] { return kv::get_client(before) != nullptr; }, 5000ms);
        EXPECT_TRUE(joined);
        // Callers assert that the id is at least 0, so -1 stops a test before it notifies or
        // removes the wrong client.
        return joined ? before : -1;
    }

    // Sends a one-integer object as a notification: resource "moved", key "x" and value 1 are
    // printed by the listening client as POST moved {"x": 1}.
    static void notify(int id, const char* resource, const char* key, int value)
    {
        kv::JsonEncoder e;
        kv::ini_encoder(&e);
        kv::add_integer(&e, key, value);
        // The temporary HeldClient lives until the end of this full expression, so it covers the
        // whole send. The encoder is cleaned only afterwards because the call reads it.
        EXPECT_EQ(kv::notify_client(kvtest::HeldClient(id).get(), "POST", resource, &e), 1);
        kv::clean_json_encoder(&e);
    }

    static int port;
    static int closed_port;
    static int responder1;
    static int responder2;
    static kvtest::Fd* silent;
};

int CliTest::port = 0;
int CliTest::closed_port = 0;
int CliTest::responder1 = 0;
int CliTest::responder2 = 0;
kvtest::Fd* CliTest::silent = nullptr;

// One row of the table. Arguments and both patterns may hold placeholders, which are replaced only
// when the test runs.
struct CliCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;  // regex over the whole of standard output, after filling
    std::string err;  // regex searched in standard error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CliCase. Without it, a parameter would be shown as raw bytes.
void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << c.label;
}

// Adds the table parameter to the fixture. It counts as a suite of its own, so the inherited
// set-up and tear-down run for it as well as for CliTest, and the ports are assigned anew.
class OneShot : public CliTest, public ::testing::WithParamInterface<CliCase> {};

}  // namespace

TEST_P(OneShot, PrintsAndExitsAsExpected)
{
    const CliCase& c = GetParam();
    auto p = cli(c.args);
    ASSERT_NE(p, nullptr);
    // An empty optional compares unequal to any status, so a process still running after 10
    // seconds fails the test instead of blocking it.
    const std::optional<int> status = p->wait_exit(10s);
    const std::string out = p->out();
    const std::string err = p->err();
    EXPECT_EQ(status, c.status) << out << err;
    // Filling has to come before the regex is built, since braces are repetition syntax there.
    // Standard output must match from end to end, whereas the pattern for standard error may match
    // any part of it.
    EXPECT_TRUE(std::regex_match(out, std::regex(fill(c.out)))) << "stdout: " << out;
    EXPECT_TRUE(std::regex_search(err, std::regex(fill(c.err)))) << "stderr: " << err;
}

// The dots are escaped to match only dots, and the trailing colon lets a port placeholder follow
// directly.
const std::string ip = "127\\.0\\.0\\.1:";

INSTANTIATE_TEST_SUITE_P(
    Commands, OneShot,
    ::testing::Values(
        // Help
        CliCase{"help", {"--help"}, ok, "kestrelvaunty-cli : client[^]*Utilisation :[^]*Codes de sortie :[^]*", "^$"},
        CliCase{"help_discover",
                {"discover", "--help"},
                ok,
                "Utilisation : kestrelvaunty-cli discover [^]*--address[^]*",
                "^$"},
        CliCase{"help_get", {"get", "--help"}, ok, "Utilisation : kestrelvaunty-cli get HÔTE:PORT NOM[^]*", "^$"},
        CliCase{
            "help_post", {"post", "127.0.0.1:{P}", "--help"}, ok, "Utilisation : kestrelvaunty-cli post [^]*", "^$"},
        CliCase{
            "help_listen", {"listen", "--help"}, ok, "Utilisation : kestrelvaunty-cli listen [^]*--count[^]*", "^$"},
        CliCase{"help_shell", {"shell", "--help"}, ok, "Utilisation : kestrelvaunty-cli shell [^]*", "^$"},
        CliCase{"version",
                {"--version"},
                ok,
                "kestrelvaunty-cli " + std::regex_replace(KESTRELVAUNTY_VERSION, std::regex("\\."), "\\.") + "\n",
                "^$"},
        // Usage errors
        CliCase{"no_command", {}, usage, "", "commande manquante\nEssayez « kestrelvaunty-cli --help »"},
        CliCase{"unknown_command", {"frobnicate"}, usage, "", "commande inconnue : frobnicate"},
        CliCase{"missing_argument",
                {"get", "127.0.0.1:{P}"},
                usage,
                "",
                "argument manquant.*\nEssayez « kestrelvaunty-cli get --help »"},
        CliCase{"extra_argument", {"get", "127.0.0.1:{P}", "status", "more"}, usage, "", "argument en trop"},
        CliCase{"address_without_port", {"get", "127.0.0.1", "status"}, usage, "", "adresse invalide"},
        CliCase{
            "port_without_room_for_notifications", {"get", "127.0.0.1:65535", "status"}, usage, "", "adresse invalide"},
        CliCase{"unknown_option",
                {"get", "127.0.0.1:{P}", "status", "--bogus", "1"},
                usage,
                "",
                "option inconnue pour get : --bogus"},
        CliCase{"bad_timeout", {"get", "127.0.0.1:{P}", "status", "--timeout", "abc"}, usage, "", "délai invalide"},
        CliCase{"missing_value",
                {"get", "127.0.0.1:{P}", "status", "--timeout"},
                usage,
                "",
                "valeur manquante après --timeout"},
        CliCase{"bad_json", {"post", "127.0.0.1:{P}", "echo", "{\"x\": 1"}, usage, "", "JSON invalide"},
        CliCase{"not_an_object", {"post", "127.0.0.1:{P}", "echo", "hello"}, usage, "", "JSON invalide"},
        CliCase{"bad_count", {"listen", "127.0.0.1:{P}", "--count", "0"}, usage, "", "nombre invalide pour --count"},
        CliCase{"bad_port", {"discover", "--port", "0"}, usage, "", "port invalide"},
        CliCase{"bad_range", {"discover", "--port", "9-3"}, usage, "", "port invalide"},
        // Answers
        CliCase{"get", {"get", "127.0.0.1:{P}", "status"}, ok, "\\{\"etat\": \"ok\"\\}\n", "^$"},
        CliCase{"get_option_with_equals",
                {"get", "--timeout=1500", "127.0.0.1:{P}", "status"},
                ok,
                "\\{\"etat\": \"ok\"\\}\n",
                "^$"},
        CliCase{"post", {"post", "127.0.0.1:{P}", "echo", "{\"x\": 5}"}, ok, "\\{\"x\": 5\\}\n", "^$"},
        CliCase{"error_reply",
                {"get", "127.0.0.1:{P}", "nope"},
                error_reply,
                "\\{\"statut\": \"400\", \"message\": \"Bad Request\"\\}\n",
                "a répondu une erreur : 400 Bad Request"},
        CliCase{"time_out",
                {"get", "127.0.0.1:{P}", "silent", "--timeout", "200"},
                timed_out,
                "",
                "délai dépassé \\(200 ms\\) en attendant la réponse de 127\\.0\\.0\\.1:{P}"},
        CliCase{"refused",
                {"get", "127.0.0.1:{C}", "status"},
                unreachable,
                "",
                "127\\.0\\.0\\.1:{C} \\(Connection refused\\)"},
        CliCase{"listen_refused", {"listen", "127.0.0.1:{C}"}, unreachable, "", "Connection refused"},
        CliCase{"peer_closed", {"get", "127.0.0.1:{P}", "bye"}, failure, "", "a fermé la connexion"},
        // Discovery
        CliCase{"discover_two",
                {"discover", "--address", "127.0.0.1", "--port", "{U1}", "--port", "{U2}", "--timeout", "300"},
                ok,
                "(" + ip + "{U1}\n" + ip + "{U2}\n|" + ip + "{U2}\n" + ip + "{U1}\n)",
                "^$"},
        CliCase{"discover_range",
                {"discover", "--address", "127.0.0.1", "--port", "{U1}-{U1}", "--timeout", "300"},
                ok,
                ip + "{U1}\n",
                "^$"},
        CliCase{"discover_nobody",
                {"discover", "--address", "127.0.0.1", "--port", "{S}", "--timeout", "200"},
                timed_out,
                "",
                "aucun serveur n'a répondu en 200 ms"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CliTest, InvalidJsonIsRefusedBeforeConnecting)
{
    const int before = kv::get_number_client();
    auto p = cli({"post", "127.0.0.1:{P}", "echo", "{\"x\": }"});
    EXPECT_EQ(p->wait_exit(10s), usage);
    // A client that connects after the CLI's exit is the only newcomer: the
    // server takes connections in order, so one the CLI had opened would
    // have been counted before this one's request is answered.
    kvtest::Player probe = kvtest::connect_player(port);
    ASSERT_TRUE(kvtest::send_all(probe.request.get(), "GET status"));
    EXPECT_EQ(kvtest::read_line(probe.request.get()), "{\"etat\": \"ok\"}\n");
    EXPECT_EQ(kv::get_number_client(), before + 1);
}

TEST_F(CliTest, ListenPrintsEachNotificationUntilTheCount)
{
    const int before = kv::get_number_client();
    auto p = cli({"listen", "127.0.0.1:{P}", "--count", "2", "--timeout", "5000"});
    const int id = wait_for_client(before);
    ASSERT_GE(id, 0);
    notify(id, "moved", "x", 1);
    // The second notification is not sent yet, so the process is still short of its count. Seeing
    // the line now shows that it is written out at once and not held back until exit.
    ASSERT_TRUE(p->wait_for_output("POST moved {\"x\": 1}\n"));
    notify(id, "left", "id", 2);
    // The count of 2 ends the process, well before the 5000 ms of silence allowed by its timeout.
    EXPECT_EQ(p->wait_exit(5s), ok) << p->err();
    EXPECT_EQ(p->out(), "POST moved {\"x\": 1}\nPOST left {\"id\": 2}\n");
}

TEST_F(CliTest, ListenGivesUpAfterSilence)
{
    // No notification is sent, so the 200 ms run out and the status is the same as for a reply
    // that does not come.
    auto p = cli({"listen", "127.0.0.1:{P}", "--timeout", "200"});
    EXPECT_EQ(p->wait_exit(5s), timed_out);
    EXPECT_NE(p->err().find("aucune notification en 200 ms"), std::string::npos) << p->err();
}

TEST_F(CliTest, ListenEndsWhenTheServerDropsIt)
{
    const int before = kv::get_number_client();
    auto p = cli({"listen", "127.0.0.1:{P}"});
    const int id = wait_for_client(before);
    ASSERT_GE(id, 0);
    // Captures what this process writes to its own standard output during the removal. The child's
    // output is read separately, through p.
    kvtest::FdCapture quiet_out(1);
    kv::remove_client(id);
    // The connection had been established, so losing it counts as a failure and not as an
    // unreachable server.
    EXPECT_EQ(p->wait_exit(5s), failure);
    EXPECT_NE(p->err().find("a fermé la connexion des notifications"), std::string::npos) << p->err();
}

TEST_F(CliTest, ListenStopsCleanlyWhenInterrupted)
{
    const int before = kv::get_number_client();
    auto p = cli({"listen", "127.0.0.1:{P}"});
    // Waiting for registration makes the signal interrupt a connected session and not the start-up
    // of the process.
    ASSERT_GE(wait_for_client(before), 0);
    p->signal(SIGINT);
    // Status 0 requires the program to handle SIGINT itself: the default action would kill it
    // without a normal exit.
    EXPECT_EQ(p->wait_exit(5s), ok);
}

TEST_F(CliTest, ShellSessionShowsAnswersAndNotifications)
{
    const int before = kv::get_number_client();
    auto p = cli({"shell", "127.0.0.1:{P}", "--timeout", "300"}, true);
    const int id = wait_for_client(before);
    ASSERT_GE(id, 0);
    // Types one line and waits for its answer before the next, which keeps the answers in a known
    // order for the final match.
    const auto typed = [&](const std::string& line, const std::string& shown) {
        EXPECT_TRUE(p->write_stdin(line + "\n"));
        EXPECT_TRUE(p->wait_for_output(shown)) << line << " -> " << p->out();
    };
    // Diagnostics go to standard error, which is read again on each poll until the message appears
    // or 5 seconds pass.
    const auto typed_error = [&](const std::string& line, const std::string& message) {
        EXPECT_TRUE(p->write_stdin(line + "\n"));
        EXPECT_TRUE(kvtest::eventually([&] { return p->err().find(message) != std::string::npos; }, 5000ms))
            << line << " -> " << p->err();
    };

    // Nothing has been typed yet, so this shows that the shell prints notifications while it waits
    // for input.
    notify(id, "hello", "n", 1);
    EXPECT_TRUE(p->wait_for_output("[notification] POST hello {\"n\": 1}\n"));
    typed("GET status", "{\"etat\": \"ok\"}\n");
    // Spaces around and between the words, and a lower-case verb, are accepted.
    typed("  post echo   {\"x\": 7}  ", "{\"x\": 7}\n");
    typed("GET nope", error_line);
    typed("aide", "Commandes :\n");
    // The 300 ms given on the command line apply to a single request; the session carries on
    // afterwards.
    typed_error("GET silent", "délai dépassé (300 ms)");
    typed_error("bogus", "commande inconnue : bogus");
    typed_error("POST echo", "utilisation : POST nom {json}");
    typed_error("POST echo {bad", "JSON invalide");
    // The session goes on after every one of these.
    typed("# a comment, then an empty line", "");
    // An empty expectation is met by any output, so the proof that the session survived these
    // lines is the answer to the request below.
    typed("", "");
    // Written without waiting for the answer, so that the reply and the next notification can
    // cross.
    EXPECT_TRUE(p->write_stdin("GET status\n"));
    notify(id, "bye", "n", 2);
    EXPECT_TRUE(p->wait_for_output("[notification] POST bye {\"n\": 2}\n"));
    // End of input closes the session with status 0, even though several of the lines above were
    // refused.
    p->close_stdin();
    EXPECT_EQ(p->wait_exit(5s), ok) << p->err();
    // Answers in the order of the lines; the last notification may come
    // before or after the last answer.
    const std::string head = "\\[notification\\] POST hello \\{\"n\": 1\\}\n\\{\"etat\": \"ok\"\\}\n\\{\"x\": 7\\}\n"
                             "\\{\"statut\": \"400\", \"message\": \"Bad Request\"\\}\nCommandes :\n[^]*";
    const std::string bye = "\\[notification\\] POST bye \\{\"n\": 2\\}\n";
    const std::string status = "\\{\"etat\": \"ok\"\\}\n";
    // The [^]* that ends the head absorbs the rest of the help text, then exactly one of the two
    // orders must finish the output.
    EXPECT_TRUE(std::regex_match(p->out(), std::regex(head + "(" + status + bye + "|" + bye + status + ")")))
        << p->out();
}

TEST_F(CliTest, ShellQuitsOnRequestAndWhenTheServerDropsIt)
{
    {
        auto p = cli({"shell", "127.0.0.1:{P}"}, true);
        // Both lines are sent together and standard input stays open, so it is the quit command
        // that ends the shell, after the earlier request has been answered.
        EXPECT_TRUE(p->write_stdin("GET status\nquitter\n"));
        EXPECT_EQ(p->wait_exit(5s), ok);
        EXPECT_EQ(p->out(), "{\"etat\": \"ok\"}\n");
    }
    // Counted after the first shell has ended. Its request was answered, so its client is already
    // in the registry and cannot be mistaken for the next one.
    const int before = kv::get_number_client();
    auto p = cli({"shell", "127.0.0.1:{P}"}, true);
    const int id = wait_for_client(before);
    ASSERT_GE(id, 0);
    kvtest::FdCapture quiet_out(1);
    kv::remove_client(id);
    // Standard input stays open: the shell notices the server by itself.
    EXPECT_EQ(p->wait_exit(5s), failure);
    EXPECT_NE(p->err().find("a fermé la connexion"), std::string::npos) << p->err();
}

// --- Texts in the user's language ----------------------------------------------

struct LocaleCase {
    const char* label;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string out;  // regex searched in standard output
    std::string err;  // regex searched in standard error
};

class Locales : public CliTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(Locales, TheCliSpeaksTheLanguageOfTheLocale)
{
    const LocaleCase& c = GetParam();
    auto p = cli(c.args, false, c.env);
    ASSERT_NE(p, nullptr);
    p->wait_exit(10s);
    EXPECT_TRUE(std::regex_search(p->out(), std::regex(c.out))) << "stdout: " << p->out();
    EXPECT_TRUE(std::regex_search(p->err(), std::regex(c.err))) << "stderr: " << p->err();
}

const std::vector<std::string> lang_french{"LC_ALL=", "LC_MESSAGES=", "LANG=fr_CA.UTF-8"};
const std::vector<std::string> messages_french{"LC_ALL=", "LC_MESSAGES=fr", "LANG=en_GB.UTF-8"};
const std::vector<std::string> all_english{"LC_ALL=en_US.UTF-8", "LC_MESSAGES=fr_FR.UTF-8", "LANG=fr_FR.UTF-8"};
const std::vector<std::string> unset{"LC_ALL=", "LC_MESSAGES=", "LANG="};

INSTANTIATE_TEST_SUITE_P(
    Texts, Locales,
    ::testing::Values(
        LocaleCase{"english_help",
                   kvtest::english_locale,
                   {"--help"},
                   "^kestrelvaunty-cli: command-line client[^]*Usage:[^]*Exit status:",
                   "^$"},
        LocaleCase{"english_command_help",
                   kvtest::english_locale,
                   {"get", "--help"},
                   "^Usage: kestrelvaunty-cli get HOST:PORT NAME",
                   "^$"},
        LocaleCase{"english_usage_error",
                   kvtest::english_locale,
                   {"frobnicate"},
                   "^$",
                   "^kestrelvaunty-cli: unknown command: frobnicate\nTry 'kestrelvaunty-cli --help'\\.\n$"},
        LocaleCase{"no_locale_is_english", unset, {"get", "127.0.0.1:{P}"}, "^$", "missing argument; usage: "},
        LocaleCase{"lc_all_first",
                   all_english,
                   {"get", "127.0.0.1:{P}", "status", "--timeout", "x"},
                   "^$",
                   "invalid time limit"},
        LocaleCase{"lang_french", lang_french, {"--help"}, "Codes de sortie :", "^$"},
        LocaleCase{"lc_messages_before_lang",
                   messages_french,
                   {"frobnicate"},
                   "^$",
                   "^kestrelvaunty-cli : commande inconnue : frobnicate\nEssayez « kestrelvaunty-cli --help »\\.\n$"},
        // The client library's messages and the server's answers stay as they are.
        LocaleCase{"library_messages_as_they_come",
                   kvtest::english_locale,
                   {"get", "127.0.0.1:{P}", "nope"},
                   "\\{\"statut\": \"400\", \"message\": \"Bad Request\"\\}",
                   "a répondu une erreur : 400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- JSON with escape sequences --------------------------------------------------

struct EscapeCase {
    const char* label;
    std::string json;
    std::string escape;  // as the message names it
    int position;        // its character, counted from 1
};

class Escapes : public CliTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(Escapes, AreRefusedWithTheReasonAndTheCharacterBeforeConnecting)
{
    const EscapeCase& c = GetParam();
    const int before = kv::get_number_client();
    auto p = cli({"post", "127.0.0.1:{P}", "echo", c.json}, false, kvtest::english_locale);
    EXPECT_EQ(p->wait_exit(10s), usage);
    const std::string expected = "kestrelvaunty-cli: JSON with an escape sequence, " + c.escape + " at character " +
                                 std::to_string(c.position) + ": the servers' JSON has no escape sequences";
    EXPECT_EQ(p->err().rfind(expected, 0), 0u) << p->err();
    EXPECT_NE(p->err().find(c.json + "\n"), std::string::npos) << p->err();
    EXPECT_EQ(kv::get_number_client(), before);
}

INSTANTIATE_TEST_SUITE_P(Json, Escapes,
                         ::testing::Values(EscapeCase{"quote", "{\"name\": \"al\\\"ice\"}", "\\\"", 13},
                                           EscapeCase{"backslash", "{\"path\": \"a\\\\b\"}", "\\\\", 12},
                                           EscapeCase{"line_break", "{\"text\": \"é\\nx\"}", "\\n", 12},
                                           EscapeCase{"unicode", "{\"x\": \"\\u0041\"}", "\\u", 8}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CliTest, TheShellRefusesAnEscapeAndGoesOn)
{
    auto p = cli({"shell", "127.0.0.1:{P}"}, true);
    EXPECT_TRUE(p->write_stdin("POST echo {\"x\": \"a\\\"b\"}\nGET status\n"));
    EXPECT_TRUE(p->wait_for_output("{\"etat\": \"ok\"}\n")) << p->out() << p->err();
    p->close_stdin();
    EXPECT_EQ(p->wait_exit(5s), ok);
    EXPECT_NE(p->err().find("JSON avec une séquence d'échappement, \\\" au caractère 9 : "), std::string::npos)
        << p->err();
}

// --- The shell on a terminal -------------------------------------------------------

namespace {

// The CLI on a pseudo-terminal, as a user runs it: keys in, the screen's
// bytes out.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string>& argv)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            return;
        }
        const std::string slave = ::ptsname(master_);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; e++) {
            if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG=", 5) != 0 &&
                std::strncmp(*e, "TERM=", 5) != 0) {
                env_strings.emplace_back(*e);
            }
        }
        env_strings.insert(env_strings.end(), {"LANG=C", "TERM=xterm"});
        std::vector<char*> env;
        for (std::string& e : env_strings) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int fd = ::open(slave.c_str(), O_RDWR);
            if (fd < 0 || ::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
                ::_exit(126);
            }
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
    }
    ~Terminal()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            kvtest::wait_child(pid_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return master_ >= 0 && pid_ > 0; }

    void type(const std::string& keys)
    {
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads the screen until it holds `text` `times` times, or the time-out.
    bool shows(const std::string& text, size_t times = 1, std::chrono::milliseconds timeout = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(text) < times) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{master_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return count(text) >= times;
            }
            screen_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    size_t count(const std::string& text) const
    {
        size_t n = 0;
        for (size_t at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) {
            n++;
        }
        return n;
    }

    std::optional<int> wait_exit()
    {
        const int raw = kvtest::wait_child(pid_, 5000ms);
        status_ = WIFEXITED(raw) ? std::optional<int>(WEXITSTATUS(raw)) : std::optional<int>(-1);
        return status_;
    }

    const std::string& screen() const { return screen_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string screen_;
};

}  // namespace

TEST_F(CliTest, TheShellEditsLinesRecallsThemAndCompletesItsCommands)
{
    const int before = kv::get_number_client();
    Terminal t({KV_CLI_PATH, "shell", fill("127.0.0.1:{P}")});
    ASSERT_TRUE(t.started());
    const int id = wait_for_client(before);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(t.shows("> ")) << t.screen();
    const std::string answer = "{\"etat\": \"ok\"}";

    // Tab completes the command; each step below is one more answer.
    const std::vector<std::pair<const char*, std::string>> steps{
        {"completed command", "G\tstatus\r"},
        {"Up recalls the last line", "\x1b[A\r"},
        {"Backspace", "GET statux\x7fs\r"},
        {"Ctrl-A, then a key at the start", "ET status\x01G\r"},
        {"Left arrow, then a key inside", "GET stats\x1b[Du\r"},
        {"Tab completes a request name typed before", "GET st\t\r"},
        {"Up and Down back to the line being typed, Home and Delete",
         "xGET status\x1b[A\x1b[A\x1b[B\x1b[B\x1b[H\x1b[3~\r"},
    };
    size_t answers = 0;
    for (const auto& [what, keys] : steps) {
        SCOPED_TRACE(what);
        t.type(keys);
        EXPECT_TRUE(t.shows(answer, ++answers)) << t.screen();
    }

    // A notification that comes while a line is typed is shown above it,
    // and the line is drawn again, still being typed.
    t.type("GET sta");
    ASSERT_TRUE(t.shows("> GET sta")) << t.screen();
    notify(id, "hello", "n", 1);
    ASSERT_TRUE(t.shows("[notification] POST hello {\"n\": 1}")) << t.screen();
    ASSERT_TRUE(t.shows("> GET sta", 2)) << t.screen();
    EXPECT_LT(t.screen().rfind("[notification]"), t.screen().rfind("> GET sta"));
    t.type("tus\r");
    EXPECT_TRUE(t.shows(answer, ++answers)) << t.screen();

    // No key reaches the screen as a raw escape sequence.
    EXPECT_EQ(t.screen().find("^["), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("\x1b[A"), std::string::npos) << t.screen();
    t.type("\x04");  // Ctrl-D on an empty line ends the shell
    EXPECT_EQ(t.wait_exit(), ok) << t.screen();
}

// kestrelvaunty-cli as a process, against a server and discovery responders
// run by this test over loopback: what each command prints, and its exit
// status for every kind of outcome.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/remote_process.hpp"
#include "support/reply.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;

namespace {

using kvtest::reply_integer;
using kvtest::reply_string;

enum Exit { ok = 0, failure = 1, usage = 2, unreachable = 3, timed_out = 4, error_reply = 5 };

const std::string error_line = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kv::ini_server();
        kv::add_handler("GET", "status", [](int id, kv::JsonParser*) { return reply_string(id, "etat", "ok"); });
        kv::add_handler("GET", "silent", [](int, kv::JsonParser*) { return 0; });
        kv::add_handler("POST", "echo", [](int id, kv::JsonParser* params) {
            return reply_integer(id, "x", kv::get_integer(params, "x"));
        });
        // The server drops this client: its connections close under the CLI.
        kv::add_handler("GET", "bye", [](int id, kv::JsonParser*) {
            kv::remove_client(id);
            return 0;
        });
        port = kvtest::launch_game_ports();
        ASSERT_NE(port, 0);
        responder1 = kvtest::launch_discovery();
        responder2 = kvtest::launch_discovery();
        ASSERT_NE(responder1, 0);
        ASSERT_NE(responder2, 0);
        closed_port = kvtest::free_tcp_port_pair();
        silent = new kvtest::Fd(kvtest::udp_socket());
    }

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
        const std::pair<std::string, int> values[] = {{"{P}", port},
                                                      {"{C}", closed_port},
                                                      {"{U1}", responder1},
                                                      {"{U2}", responder2},
                                                      {"{S}", kvtest::local_port(silent->get())}};
        for (const auto& [key, value] : values) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
                text.replace(at, key.size(), std::to_string(value));
            }
        }
        return text;
    }

    static std::unique_ptr<kvtest::Process> cli(const std::vector<std::string>& args, bool with_stdin = false)
    {
        std::vector<std::string> argv{KV_CLI_PATH};
        for (const std::string& a : args) {
            argv.push_back(fill(a));
        }
        auto p = kvtest::Process::start(argv, "", with_stdin);
        EXPECT_NE(p, nullptr);
        return p;
    }

    // Waits until the CLI started after `before` clients is registered, and
    // gives its id (ids equal positions here: the registry is never cleaned).
    static int wait_for_client(int before)
    {
        const bool joined = kvtest::eventually([&] { return kv::get_client(before) != nullptr; }, 5000ms);
        EXPECT_TRUE(joined);
        return joined ? before : -1;
    }

    static void notify(int id, const char* resource, const char* key, int value)
    {
        kv::JsonEncoder e;
        kv::ini_encoder(&e);
        kv::add_integer(&e, key, value);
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

struct CliCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;  // regex over the whole of standard output, after filling
    std::string err;  // regex searched in standard error
};

void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << c.label;
}

class OneShot : public CliTest, public ::testing::WithParamInterface<CliCase> {};

}  // namespace

TEST_P(OneShot, PrintsAndExitsAsExpected)
{
    const CliCase& c = GetParam();
    auto p = cli(c.args);
    ASSERT_NE(p, nullptr);
    const std::optional<int> status = p->wait_exit(10s);
    const std::string out = p->out();
    const std::string err = p->err();
    EXPECT_EQ(status, c.status) << out << err;
    EXPECT_TRUE(std::regex_match(out, std::regex(fill(c.out)))) << "stdout: " << out;
    EXPECT_TRUE(std::regex_search(err, std::regex(fill(c.err)))) << "stderr: " << err;
}

const std::string ip = "127\\.0\\.0\\.1:";

INSTANTIATE_TEST_SUITE_P(
    Commands, OneShot,
    ::testing::Values(
        // Help
        CliCase{"help", {"--help"}, ok, "kestrelvaunty-cli : client[^]*Utilisation :[^]*Codes de sortie :[^]*", "^$"},
        CliCase{"help_discover", {"discover", "--help"}, ok, "Utilisation : kestrelvaunty-cli discover [^]*--address[^]*", "^$"},
        CliCase{"help_get", {"get", "--help"}, ok, "Utilisation : kestrelvaunty-cli get HÔTE:PORT NOM[^]*", "^$"},
        CliCase{"help_post", {"post", "127.0.0.1:{P}", "--help"}, ok, "Utilisation : kestrelvaunty-cli post [^]*", "^$"},
        CliCase{"help_listen", {"listen", "--help"}, ok, "Utilisation : kestrelvaunty-cli listen [^]*--count[^]*", "^$"},
        CliCase{"help_shell", {"shell", "--help"}, ok, "Utilisation : kestrelvaunty-cli shell [^]*", "^$"},
        CliCase{"version", {"--version"}, ok,
                "kestrelvaunty-cli " + std::regex_replace(KESTRELVAUNTY_VERSION, std::regex("\\."), "\\.") + "\n", "^$"},
        // Usage errors
        CliCase{"no_command", {}, usage, "", "commande manquante\nEssayez « kestrelvaunty-cli --help »"},
        CliCase{"unknown_command", {"frobnicate"}, usage, "", "commande inconnue : frobnicate"},
        CliCase{"missing_argument", {"get", "127.0.0.1:{P}"}, usage, "", "argument manquant.*\nEssayez « kestrelvaunty-cli get --help »"},
        CliCase{"extra_argument", {"get", "127.0.0.1:{P}", "status", "more"}, usage, "", "argument en trop"},
        CliCase{"address_without_port", {"get", "127.0.0.1", "status"}, usage, "", "adresse invalide"},
        CliCase{"port_without_room_for_notifications", {"get", "127.0.0.1:65535", "status"}, usage, "", "adresse invalide"},
        CliCase{"unknown_option", {"get", "127.0.0.1:{P}", "status", "--bogus", "1"}, usage, "", "option inconnue pour get : --bogus"},
        CliCase{"bad_timeout", {"get", "127.0.0.1:{P}", "status", "--timeout", "abc"}, usage, "", "délai invalide"},
        CliCase{"missing_value", {"get", "127.0.0.1:{P}", "status", "--timeout"}, usage, "", "valeur manquante après --timeout"},
        CliCase{"bad_json", {"post", "127.0.0.1:{P}", "echo", "{\"x\": 1"}, usage, "", "JSON invalide"},
        CliCase{"not_an_object", {"post", "127.0.0.1:{P}", "echo", "hello"}, usage, "", "JSON invalide"},
        CliCase{"bad_count", {"listen", "127.0.0.1:{P}", "--count", "0"}, usage, "", "nombre invalide pour --count"},
        CliCase{"bad_port", {"discover", "--port", "0"}, usage, "", "port invalide"},
        CliCase{"bad_range", {"discover", "--port", "9-3"}, usage, "", "port invalide"},
        // Answers
        CliCase{"get", {"get", "127.0.0.1:{P}", "status"}, ok, "\\{\"etat\": \"ok\"\\}\n", "^$"},
        CliCase{"get_option_with_equals", {"get", "--timeout=1500", "127.0.0.1:{P}", "status"}, ok, "\\{\"etat\": \"ok\"\\}\n", "^$"},
        CliCase{"post", {"post", "127.0.0.1:{P}", "echo", "{\"x\": 5}"}, ok, "\\{\"x\": 5\\}\n", "^$"},
        CliCase{"error_reply", {"get", "127.0.0.1:{P}", "nope"}, error_reply,
                "\\{\"statut\": \"400\", \"message\": \"Bad Request\"\\}\n", "a répondu une erreur : 400 Bad Request"},
        CliCase{"time_out", {"get", "127.0.0.1:{P}", "silent", "--timeout", "200"}, timed_out, "",
                "délai dépassé \\(200 ms\\) en attendant la réponse de 127\\.0\\.0\\.1:{P}"},
        CliCase{"refused", {"get", "127.0.0.1:{C}", "status"}, unreachable, "", "127\\.0\\.0\\.1:{C} \\(Connection refused\\)"},
        CliCase{"listen_refused", {"listen", "127.0.0.1:{C}"}, unreachable, "", "Connection refused"},
        CliCase{"peer_closed", {"get", "127.0.0.1:{P}", "bye"}, failure, "", "a fermé la connexion"},
        // Discovery
        CliCase{"discover_two",
                {"discover", "--address", "127.0.0.1", "--port", "{U1}", "--port", "{U2}", "--timeout", "300"}, ok,
                "(" + ip + "{U1}\n" + ip + "{U2}\n|" + ip + "{U2}\n" + ip + "{U1}\n)", "^$"},
        CliCase{"discover_range", {"discover", "--address", "127.0.0.1", "--port", "{U1}-{U1}", "--timeout", "300"}, ok,
                ip + "{U1}\n", "^$"},
        CliCase{"discover_nobody", {"discover", "--address", "127.0.0.1", "--port", "{S}", "--timeout", "200"}, timed_out,
                "", "aucun serveur n'a répondu en 200 ms"}),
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
    ASSERT_TRUE(p->wait_for_output("POST moved {\"x\": 1}\n"));
    notify(id, "left", "id", 2);
    EXPECT_EQ(p->wait_exit(5s), ok) << p->err();
    EXPECT_EQ(p->out(), "POST moved {\"x\": 1}\nPOST left {\"id\": 2}\n");
}

TEST_F(CliTest, ListenGivesUpAfterSilence)
{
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
    kvtest::FdCapture quiet_out(1);
    kv::remove_client(id);
    EXPECT_EQ(p->wait_exit(5s), failure);
    EXPECT_NE(p->err().find("a fermé la connexion des notifications"), std::string::npos) << p->err();
}

TEST_F(CliTest, ListenStopsCleanlyWhenInterrupted)
{
    const int before = kv::get_number_client();
    auto p = cli({"listen", "127.0.0.1:{P}"});
    ASSERT_GE(wait_for_client(before), 0);
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(5s), ok);
}

TEST_F(CliTest, ShellSessionShowsAnswersAndNotifications)
{
    const int before = kv::get_number_client();
    auto p = cli({"shell", "127.0.0.1:{P}", "--timeout", "300"}, true);
    const int id = wait_for_client(before);
    ASSERT_GE(id, 0);
    const auto typed = [&](const std::string& line, const std::string& shown) {
        EXPECT_TRUE(p->write_stdin(line + "\n"));
        EXPECT_TRUE(p->wait_for_output(shown)) << line << " -> " << p->out();
    };
    const auto typed_error = [&](const std::string& line, const std::string& message) {
        EXPECT_TRUE(p->write_stdin(line + "\n"));
        EXPECT_TRUE(kvtest::eventually([&] { return p->err().find(message) != std::string::npos; }, 5000ms))
            << line << " -> " << p->err();
    };

    notify(id, "hello", "n", 1);
    EXPECT_TRUE(p->wait_for_output("[notification] POST hello {\"n\": 1}\n"));
    typed("GET status", "{\"etat\": \"ok\"}\n");
    typed("  post echo   {\"x\": 7}  ", "{\"x\": 7}\n");
    typed("GET nope", error_line);
    typed("aide", "Commandes :\n");
    typed_error("GET silent", "délai dépassé (300 ms)");
    typed_error("bogus", "commande inconnue : bogus");
    typed_error("POST echo", "utilisation : POST nom {json}");
    typed_error("POST echo {bad", "JSON invalide");
    // The session goes on after every one of these.
    typed("# a comment, then an empty line", "");
    typed("", "");
    EXPECT_TRUE(p->write_stdin("GET status\n"));
    notify(id, "bye", "n", 2);
    EXPECT_TRUE(p->wait_for_output("[notification] POST bye {\"n\": 2}\n"));
    p->close_stdin();
    EXPECT_EQ(p->wait_exit(5s), ok) << p->err();
    // Answers in the order of the lines; the last notification may come
    // before or after the last answer.
    const std::string head = "\\[notification\\] POST hello \\{\"n\": 1\\}\n\\{\"etat\": \"ok\"\\}\n\\{\"x\": 7\\}\n"
                             "\\{\"statut\": \"400\", \"message\": \"Bad Request\"\\}\nCommandes :\n[^]*";
    const std::string bye = "\\[notification\\] POST bye \\{\"n\": 2\\}\n";
    const std::string status = "\\{\"etat\": \"ok\"\\}\n";
    EXPECT_TRUE(std::regex_match(p->out(), std::regex(head + "(" + status + bye + "|" + bye + status + ")")))
        << p->out();
}

TEST_F(CliTest, ShellQuitsOnRequestAndWhenTheServerDropsIt)
{
    {
        auto p = cli({"shell", "127.0.0.1:{P}"}, true);
        EXPECT_TRUE(p->write_stdin("GET status\nquitter\n"));
        EXPECT_EQ(p->wait_exit(5s), ok);
        EXPECT_EQ(p->out(), "{\"etat\": \"ok\"}\n");
    }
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

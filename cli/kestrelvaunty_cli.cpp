// kestrelvaunty-cli: a command-line client for kestrelvaunty game servers.
//
//   kestrelvaunty-cli discover [--address A] [--port N[-M]]... [--timeout MS]
//   kestrelvaunty-cli get HOST:PORT NAME [--timeout MS]
//   kestrelvaunty-cli post HOST:PORT NAME JSON [--timeout MS]
//   kestrelvaunty-cli listen HOST:PORT [--count N] [--timeout MS]
//   kestrelvaunty-cli shell HOST:PORT [--timeout MS]
//   kestrelvaunty-cli --version
//
// Answers and notifications go to standard output, one per line; messages
// go to standard error. The exit status tells the outcome apart (see
// exit_status below).
//
// Its own texts are in English, or in French when the locale (LC_ALL,
// LC_MESSAGES or LANG) is French, all in the tables below; the messages of
// the client library (remote::Error) and the servers' answers are shown as
// they come.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "cli/line_editor.hpp"
#include "cli/program_language.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

namespace remote = kestrelvaunty::remote;
using namespace std::chrono_literals;

namespace {

// Turns one command line into one request, search or listening session, and the outcome into an
// exit status. main checks options and positional counts against the table from commands(), then
// hands an Arguments to the chosen runner, which validates values before it touches the network.
// Failures come back as remote::Error values and go through report, which decides both the stream
// and the status. The long-running commands poll in short steps so that they can see the
// interrupted flag set by the signal handler. The shell adds a second thread for notifications, so
// output from both threads passes under output_lock.
constexpr char program[] = "kestrelvaunty-cli";

// Scripts rely on these numbers and general_help lists them again in its text, so both places must
// change together. The enum is unscoped so that its values convert to the int that the runners and
// main return.
enum exit_status : int {
    exit_ok = 0,
    exit_failure = 1,      // the server closed, sent something unreadable, or a system call failed
    exit_usage = 2,        // the command line (or a JSON text, or an address) is wrong
    exit_unreachable = 3,  // connection refused, or no route to the server
    exit_timeout = 4,      // no answer within the time-out (discover: nobody answered)
    exit_error_reply = 5,  // the server answered an error object
};

// How long a loop waits before it looks at its stop flag again.
constexpr auto poll_step = 100ms;
// Widest port range that discover accepts in one --port.
constexpr int max_port_range = 1024;

// --- The program's texts -----------------------------------------------------

struct CommandTexts {
    const char* synopsis;
    const char* help;
};

struct Texts {
    const char* colon;     // between the program's name and a message
    const char* try_help;  // %s: the program, and the command if any
    const char* usage;     // %s %s: the program and a synopsis
    const char* title;
    const char* general_help;  // %s %s: the program twice
    CommandTexts discover, get, post, listen, shell;
    const char* missing_command;
    const char* unknown_command;
    const char* unknown_option;  // %s: the command
    const char* missing_value;
    const char* missing_argument;
    const char* extra_argument;
    const char* usage_is;
    const char* invalid_timeout;
    const char* invalid_port_range;  // %d: the widest range
    const char* nobody_answered;     // %lld: ms
    const char* invalid_address;
    const char* invalid_json;
    const char* json_escape;  // %s: the escape as typed, %zu: its character position
    const char* invalid_count;
    const char* listening;        // %s: the server
    const char* no_notification;  // %lld: ms
    const char* shell_help;
    const char* shell_usage_get;
    const char* shell_usage_post;
    const char* shell_unknown;  // %s: the word typed
    const char* connected;      // %s: the server
    const char* help_word;      // the shell's words for help and quit, completed by Tab
    const char* quit_word;
};

constexpr Texts english{
    ": ",
    "Try '%s --help'.",
    "Usage: %s %s\n\n",
    "%s: command-line client of kestrelvaunty servers\n\nUsage:\n",
    "  %s COMMAND --help\n"
    "  %s --version\n"
    "\n"
    "HOST:PORT is the server's request port; notifications come on PORT + 1.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  other failure (connection closed by the server, unreadable message, system error)\n"
    "  2  usage error (command line, address or JSON not valid)\n"
    "  3  server unreachable (connection refused, no route)\n"
    "  4  time limit exceeded (discover: no server answered)\n"
    "  5  error answer from the server (an object with \"statut\" and \"message\")\n",
    {"discover [--address A] [--port N[-M]]... [--timeout MS]",
     "Looks for kestrelvaunty servers: sends the search phrase over UDP and prints\n"
     "the address and discovery port of every server that answers.\n"
     "\n"
     "  --address A    where the search goes (255.255.255.255, the whole local\n"
     "                 network; 127.0.0.1 for this machine)\n"
     "  --port N[-M]   discovery port, or range of ports; repeatable (18624)\n"
     "  --timeout MS   how long answers are awaited (1000)\n"
     "\n"
     "Status 4 when no server answered.\n"},
    {"get HOST:PORT NAME [--timeout MS]", "Sends \"GET NAME\" to the request port PORT and prints the answer.\n"
                                          "\n"
                                          "  --timeout MS   time limit of the connection and of the answer (2000)\n"},
    {"post HOST:PORT NAME JSON [--timeout MS]",
     "Sends \"POST NAME\" and the JSON object to the request port PORT and prints the\n"
     "answer. The JSON is checked before it is sent; the servers' JSON has no escape\n"
     "sequences, so a backslash is refused.\n"
     "\n"
     "  --timeout MS   time limit of the connection and of the answer (2000)\n"},
    {"listen HOST:PORT [--count N] [--timeout MS]",
     "Connects as a client and prints each notification as it arrives, on one\n"
     "line \"method resource json\", until Ctrl-C.\n"
     "\n"
     "  --count N      stops after N notifications\n"
     "  --timeout MS   gives up (status 4) after MS without a notification\n"},
    {"shell HOST:PORT [--timeout MS]", "Interactive mode: each line typed is a request, \"GET name\" or\n"
                                       "\"POST name {json}\", and its answer is shown; notifications are shown as\n"
                                       "they arrive, after [notification]. On a terminal the line can be edited,\n"
                                       "Up and Down recall earlier lines and Tab completes. Ctrl-D or \"quit\" ends.\n"
                                       "\n"
                                       "  --timeout MS   time limit of the connection and of each answer (2000)\n"},
    "command missing",
    "unknown command: ",
    "unknown option for %s: ",
    "missing value after ",
    "missing argument",
    "extra argument",
    "; usage: ",
    "invalid time limit (milliseconds, 0 to 86400000): ",
    "invalid port (N or N-M, at most %d ports): ",
    "no server answered within %lld ms",
    "invalid address (expected HOST:PORT, PORT from 1 to 65534): ",
    "invalid JSON (an object {...} is expected): ",
    "JSON with an escape sequence, %s at character %zu: the servers' JSON has no escape sequences "
    "(a string ends at the next double quote, a backslash is sent as it is), so a string cannot hold "
    "a double quote, a backslash or a line break: ",
    "invalid number for --count: ",
    "listening to %s (Ctrl-C to stop)",
    "no notification within %lld ms",
    "Commands:\n"
    "  GET name             sends a GET request and shows the answer\n"
    "  POST name {json}     sends a POST request with its JSON object\n"
    "  help                 shows this help\n"
    "  quit                 ends (as Ctrl-D does)\n"
    "Notifications are shown as they arrive, after [notification].\n",
    "usage: GET name",
    "usage: POST name {json}",
    "unknown command: %s (GET, POST, help, quit)",
    "connected to %s; type \"help\" for help, Ctrl-D to end",
    "help",
    "quit",
};

constexpr Texts french{
    " : ",
    "Essayez « %s --help ».",
    "Utilisation : %s %s\n\n",
    "%s : client en ligne de commande des serveurs kestrelvaunty\n\nUtilisation :\n",
    "  %s COMMANDE --help\n"
    "  %s --version\n"
    "\n"
    "HÔTE:PORT est le port de requêtes du serveur ; les notifications arrivent sur\n"
    "PORT + 1.\n"
    "\n"
    "Codes de sortie :\n"
    "  0  succès\n"
    "  1  autre échec (connexion fermée par le serveur, message illisible, erreur système)\n"
    "  2  erreur d'utilisation (ligne de commande, adresse ou JSON invalide)\n"
    "  3  serveur injoignable (connexion refusée, pas de route)\n"
    "  4  délai dépassé (discover : aucun serveur n'a répondu)\n"
    "  5  réponse d'erreur du serveur (objet avec \"statut\" et \"message\")\n",
    {"discover [--address A] [--port N[-M]]... [--timeout MS]",
     "Cherche les serveurs kestrelvaunty : envoie la phrase de recherche en UDP et\n"
     "affiche l'adresse et le port de découverte de chaque serveur qui répond.\n"
     "\n"
     "  --address A    destination de la recherche (255.255.255.255, tout le réseau\n"
     "                 local ; 127.0.0.1 pour cette machine)\n"
     "  --port N[-M]   port de découverte, ou plage de ports ; répétable (18624)\n"
     "  --timeout MS   durée d'écoute des réponses (1000)\n"
     "\n"
     "Code 4 quand aucun serveur n'a répondu.\n"},
    {"get HÔTE:PORT NOM [--timeout MS]", "Envoie « GET NOM » au port de requêtes PORT et affiche la réponse.\n"
                                         "\n"
                                         "  --timeout MS   délai de connexion et de réponse (2000)\n"},
    {"post HÔTE:PORT NOM JSON [--timeout MS]",
     "Envoie « POST NOM » et l'objet JSON au port de requêtes PORT et affiche la\n"
     "réponse. Le JSON est vérifié avant l'envoi ; celui des serveurs n'a pas de\n"
     "séquences d'échappement, une barre oblique inverse est donc refusée.\n"
     "\n"
     "  --timeout MS   délai de connexion et de réponse (2000)\n"},
    {"listen HÔTE:PORT [--count N] [--timeout MS]",
     "Se connecte comme client et affiche chaque notification dès son arrivée, sur\n"
     "une ligne « méthode ressource json », jusqu'à Ctrl-C.\n"
     "\n"
     "  --count N      s'arrête après N notifications\n"
     "  --timeout MS   abandonne (code 4) après MS sans notification\n"},
    {"shell HÔTE:PORT [--timeout MS]", "Mode interactif : chaque ligne tapée est une requête, « GET nom » ou\n"
                                       "« POST nom {json} », et sa réponse s'affiche ; les notifications s'affichent\n"
                                       "dès leur arrivée, précédées de [notification]. Dans un terminal, la ligne se\n"
                                       "corrige, Haut et Bas rappellent les lignes déjà tapées et Tab complète.\n"
                                       "Ctrl-D ou « quitter » termine.\n"
                                       "\n"
                                       "  --timeout MS   délai de connexion et de chaque réponse (2000)\n"},
    "commande manquante",
    "commande inconnue : ",
    "option inconnue pour %s : ",
    "valeur manquante après ",
    "argument manquant",
    "argument en trop",
    " ; utilisation : ",
    "délai invalide (en millisecondes, de 0 à 86400000) : ",
    "port invalide (N ou N-M, au plus %d ports) : ",
    "aucun serveur n'a répondu en %lld ms",
    "adresse invalide (attendu HÔTE:PORT, PORT de 1 à 65534) : ",
    "JSON invalide (un objet {...} est attendu) : ",
    "JSON avec une séquence d'échappement, %s au caractère %zu : le JSON des serveurs n'a pas de "
    "séquences d'échappement (une chaîne finit au guillemet suivant, une barre oblique inverse part "
    "telle quelle), une chaîne ne peut donc contenir ni guillemet, ni barre oblique inverse, ni saut "
    "de ligne : ",
    "nombre invalide pour --count : ",
    "à l'écoute de %s (Ctrl-C pour finir)",
    "aucune notification en %lld ms",
    "Commandes :\n"
    "  GET nom              envoie une requête GET et affiche la réponse\n"
    "  POST nom {json}      envoie une requête POST avec son objet JSON\n"
    "  aide                 affiche cette aide\n"
    "  quitter              termine (comme Ctrl-D)\n"
    "Les notifications s'affichent dès leur arrivée, précédées de [notification].\n",
    "utilisation : GET nom",
    "utilisation : POST nom {json}",
    "commande inconnue : %s (GET, POST, aide, quitter)",
    "connecté à %s ; tapez « aide » pour l'aide, Ctrl-D pour finir",
    "aide",
    "quitter",
};

const Texts& texts()
{
    static const Texts& chosen = kvprogram::french_locale() ? french : english;
    return chosen;
}

using kvprogram::format;

// --- Output -------------------------------------------------------------------

std::mutex output_lock;
// The shell's line editor while it runs: output then goes above the line
// being typed.
kvcli::LineEditor* editor = nullptr;

void print_line(const std::string& line)
{
    std::lock_guard<std::mutex> guard(output_lock);
    if (editor != nullptr) {
        editor->print(line + "\n");
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_message(const std::string& message)
{
    std::lock_guard<std::mutex> guard(output_lock);
    const std::string line = std::string(program) + texts().colon + message + "\n";
    if (editor != nullptr) {
        editor->print(line);
        return;
    }
    std::fputs(line.c_str(), stderr);
}

// Maps library error kinds to the documented statuses. A kind without its own case, including one
// added later, falls to exit_failure.
int exit_for(remote::ErrorKind kind)
{
    switch (kind) {
    case remote::ErrorKind::invalid_argument:
        return exit_usage;
    case remote::ErrorKind::connection_refused:
    case remote::ErrorKind::unreachable:
        return exit_unreachable;
    case remote::ErrorKind::timeout:
        return exit_timeout;
    case remote::ErrorKind::error_reply:
        return exit_error_reply;
    default:
        return exit_failure;
    }
}

// Reports an error and gives its exit status. The server's error object is
// its answer, so it goes to standard output like any other answer.
int report(const remote::Error& error)
{
    if (error.kind == remote::ErrorKind::error_reply) {
        // The error object is printed first, then the message goes to standard error, so a script
        // can still parse standard output when the status is 5.
        print_line(error.reply);
    }
    print_message(error.message);
    return exit_for(error.kind);
}

// Set once and never cleared. The loops of listen and shell test it on each turn, which happens at
// least about every poll_step while they are idle.
std::atomic<bool> interrupted{false};

// A signal handler may do very little: printing or locking here could deadlock with the thread it
// interrupted. It only stores the flag, and the loops do the rest.
extern "C" void on_interrupt(int)
{
    interrupted.store(true);
}

// SIGINT and SIGTERM end listen and shell cleanly instead of killing them.
void catch_interrupts()
{
    // Zeroed flags mean no SA_RESTART, so an interrupted read of standard input fails with EINTR
    // instead of resuming, and LineReader hands control back to the shell loop.
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// --- Command lines ----------------------------------------------------------

struct Command;

// The parsed words after the command name, filled by main before a runner sees them. main has
// already matched option names and the positional count, so runners index positional without
// checking; the option values are still raw text.
struct Arguments {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // in order, repeats kept
    bool help = false;

    // Gives the last value when an option is repeated: with --timeout 100 --timeout 500 it returns
    // 500. An absent option gives nullopt, which differs from an option given with an empty value.
    std::optional<std::string> last(std::string_view name) const
    {
        std::optional<std::string> found;
        for (const auto& [key, value] : options) {
            if (key == name) {
                found = value;
            }
        }
        return found;
    }
};

struct Command {
    const char* name;
    const CommandTexts Texts::*texts;
    std::vector<std::string_view> options;  // each takes a value
    size_t positional;                      // exact count
    std::function<int(const Arguments&)> run;
};

int usage_error(const std::string& message, const char* command = nullptr)
{
    print_message(message);
    const std::string who = std::string(program) + (command != nullptr ? std::string(" ") + command : "");
    std::fprintf(stderr, "%s\n", format(texts().try_help, who.c_str()).c_str());
    return exit_usage;
}

// Accepts a decimal number within both bounds, inclusive, and gives nullopt for anything else, so
// callers never see a partly read value: "250" passes, "250ms" does not.
std::optional<long long> parse_number(const std::string& text, long long lowest, long long highest)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look wrong.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The empty text needs its own test: strtoll returns 0 and leaves end on the terminator, so it
    // would otherwise pass as a zero.
    if (text.empty() || errno != 0 || *end != '\0' || value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

// --timeout MS: an error message when the value is wrong.
std::optional<std::string> read_timeout(const Arguments& args, std::chrono::milliseconds& timeout)
{
    if (const std::optional<std::string> text = args.last("--timeout")) {
        const std::optional<long long> ms = parse_number(*text, 0, 86400000);
        if (!ms) {
            return texts().invalid_timeout + *text;
        }
        timeout = std::chrono::milliseconds(*ms);
    }
    return std::nullopt;
}

// Refuses what parse_endpoint refuses, and also port 65535: 65534 is the highest port whose
// successor, 65535, still exists.
std::optional<remote::Endpoint> read_server(const std::string& text)
{
    std::optional<remote::Endpoint> server = remote::parse_endpoint(text);
    if (server && server->port > 65534) {
        return std::nullopt;  // the notification port P + 1 would not exist
    }
    return server;
}

// --- discover -----------------------------------------------------------------

int run_discover(const Arguments& args)
{
    std::chrono::milliseconds timeout = 1000ms;
    if (const auto wrong = read_timeout(args, timeout)) {
        return usage_error(*wrong, "discover");
    }
    const std::string address = args.last("--address").value_or(remote::default_discovery_address);
    std::vector<int> ports;
    for (const auto& [key, value] : args.options) {
        if (key != "--port") {
            continue;
        }
        const size_t dash = value.find('-');
        const std::optional<int> first = remote::parse_port(value.substr(0, dash));
        const std::optional<int> last = dash == std::string::npos ? first : remote::parse_port(value.substr(dash + 1));
        if (!first || !last || *last < *first || *last - *first >= max_port_range) {
            return usage_error(format(texts().invalid_port_range, max_port_range) + value, "discover");
        }
        for (int port = *first; port <= *last; ++port) {
            ports.push_back(port);
        }
    }
    if (ports.empty()) {
        ports.push_back(remote::default_discovery_port);
    }
    remote::Result<std::vector<remote::Endpoint>> found = remote::discover(address, ports, timeout);
    if (!found) {
        return report(found.error());
    }
    if (found->empty()) {
        print_message(format(texts().nobody_answered, static_cast<long long>(timeout.count())));
        return exit_timeout;
    }
    for (const remote::Endpoint& server : *found) {
        print_line(server.to_string());
    }
    return exit_ok;
}

// --- get, post ----------------------------------------------------------------

// What is wrong with a JSON object typed by the user, if anything. The
// servers' dialect has no escape sequences: a backslash is sent as it is
// and a string ends at the next double quote, so {"name": "al\"ice"}, valid
// JSON elsewhere, would reach the server as something else. Any backslash
// is refused, with the escape it starts and where.
size_t characters_before(std::string_view text, size_t at)
{
    size_t n = 0;
    for (size_t i = 0; i < at; i++) {
        n += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 ? 0 : 1;
    }
    return n;
}

std::optional<std::string> json_problem(std::string_view json)
{
    if (const size_t at = json.find('\\'); at != std::string_view::npos) {
        const std::string escape(json.substr(at, at + 1 < json.size() ? 2 : 1));
        return format(texts().json_escape, escape.c_str(), characters_before(json, at) + 1) + std::string(json);
    }
    if (!remote::JsonObject::parse(json)) {
        return texts().invalid_json + std::string(json);
    }
    return std::nullopt;
}

int run_request(const Arguments& args, bool is_post)
{
    const char* command = is_post ? "post" : "get";
    std::chrono::milliseconds timeout = remote::default_timeout;
    if (const auto wrong = read_timeout(args, timeout)) {
        return usage_error(*wrong, command);
    }
    const std::optional<remote::Endpoint> server = read_server(args.positional[0]);
    if (!server) {
        return usage_error(texts().invalid_address + args.positional[0], command);
    }
    // Checked before connecting, so that a typo costs no connection.
    if (is_post) {
        if (const std::optional<std::string> wrong = json_problem(args.positional[2])) {
            return usage_error(*wrong, command);
        }
    }
    remote::Result<remote::Connection> connection = remote::Connection::open(*server, timeout);
    if (!connection) {
        return report(connection.error());
    }
    remote::Result<std::string> answer = is_post ? connection->post(args.positional[1], args.positional[2], timeout)
                                                 : connection->get(args.positional[1], timeout);
    if (!answer) {
        return report(answer.error());
    }
    print_line(*answer);
    return exit_ok;
}

// --- listen -------------------------------------------------------------------

std::string notification_line(const remote::Notification& n)
{
    // Used by listen as it is and by the shell behind a prefix, so a change of format shows in
    // both.
    return n.method + " " + n.resource + " " + n.json;
}

int run_listen(const Arguments& args)
{
    std::optional<std::chrono::milliseconds> silence;
    if (args.last("--timeout")) {
        std::chrono::milliseconds value{0};
        if (const auto wrong = read_timeout(args, value)) {
            return usage_error(*wrong, "listen");
        }
        silence = value;
    }
    std::optional<long long> count;
    if (const std::optional<std::string> text = args.last("--count")) {
        count = parse_number(*text, 1, 1000000000);
        if (!count) {
            return usage_error(texts().invalid_count + *text, "listen");
        }
    }
    const std::optional<remote::Endpoint> server = read_server(args.positional[0]);
    if (!server) {
        return usage_error(texts().invalid_address + args.positional[0], "listen");
    }
    catch_interrupts();
    remote::Result<remote::Connection> connection =
        remote::Connection::open(*server, silence.value_or(remote::default_timeout));
    if (!connection) {
        return report(connection.error());
    }
    // On standard error, so that standard output holds notifications only.
    print_message(format(texts().listening, server->to_string().c_str()));
    long long seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (!interrupted.load() && (!count || seen < *count)) {
        remote::Result<remote::Notification> n = connection->next_notification(poll_step);
        if (n) {
            print_line(notification_line(*n));
            ++seen;
            quiet_since = std::chrono::steady_clock::now();
            continue;
        }
        if (n.error().kind != remote::ErrorKind::timeout) {
            return report(n.error());
        }
        if (silence && std::chrono::steady_clock::now() - quiet_since >= *silence) {
            print_message(format(texts().no_notification, static_cast<long long>(silence->count())));
            return exit_timeout;
        }
    }
    return exit_ok;
}

// --- shell --------------------------------------------------------------------

// Lines of standard input, read without blocking the caller for long, so
// that the shell notices a server that has gone.
class LineReader {
public:
    using Status = kvcli::LineEditor::Status;

    // Hands out buffered lines first, then waits for more input. For "GET a", a newline, "quit"
    // and end of file, successive calls give "GET a", then "quit", then end. The line argument
    // changes only when the status is line.
    Status next(std::string& line, std::chrono::milliseconds wait)
    {
        for (;;) {
            // Looked up before polling because one read may bring several lines. Polling first
            // would wait for new input while complete lines sit in the buffer.
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return Status::line;
            }
            if (ended_) {
                if (pending_.empty()) {
                    return Status::end;
                }
                // exchange empties the buffer as it hands over the text, so the next call finds it
                // empty and returns end.
                line = std::exchange(pending_, {});  // a last line without its newline
                return Status::line;
            }
            pollfd p{0, POLLIN, 0};
            // read follows only once poll reports something, so an idle terminal holds the caller
            // for one wait at most and not until Enter is pressed.
            const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                return Status::none;
            }
            char buffer[4096];
            const ssize_t n = ready < 0 ? -1 : ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                return Status::none;
            }
            // Zero is end of file and a negative value is a real error, EINTR being handled above.
            // Both count as the end, and the loop goes round again to deliver any unfinished last
            // line.
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    // Bytes read but not yet returned. They may hold several lines or the start of one, and they
    // persist between calls.
    std::string pending_;
    bool ended_ = false;
};

// Returns a view into the caller's text, valid only as long as that text. Carriage returns are
// stripped too, so input with Windows line ends works.
std::string_view trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    // The length comes from both ends: in "  GET a " the first kept index is 2 and the last is 6,
    // giving 5 characters.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone, which is enough
// to make command words case-insensitive.
std::string upper(std::string_view word)
{
    std::string out(word);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// One typed line. Returns an exit status when the shell must end.
std::optional<int> shell_line(remote::Connection& connection, std::string_view typed, std::chrono::milliseconds timeout)
{
    const std::string_view line = trim(typed);
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    const size_t space = line.find_first_of(" \t");
    const std::string word = upper(line.substr(0, space));
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : trim(line.substr(space + 1));
    if (word == "AIDE" || word == "HELP" || word == "?") {
        const std::string help = texts().shell_help;
        print_line(help.substr(0, help.size() - 1));
        return std::nullopt;
    }
    if (word == "QUITTER" || word == "QUIT" || word == "EXIT") {
        return exit_ok;
    }
    std::optional<remote::Result<std::string>> answer;
    if (word == "GET") {
        if (rest.empty()) {
            print_message(texts().shell_usage_get);
            return std::nullopt;
        }
        answer.emplace(connection.get(rest, timeout));
    } else if (word == "POST") {
        const size_t name_end = rest.find_first_of(" \t");
        const std::string_view json =
            name_end == std::string_view::npos ? std::string_view() : trim(rest.substr(name_end));
        if (rest.empty() || json.empty()) {
            print_message(texts().shell_usage_post);
            return std::nullopt;
        }
        if (json.find('\\') != std::string_view::npos) {
            print_message(*json_problem(json));
            return std::nullopt;
        }
        answer.emplace(connection.post(rest.substr(0, name_end), json, timeout));
    } else {
        print_message(format(texts().shell_unknown, std::string(line.substr(0, space)).c_str()));
        return std::nullopt;
    }
    if (*answer) {
        print_line(answer->value());
        return std::nullopt;
    }
    const remote::Error& error = answer->error();
    switch (error.kind) {
    case remote::ErrorKind::error_reply:
        print_line(error.reply);  // the server's answer; the shell goes on
        return std::nullopt;
    case remote::ErrorKind::invalid_argument:
    case remote::ErrorKind::timeout:
        print_message(error.message);
        return std::nullopt;
    default:
        return report(error);
    }
}

// Tab in the shell: the commands first, then the names of the requests
// already typed in this session for GET and POST.
std::vector<std::string> complete_shell_word(const std::vector<std::string>& before, const std::string& prefix)
{
    std::vector<std::string> words;
    const auto offer = [&](const std::string& word) {
        if (word.compare(0, prefix.size(), prefix) == 0 && std::find(words.begin(), words.end(), word) == words.end()) {
            words.push_back(word);
        }
    };
    if (before.empty()) {
        const std::string typed = upper(prefix);
        for (const char* command : {"GET", "POST"}) {
            if (std::string_view(command).substr(0, typed.size()) == typed) {
                words.push_back(command);
            }
        }
        offer(texts().help_word);
        offer(texts().quit_word);
    } else if (before.size() == 1 && editor != nullptr) {
        const std::string method = upper(before[0]);
        for (const std::string& line : editor->history()) {
            const std::vector<std::string_view> typed = [&line] {
                std::vector<std::string_view> w;
                std::string_view rest = trim(line);
                while (!rest.empty() && w.size() < 2) {
                    const size_t end = rest.find_first_of(" \t");
                    w.push_back(rest.substr(0, end));
                    rest = end == std::string_view::npos ? std::string_view() : trim(rest.substr(end));
                }
                return w;
            }();
            if (typed.size() == 2 && upper(typed[0]) == method && (method == "GET" || method == "POST")) {
                offer(std::string(typed[1]));
            }
        }
    }
    return words;
}

int run_shell(const Arguments& args)
{
    std::chrono::milliseconds timeout = remote::default_timeout;
    if (const auto wrong = read_timeout(args, timeout)) {
        return usage_error(*wrong, "shell");
    }
    const std::optional<remote::Endpoint> server = read_server(args.positional[0]);
    if (!server) {
        return usage_error(texts().invalid_address + args.positional[0], "shell");
    }
    catch_interrupts();
    remote::Result<remote::Connection> opened = remote::Connection::open(*server, timeout);
    if (!opened) {
        return report(opened.error());
    }
    remote::Connection& connection = *opened;
    // On a terminal, lines are edited and recalled; from a pipe or a file
    // they are read as they come.
    std::unique_ptr<kvcli::LineEditor> line_editor;
    if (::isatty(0) == 1 && ::isatty(1) == 1) {
        print_message(format(texts().connected, server->to_string().c_str()));
        line_editor = std::make_unique<kvcli::LineEditor>(0, "> ", complete_shell_word);
        if (line_editor->usable()) {
            std::lock_guard<std::mutex> guard(output_lock);
            editor = line_editor.get();
        } else {
            line_editor.reset();
        }
    }

    // Notifications are shown from their own thread, as they arrive, while
    // this one waits for lines and answers.
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    std::optional<remote::Error> closing;
    std::thread shower([&] {
        while (!stop.load()) {
            remote::Result<remote::Notification> n = connection.next_notification(poll_step);
            if (n) {
                print_line("[notification] " + notification_line(*n));
            } else if (n.error().kind != remote::ErrorKind::timeout) {
                closing = n.error();
                closed.store(true);
                return;
            }
        }
        // Whatever came with the last answers is shown before leaving.
        while (remote::Result<remote::Notification> n = connection.next_notification(poll_step)) {
            print_line("[notification] " + notification_line(*n));
        }
    });

    int status = exit_ok;
    LineReader input;
    std::string line;
    while (!interrupted.load()) {
        if (closed.load()) {
            status = report(*closing);
            break;
        }
        const LineReader::Status got = line_editor ? line_editor->next(line, poll_step) : input.next(line, poll_step);
        if (got == LineReader::Status::end) {
            break;
        }
        if (got == LineReader::Status::none) {
            continue;
        }
        if (const std::optional<int> done = shell_line(connection, line, timeout)) {
            status = *done;
            break;
        }
    }
    stop.store(true);
    shower.join();
    {
        std::lock_guard<std::mutex> guard(output_lock);
        editor = nullptr;
    }
    return status;
}

// --- Entry --------------------------------------------------------------------

const std::vector<Command>& commands()
{
    static const std::vector<Command> table = {
        {"discover", &Texts::discover, {"--address", "--port", "--timeout"}, 0, run_discover},
        {"get", &Texts::get, {"--timeout"}, 2, [](const Arguments& a) { return run_request(a, false); }},
        {"post", &Texts::post, {"--timeout"}, 3, [](const Arguments& a) { return run_request(a, true); }},
        {"listen", &Texts::listen, {"--count", "--timeout"}, 1, run_listen},
        {"shell", &Texts::shell, {"--timeout"}, 1, run_shell},
    };
    return table;
}

const char* synopsis(const Command& c)
{
    return (texts().*c.texts).synopsis;
}

void general_help(std::FILE* out)
{
    std::fprintf(out, texts().title, program);
    for (const Command& c : commands()) {
        std::fprintf(out, "  %s %s\n", program, synopsis(c));
    }
    std::fprintf(out, texts().general_help, program, program);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage_error(texts().missing_command);
    }
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h" || first == "help" || first == "aide") {
        general_help(stdout);
        return exit_ok;
    }
    if (first == "--version") {
        std::printf("%s %s\n", program, KESTRELVAUNTY_VERSION);
        return exit_ok;
    }
    const Command* command = nullptr;
    for (const Command& c : commands()) {
        if (first == c.name) {
            command = &c;
        }
    }
    if (command == nullptr) {
        return usage_error(texts().unknown_command + std::string(first));
    }

    Arguments args;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help") {
            args.help = true;
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        bool known = false;
        for (const std::string_view option : command->options) {
            known = known || option == name;
        }
        if (!known) {
            return usage_error(format(texts().unknown_option, command->name) + name, command->name);
        }
        if (equals != std::string::npos) {
            args.options.emplace_back(name, arg.substr(equals + 1));
        } else if (i + 1 < argc) {
            args.options.emplace_back(name, argv[++i]);
        } else {
            return usage_error(texts().missing_value + name, command->name);
        }
    }
    if (args.help) {
        std::printf(texts().usage, program, synopsis(*command));
        std::fputs((texts().*command->texts).help, stdout);
        return exit_ok;
    }
    if (args.positional.size() != command->positional) {
        return usage_error(std::string(args.positional.size() < command->positional ? texts().missing_argument
                                                                                    : texts().extra_argument) +
                               texts().usage_is + program + " " + synopsis(*command),
                           command->name);
    }
    return command->run(args);
}

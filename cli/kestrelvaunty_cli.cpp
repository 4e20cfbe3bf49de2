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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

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

// Shared by standard output and standard error, because both may reach the same terminal. It is
// not recursive: print_line and print_message must not call each other while they hold it.
std::mutex output_lock;

// The text, its newline and the flush happen under one lock, so a notification from the shell's
// second thread cannot land in the middle of an answer.
void print_line(const std::string& line)
{
    std::lock_guard<std::mutex> guard(output_lock);
    // Written by length rather than as a C string, so a zero byte inside an answer does not cut it
    // short.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // When standard output is a pipe it is fully buffered; without this flush a reader of listen
    // would see notifications late and in blocks.
    std::fflush(stdout);
}

void print_message(const std::string& message)
{
    std::lock_guard<std::mutex> guard(output_lock);
    std::fprintf(stderr, "%s : %s\n", program, message.c_str());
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

// One row of the command table. main uses it to find the runner, to accept or refuse options and
// to check the count of positionals, so a new command needs a row and a runner but no change in
// main.
struct Command {
    const char* name;
    const char* synopsis;
    const char* help;
    std::vector<std::string_view> options;  // each takes a value
    size_t positional;                      // exact count
    std::function<int(const Arguments&)> run;
};

// Prints the message and a hint naming the help to ask for, then returns exit_usage so that
// callers can return the call itself. Without a command the hint points to the general help.
int usage_error(const std::string& message, const char* command = nullptr)
{
    print_message(message);
    std::fprintf(stderr, "Essayez « %s%s%s --help ».\n", program, command != nullptr ? " " : "",
                 command != nullptr ? command : "");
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
            return "délai invalide (en millisecondes, de 0 à 86400000) : " + *text;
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
    // Walks all the options instead of calling last, because each --port adds to the list while
    // the other options keep only their final value.
    for (const auto& [key, value] : args.options) {
        if (key != "--port") {
            continue;
        }
        const size_t dash = value.find('-');
        // Without a dash, substr takes the whole value and the last port equals the first.
        // 18624-18626 splits at the dash and adds three ports.
        const std::optional<int> first = remote::parse_port(value.substr(0, dash));
        const std::optional<int> last = dash == std::string::npos ? first : remote::parse_port(value.substr(dash + 1));
        // The difference is one less than the number of ports, hence the >=: 1000-2023 differs by
        // 1023 and gives the 1024 ports allowed, while 1000-2024 is refused. The limit holds for
        // each --port, not for their sum.
        if (!first || !last || *last < *first || *last - *first >= max_port_range) {
            return usage_error("port invalide (N ou N-M, au plus " + std::to_string(max_port_range) +
                                   " ports) : " + value,
                               "discover");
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
    // A search that worked but found nobody is a success for the library, so it is turned into the
    // time-out status here.
    if (found->empty()) {
        print_message("aucun serveur n'a répondu en " + std::to_string(timeout.count()) + " ms");
        return exit_timeout;
    }
    for (const remote::Endpoint& server : *found) {
        print_line(server.to_string());
    }
    return exit_ok;
}

// --- get, post ----------------------------------------------------------------

int run_request(const Arguments& args, bool is_post)
{
    const char* command = is_post ? "post" : "get";
    std::chrono::milliseconds timeout = remote::default_timeout;
    if (const auto wrong = read_timeout(args, timeout)) {
        return usage_error(*wrong, command);
    }
    const std::optional<remote::Endpoint> server = read_server(args.positional[0]);
    if (!server) {
        return usage_error("adresse invalide (attendu HÔTE:PORT, PORT de 1 à 65534) : " + args.positional[0], command);
    }
    // Checked before connecting, so that a typo costs no connection.
    if (is_post && !remote::JsonObject::parse(args.positional[2])) {
        return usage_error("JSON invalide (un objet {...} est attendu) : " + args.positional[2], command);
    }
    remote::Result<remote::Connection> connection = remote::Connection::open(*server, timeout);
    if (!connection) {
        return report(connection.error());
    }
    // The time-out applies to opening and then again to the answer; it is not one budget shared by
    // the two steps.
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

// Ends with success after --count notifications or an interrupt, with exit_timeout after too long
// a silence, and with the status of the error on any other failure.
int run_listen(const Arguments& args)
{
    // Left empty without --timeout, meaning wait for ever. It cannot simply start at the default,
    // which would end a quiet session nobody asked to limit.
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
            return usage_error("nombre invalide pour --count : " + *text, "listen");
        }
    }
    const std::optional<remote::Endpoint> server = read_server(args.positional[0]);
    if (!server) {
        return usage_error("adresse invalide (attendu HÔTE:PORT, PORT de 1 à 65534) : " + args.positional[0], "listen");
    }
    // Installed before connecting, so a signal during the opening only sets the flag; if the
    // connection still succeeds, the loop below ends at its first test.
    catch_interrupts();
    remote::Result<remote::Connection> connection =
        remote::Connection::open(*server, silence.value_or(remote::default_timeout));
    if (!connection) {
        return report(connection.error());
    }
    // On standard error, so that standard output holds notifications only.
    print_message("à l'écoute de " + server->to_string() + " (Ctrl-C pour finir)");
    long long seen = 0;
    // Measured from the moment the connection is open, so time spent connecting does not count as
    // silence. The steady clock keeps a change of the system time from ending the wait early or
    // late.
    auto quiet_since = std::chrono::steady_clock::now();
    while (!interrupted.load() && (!count || seen < *count)) {
        // Waits only one short step, so a time-out here is normal and just means going round to
        // test the interrupt and the silence limit.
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
        // Tested only after an empty step, so the limit is rounded up to the next one: with
        // --timeout 250 and steps of 100 ms, the wait ends near 300 ms.
        if (silence && std::chrono::steady_clock::now() - quiet_since >= *silence) {
            print_message("aucune notification en " + std::to_string(silence->count()) + " ms");
            return exit_timeout;
        }
    }
    return exit_ok;
}

// --- shell --------------------------------------------------------------------

const char shell_help[] =
    "Commandes :\n"
    "  GET nom              envoie une requête GET et affiche la réponse\n"
    "  POST nom {json}      envoie une requête POST avec son objet JSON\n"
    "  aide                 affiche cette aide\n"
    "  quitter              termine (comme Ctrl-D)\n"
    "Les notifications s'affichent dès leur arrivée, précédées de [notification].\n";

// Lines of standard input, read without blocking the caller for long, so
// that the shell notices a server that has gone.
class LineReader {
public:
    // none means that no full line is ready yet and the caller should try again; end means that
    // input is over and nothing is left to hand out.
    enum class Status { line, none, end };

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
    // The name and JSON keep their case, since only the command word goes through upper. For "post
    // door {}" the word is POST and rest is "door {}".
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : trim(line.substr(space + 1));
    if (word == "AIDE" || word == "HELP" || word == "?") {
        // Two characters are left out: the terminating zero that sizeof counts, and the final
        // newline that print_line adds itself.
        print_line(std::string(shell_help, sizeof shell_help - 2));
        return std::nullopt;
    }
    if (word == "QUITTER" || word == "QUIT" || word == "EXIT") {
        return exit_ok;
    }
    // Stays empty until GET or POST fills it; the other branches return first, so it always holds
    // a result when it is dereferenced below.
    std::optional<remote::Result<std::string>> answer;
    if (word == "GET") {
        if (rest.empty()) {
            print_message("utilisation : GET nom");
            return std::nullopt;
        }
        answer.emplace(connection.get(rest, timeout));
    } else if (word == "POST") {
        const size_t name_end = rest.find_first_of(" \t");
        const std::string_view json = name_end == std::string_view::npos ? std::string_view() : trim(rest.substr(name_end));
        if (rest.empty() || json.empty()) {
            print_message("utilisation : POST nom {json}");
            return std::nullopt;
        }
        answer.emplace(connection.post(rest.substr(0, name_end), json, timeout));
    } else {
        print_message("commande inconnue : " + std::string(line.substr(0, space)) + " (GET, POST, aide, quitter)");
        return std::nullopt;
    }
    // The star matters: it tests whether the request succeeded, while testing the optional itself
    // would be true even for an error.
    if (*answer) {
        print_line(answer->value());
        return std::nullopt;
    }
    const remote::Error& error = answer->error();
    // An error object, a refused argument or a late answer concerns one request, so the shell
    // continues. Other kinds end it through report, which also chooses the exit status.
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

// Two threads share the connection: this one sends requests, the other only takes notifications.
// They communicate through stop and closed, and both print through the locked helpers.
int run_shell(const Arguments& args)
{
    std::chrono::milliseconds timeout = remote::default_timeout;
    if (const auto wrong = read_timeout(args, timeout)) {
        return usage_error(*wrong, "shell");
    }
    const std::optional<remote::Endpoint> server = read_server(args.positional[0]);
    if (!server) {
        return usage_error("adresse invalide (attendu HÔTE:PORT, PORT de 1 à 65534) : " + args.positional[0], "shell");
    }
    catch_interrupts();
    remote::Result<remote::Connection> opened = remote::Connection::open(*server, timeout);
    if (!opened) {
        return report(opened.error());
    }
    remote::Connection& connection = *opened;
    // The greeting is for a person at a terminal; when commands come from a pipe or a file,
    // standard error stays free of it.
    if (::isatty(0) == 1) {
        print_message("connecté à " + server->to_string() + " ; tapez « aide » pour l'aide, Ctrl-D pour finir");
    }

    // Notifications are shown from their own thread, as they arrive, while
    // this one waits for lines and answers.
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    // Written by the notification thread before it sets closed, and read here only after closed is
    // seen true. That order is what makes a plain optional usable between the two threads.
    std::optional<remote::Error> closing;
    // Captures locals of run_shell by reference, so it must be joined before the function returns.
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
        // Checked before asking for input, so a lost connection is reported within about one step
        // even if nothing is typed, and lines still waiting are not sent to it.
        if (closed.load()) {
            status = report(*closing);
            break;
        }
        const LineReader::Status got = input.next(line, poll_step);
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
    // Each way out of the loop is a break rather than a return, so that this is reached:
    // destroying a thread that was not joined terminates the program. The join also waits for the
    // final notifications, which end with one empty step or an error.
    stop.store(true);
    shower.join();
    return status;
}

// --- Entry --------------------------------------------------------------------

const std::vector<Command>& commands()
{
    static const std::vector<Command> table = {
        {"discover", "discover [--address A] [--port N[-M]]... [--timeout MS]",
         "Cherche les serveurs kestrelvaunty : envoie la phrase de recherche en UDP et\n"
         "affiche l'adresse et le port de découverte de chaque serveur qui répond.\n"
         "\n"
         "  --address A    destination de la recherche (255.255.255.255, tout le réseau\n"
         "                 local ; 127.0.0.1 pour cette machine)\n"
         "  --port N[-M]   port de découverte, ou plage de ports ; répétable (18624)\n"
         "  --timeout MS   durée d'écoute des réponses (1000)\n"
         "\n"
         "Code 4 quand aucun serveur n'a répondu.\n",
         {"--address", "--port", "--timeout"}, 0, run_discover},
        {"get", "get HÔTE:PORT NOM [--timeout MS]",
         "Envoie « GET NOM » au port de requêtes PORT et affiche la réponse.\n"
         "\n"
         "  --timeout MS   délai de connexion et de réponse (2000)\n",
         {"--timeout"}, 2, [](const Arguments& a) { return run_request(a, false); }},
        {"post", "post HÔTE:PORT NOM JSON [--timeout MS]",
         "Envoie « POST NOM » et l'objet JSON au port de requêtes PORT et affiche la\n"
         "réponse. Le JSON est vérifié avant l'envoi.\n"
         "\n"
         "  --timeout MS   délai de connexion et de réponse (2000)\n",
         {"--timeout"}, 3, [](const Arguments& a) { return run_request(a, true); }},
        {"listen", "listen HÔTE:PORT [--count N] [--timeout MS]",
         "Se connecte comme client et affiche chaque notification dès son arrivée, sur\n"
         "une ligne « méthode ressource json », jusqu'à Ctrl-C.\n"
         "\n"
         "  --count N      s'arrête après N notifications\n"
         "  --timeout MS   abandonne (code 4) après MS sans notification\n",
         {"--count", "--timeout"}, 1, run_listen},
        {"shell", "shell HÔTE:PORT [--timeout MS]",
         "Mode interactif : chaque ligne tapée est une requête, « GET nom » ou\n"
         "« POST nom {json} », et sa réponse s'affiche ; les notifications s'affichent\n"
         "dès leur arrivée, précédées de [notification]. Ctrl-D ou « quitter » termine.\n"
         "\n"
         "  --timeout MS   délai de connexion et de chaque réponse (2000)\n",
         {"--timeout"}, 1, run_shell},
    };
    return table;
}

// Lists the synopses from the table, so a new command appears here by itself; the exit codes below
// are fixed text.
void general_help(std::FILE* out)
{
    std::fprintf(out, "%s : client en ligne de commande des serveurs kestrelvaunty\n\nUtilisation :\n", program);
    for (const Command& c : commands()) {
        std::fprintf(out, "  %s %s\n", program, c.synopsis);
    }
    std::fprintf(out,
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
                 program, program);
}

}  // namespace

// Handles the words that need no command, finds the command, sorts the remaining words into
// options and positionals, and runs it. Nothing runs until the whole line has been accepted.
int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage_error("commande manquante");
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
        return usage_error("commande inconnue : " + std::string(first));
    }

    Arguments args;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only words starting with two dashes are options, so a lone "-" or "-h" after the command
        // counts as a positional. After a bare "--", every word does, even one that looks like an
        // option.
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help") {
            // Only noted here, so the remaining words are still checked and an unknown option is
            // reported rather than hidden by the help.
            args.help = true;
            continue;
        }
        // Splits at the first equals sign, so --address=A and --address A mean the same and a
        // value may itself contain "=". Without one, the name is the whole word.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        bool known = false;
        for (const std::string_view option : command->options) {
            known = known || option == name;
        }
        if (!known) {
            return usage_error("option inconnue pour " + std::string(command->name) + " : " + name, command->name);
        }
        if (equals != std::string::npos) {
            args.options.emplace_back(name, arg.substr(equals + 1));
        } else if (i + 1 < argc) {
            // The increment takes the next word as the value and keeps the loop from reading it
            // again as a positional.
            args.options.emplace_back(name, argv[++i]);
        } else {
            return usage_error("valeur manquante après " + name, command->name);
        }
    }
    // Comes before the positional count, so "get --help" works without a server or a name.
    if (args.help) {
        std::printf("Utilisation : %s %s\n\n%s", program, command->synopsis, command->help);
        return exit_ok;
    }
    // The count must match exactly; this is the guarantee that lets the runners index positional
    // directly. JSON split by the shell into several words ends up here as too many arguments.
    if (args.positional.size() != command->positional) {
        return usage_error(std::string(args.positional.size() < command->positional ? "argument manquant"
                                                                                     : "argument en trop") +
                               " ; utilisation : " + program + " " + command->synopsis,
                           command->name);
    }
    return command->run(args);
}

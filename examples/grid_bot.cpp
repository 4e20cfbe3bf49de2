// A robot player for grid_game, written on the client library
// (kestrelvaunty/remote): it joins, makes a bounded number of random moves,
// and checks everything it is told against the map and against itself.
//
//   grid_bot HOST:PORT [--name NAME] [--moves N] [--seed S] [--delay MS]
//            [--timeout MS] [--linger MS] [--sync] [--verbose]
//
// It writes a summary on standard output (moves made, accepted, refused,
// notifications seen, and the seed drawn, to replay a run with --seed), then
// one "error: ..." line per failed check. With --verbose it first writes one
// line per event:
//   joined <response>              its join answer
//   move <dx> <dy> <response>      each move and its answer (or error object)
//   notification <method> <resource> <json>
//
// --sync lets a harness start several robots and make them move together:
// after joining, the robot writes "ready" and waits for a line on standard
// input before moving; after its moves it writes "done" and keeps listening
// until standard input ends. Without it, the robot listens --linger MS after
// its moves. Every wait is bounded.
//
// Its texts are in English, or in French when the locale (LC_ALL,
// LC_MESSAGES or LANG) is French: "rejoint", "coup", "pret", "fini",
// "bilan : ...", "erreur : ...". They are all in the tables below.
//
// Exit status: 0 when every check passed, 1 when one failed, 2 for a usage
// error, 3 when the server is unreachable, 4 on a time-out.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "cli/program_language.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

namespace remote = kestrelvaunty::remote;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char program[] = "grid_bot";
// After the last move, the robot waits for this much silence on its
// notification connection before it trusts that it has seen everything.
constexpr auto quiet_period = 200ms;
constexpr auto longest_drain = 3s;
constexpr auto longest_sync_wait = 20s;

// --- The robot's texts ----------------------------------------------------------
// Every text the robot writes, in one table per language. The messages of
// the client library (remote::Error) and the game's answers are shown as
// they come.
struct Texts {
    const char* colon;  // between the program's name and a message
    const char* usage;
    const char* try_help;  // %s: the program
    const char* missing_value;
    const char* unknown_option;
    const char* invalid_value;  // %s: the option, then " : " or ": " and the value
    const char* extra_argument;
    const char* invalid_address;
    const char* missing_address;
    const char* joined;  // line prefixes of --verbose and --sync
    const char* move;
    const char* ready;
    const char* done;
    const char* summary;  // %d moves, %d accepted, %d refused, %zu notifications, %u seed
    const char* unreadable_arrival;
    const char* error;  // prefix of each failed check
    const char* inconsistent_move;
    const char* free_cell_refused;
    const char* wall_refused_as_taken;
    const char* unexpected_refusal;
    const char* no_start_signal;
    const char* input_not_closed;
    const char* unexpected_notification;
    const char* out_of_order;
    const char* forbidden_cell;
    const char* own_event_missing;  // %lld: the event's seq
    const char* notifications_cut;
    const char* unreadable_map;
    const char* incomplete_arrival;
    const char* placed_on_forbidden_cell;
};

constexpr Texts english{
    ": ",
    "Usage: grid_bot HOST:PORT [--name NAME] [--moves N] [--seed S] [--delay MS]\n"
    "                [--timeout MS] [--linger MS] [--sync] [--verbose]\n"
    "\n"
    "A robot player for grid_game: it joins the game, makes N random moves and\n"
    "checks the answers and notifications it receives, then prints a summary.\n"
    "\n"
    "  --name NAME    the player's name (robot)\n"
    "  --moves N      number of moves, 0 to 10000 (20)\n"
    "  --seed S       seed of the random moves (drawn at random, shown in the summary)\n"
    "  --delay MS     pause between two moves (0)\n"
    "  --timeout MS   time limit of each request (2000)\n"
    "  --linger MS    listening for notifications after the last move (300)\n"
    "  --sync         writes \"ready\", then waits for a line on standard input before\n"
    "                 playing; writes \"done\", then listens until standard input ends\n"
    "  --verbose      one line per answer and notification before the summary\n"
    "\n"
    "Exit status: 0 every check passed, 1 a check failed, 2 usage error,\n"
    "3 server unreachable, 4 time limit exceeded.\n",
    "Try '%s --help'.",
    "missing value after ",
    "unknown option: ",
    "invalid value for %s: ",
    "extra argument: ",
    "invalid address (expected HOST:PORT): ",
    "server address missing",
    "joined ",
    "move ",
    "ready",
    "done",
    "summary: %d moves, %d accepted, %d refused, %zu notifications seen, seed %u",
    "unreadable arrival",
    "error: ",
    "inconsistent accepted move: ",
    "free cell refused as forbidden: ",
    "wall refused as taken: ",
    "unexpected refusal: ",
    "no start signal on standard input",
    "standard input was not closed",
    "unexpected notification: ",
    "notification out of order or missing before: ",
    "player on a forbidden cell: ",
    "my event %lld was not notified as it was",
    "notifications cut off: ",
    "unreadable map: ",
    "incomplete arrival answer: ",
    "placed on a forbidden cell: ",
};

constexpr Texts french{
    " : ",
    "Utilisation : grid_bot HÔTE:PORT [--name NOM] [--moves N] [--seed S] [--delay MS]\n"
    "                      [--timeout MS] [--linger MS] [--sync] [--verbose]\n"
    "\n"
    "Un joueur automatique de grid_game : il rejoint la partie, fait N déplacements\n"
    "au hasard, vérifie les réponses et les notifications reçues, puis écrit un bilan.\n"
    "\n"
    "  --name NOM     nom du joueur (robot)\n"
    "  --moves N      nombre de déplacements, de 0 à 10000 (20)\n"
    "  --seed S       graine du hasard (tirée au hasard, donnée dans le bilan)\n"
    "  --delay MS     pause entre deux déplacements (0)\n"
    "  --timeout MS   délai de chaque requête (2000)\n"
    "  --linger MS    écoute des notifications après le dernier déplacement (300)\n"
    "  --sync         écrit « pret » puis attend une ligne sur l'entrée standard avant\n"
    "                 de jouer ; écrit « fini » puis écoute jusqu'à la fin de l'entrée\n"
    "  --verbose      une ligne par réponse et par notification avant le bilan\n"
    "\n"
    "Codes de sortie : 0 tout est conforme, 1 une vérification a échoué, 2 erreur\n"
    "d'utilisation, 3 serveur injoignable, 4 délai dépassé.\n",
    "Essayez « %s --help ».",
    "valeur manquante après ",
    "option inconnue : ",
    "valeur invalide pour %s : ",
    "argument en trop : ",
    "adresse invalide (attendu HÔTE:PORT) : ",
    "adresse du serveur manquante",
    "rejoint ",
    "coup ",
    "pret",
    "fini",
    "bilan : %d coups, %d acceptés, %d refusés, %zu notifications reçues, graine %u",
    "arrivée illisible",
    "erreur : ",
    "déplacement accepté incohérent : ",
    "case libre refusée comme interdite : ",
    "mur refusé comme case occupée : ",
    "refus inattendu : ",
    "aucun signal de départ sur l'entrée standard",
    "l'entrée standard ne s'est pas fermée",
    "notification inattendue : ",
    "notification hors d'ordre ou manquante avant : ",
    "joueur sur une case interdite : ",
    "mon événement %lld n'a pas été notifié tel quel",
    "notifications interrompues : ",
    "carte illisible : ",
    "réponse d'arrivée incomplète : ",
    "placé sur une case interdite : ",
};

const Texts& texts()
{
    static const Texts& chosen = kvprogram::french_locale() ? french : english;
    return chosen;
}

using kvprogram::format;

struct Options {
    remote::Endpoint server;
    std::string name = "robot";
    int moves = 20;
    std::optional<unsigned> seed;  // drawn at random when not given
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds timeout{2000};
    std::chrono::milliseconds linger{300};
    bool sync = false;
    bool verbose = false;
};

std::mutex output_lock;
bool verbose = false;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(output_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int exit_code(remote::ErrorKind kind)
{
    switch (kind) {
    case remote::ErrorKind::invalid_argument:
        return 2;
    case remote::ErrorKind::connection_refused:
    case remote::ErrorKind::unreachable:
        return 3;
    case remote::ErrorKind::timeout:
        return 4;
    default:
        return 1;
    }
}

int fail(const remote::Error& error)
{
    std::fprintf(stderr, "%s%s%s\n", program, texts().colon, error.message.c_str());
    return exit_code(error.kind);
}

struct MapView {
    std::vector<std::string> rows;
    bool walkable(long long x, long long y) const
    {
        return y >= 0 && y < static_cast<long long>(rows.size()) && x >= 0 &&
               x < static_cast<long long>(rows[static_cast<size_t>(y)].size()) &&
               rows[static_cast<size_t>(y)][static_cast<size_t>(x)] == '.';
    }
};

struct Position {
    long long x;
    long long y;
    friend bool operator==(const Position&, const Position&) = default;
};

// What the notification thread collected.
struct Inbox {
    std::mutex lock;
    std::vector<remote::Notification> received;
    Clock::time_point last = Clock::now();
    std::optional<remote::Error> failure;  // the connection's end, other than a time-out
};

void listen(remote::Connection& connection, Inbox& inbox, const std::atomic<bool>& stop)
{
    while (!stop.load()) {
        remote::Result<remote::Notification> n = connection.next_notification(50ms);
        if (!n) {
            if (n.error().kind == remote::ErrorKind::timeout) {
                continue;
            }
            std::lock_guard<std::mutex> guard(inbox.lock);
            inbox.failure = n.error();
            return;
        }
        if (verbose) {
            say("notification " + n->method + " " + n->resource + " " + n->json);
        }
        std::lock_guard<std::mutex> guard(inbox.lock);
        inbox.received.push_back(std::move(n).value());
        inbox.last = Clock::now();
    }
}

// Standard input, for --sync: a line, or its end, within a deadline.
enum class Input { line, end, late };

Input wait_input(bool until_end, Clock::time_point deadline)
{
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Input::late;
        }
        pollfd p{0, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return Input::end;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            return Input::end;
        }
        if (!until_end && std::string_view(buffer, static_cast<size_t>(n)).find('\n') != std::string_view::npos) {
            return Input::line;
        }
    }
}

std::optional<long long> number_option(const char* text, long long lowest, long long highest)
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

void usage(std::FILE* out)
{
    std::fputs(texts().usage, out);
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "%s%s%s\n%s\n", program, texts().colon, message.c_str(),
                 format(texts().try_help, program).c_str());
    return 2;
}

std::optional<int> parse_options(int argc, char** argv, Options& options)
{
    bool have_server = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--sync") {
            options.sync = true;
            continue;
        }
        if (arg == "--verbose") {
            options.verbose = true;
            continue;
        }
        if (arg.substr(0, 2) == "--") {
            if (i + 1 >= argc) {
                return usage_error(texts().missing_value + std::string(arg));
            }
            const char* value = argv[++i];
            if (arg == "--name") {
                options.name = value;
                continue;
            }
            const auto limits = arg == "--moves"  ? std::pair<long long, long long>{0, 10000}
                                : arg == "--seed" ? std::pair<long long, long long>{0, 4294967295LL}
                                                  : std::pair<long long, long long>{0, 3600000};
            const std::optional<long long> number = number_option(value, limits.first, limits.second);
            if (arg != "--moves" && arg != "--seed" && arg != "--delay" && arg != "--timeout" && arg != "--linger") {
                return usage_error(texts().unknown_option + std::string(arg));
            }
            if (!number) {
                return usage_error(format(texts().invalid_value, std::string(arg).c_str()) + value);
            }
            if (arg == "--moves") {
                options.moves = static_cast<int>(*number);
            } else if (arg == "--seed") {
                options.seed = static_cast<unsigned>(*number);
            } else if (arg == "--delay") {
                options.delay = std::chrono::milliseconds(*number);
            } else if (arg == "--timeout") {
                options.timeout = std::chrono::milliseconds(*number);
            } else {
                options.linger = std::chrono::milliseconds(*number);
            }
            continue;
        }
        if (have_server) {
            return usage_error(texts().extra_argument + std::string(arg));
        }
        const std::optional<remote::Endpoint> server = remote::parse_endpoint(arg);
        if (!server) {
            return usage_error(texts().invalid_address + std::string(arg));
        }
        options.server = *server;
        have_server = true;
    }
    if (!have_server) {
        return usage_error(texts().missing_address);
    }
    return std::nullopt;
}

// Everything the robot checks fails into this list; the summary prints it.
using Failures = std::vector<std::string>;

// Reads the notification connection on its own thread while the robot
// plays; stopped (and joined) at the latest when it goes out of scope.
class Listener {
public:
    Listener(remote::Connection& connection, Inbox& inbox)
        : thread_([this, &connection, &inbox] { listen(connection, inbox, stop_); })
    {
    }
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void stop()
    {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The map from the game's answer to "GET map"; no rows when it cannot be read.
MapView read_map(const std::string& reply)
{
    MapView map;
    if (const auto object = remote::JsonObject::parse(reply)) {
        for (const std::string& element : object->array("rows").value_or(std::vector<std::string>{})) {
            map.rows.push_back(remote::json_string_element(element).value_or(""));
        }
    }
    return map;
}

// What the join answer says about this robot.
struct Arrival {
    long long id;
    Position position;
    long long seq;
};

std::optional<Arrival> read_arrival(const std::string& reply)
{
    const std::optional<remote::JsonObject> me = remote::JsonObject::parse(reply);
    const auto id = me ? me->integer("id") : std::nullopt;
    const auto x = me ? me->integer("x") : std::nullopt;
    const auto y = me ? me->integer("y") : std::nullopt;
    const auto seq = me ? me->integer("seq") : std::nullopt;
    if (!id || !x || !y || !seq) {
        return std::nullopt;
    }
    return Arrival{*id, Position{*x, *y}, *seq};
}

// The moves, and what the robot learnt from its own answers.
class Player {
public:
    Player(const Options& options, unsigned seed, remote::Connection& connection, const MapView& map,
           const Arrival& arrival, Failures& failures)
        : options_(options),
          seed_(seed),
          connection_(connection),
          map_(map),
          position_(arrival.position),
          own_events_{{arrival.seq, arrival.position}},
          failures_(failures)
    {
    }

    // Makes every move; the error that ends the run early, if any.
    std::optional<remote::Error> play()
    {
        std::mt19937 random(seed_);
        const Position steps[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (int i = 0; i < options_.moves; ++i) {
            // The low bits of mt19937 are as good as any, and % keeps the
            // draw the same on every standard library.
            if (std::optional<remote::Error> fatal = move(steps[random() % 4])) {
                return fatal;
            }
            if (options_.delay.count() > 0) {
                std::this_thread::sleep_for(options_.delay);
            }
        }
        return std::nullopt;
    }

    int accepted() const { return accepted_; }
    int refused() const { return refused_; }
    // seq -> where the game says this robot went, from its own answers.
    const std::map<long long, Position>& own_events() const { return own_events_; }

private:
    std::optional<remote::Error> move(const Position& step)
    {
        const Position target{position_.x + step.x, position_.y + step.y};
        const std::string request = "{\"dx\": " + std::to_string(step.x) + ", \"dy\": " + std::to_string(step.y) + "}";
        remote::Result<std::string> answer = connection_.post("move", request, options_.timeout);
        const std::string prefix = texts().move + std::to_string(step.x) + " " + std::to_string(step.y) + " ";
        if (answer) {
            if (verbose) {
                say(prefix + *answer);
            }
            ++accepted_;
            check_accepted(*answer, target);
            return std::nullopt;
        }
        const remote::Error& e = answer.error();
        if (e.kind != remote::ErrorKind::error_reply) {
            return e;
        }
        if (verbose) {
            say(prefix + e.reply);
        }
        ++refused_;
        check_refused(e, target);
        return std::nullopt;
    }

    void check_accepted(const std::string& answer, const Position& target)
    {
        const std::optional<remote::JsonObject> moved = remote::JsonObject::parse(answer);
        long long x = -1;
        long long y = -1;
        long long seq = -1;
        const auto field = [&moved](const char* key, long long& out) {
            const std::optional<long long> value = moved->integer(key);
            out = value.value_or(-1);
            return value.has_value();
        };
        const bool complete = moved && field("x", x) && field("y", y) && field("seq", seq);
        if (!complete || Position{x, y} != target || !map_.walkable(x, y)) {
            failures_.push_back(texts().inconsistent_move + answer);
            return;
        }
        own_events_[seq] = target;
        position_ = target;
    }

    // A wall or the edge is known from the map; another player may have
    // just moved there, which only the game knows.
    void check_refused(const remote::Error& e, const Position& target)
    {
        if (e.status == "422" && map_.walkable(target.x, target.y)) {
            failures_.push_back(texts().free_cell_refused + e.reply);
        } else if (e.status == "423" && !map_.walkable(target.x, target.y)) {
            failures_.push_back(texts().wall_refused_as_taken + e.reply);
        } else if (e.status != "422" && e.status != "423") {
            failures_.push_back(texts().unexpected_refusal + e.reply);
        }
    }

    const Options& options_;
    const unsigned seed_;
    remote::Connection& connection_;
    const MapView& map_;
    Position position_;
    std::map<long long, Position> own_events_;
    Failures& failures_;
    int accepted_ = 0;
    int refused_ = 0;
};

// With --sync: "ready", then a line on standard input before the moves.
void wait_for_start(Failures& failures)
{
    say(texts().ready);
    if (wait_input(false, Clock::now() + longest_sync_wait) == Input::late) {
        failures.push_back(texts().no_start_signal);
    }
}

// After the moves: "done" and the end of standard input with --sync, the
// linger time without; then until the notification connection has been
// quiet for a moment, since everything sent before our last answer is
// already on its way.
void wait_for_the_rest(const Options& options, Inbox& inbox, Failures& failures)
{
    if (options.sync) {
        say(texts().done);
        if (wait_input(true, Clock::now() + longest_sync_wait) == Input::late) {
            failures.push_back(texts().input_not_closed);
        }
    } else {
        std::this_thread::sleep_for(options.linger);
    }
    const auto drain_end = Clock::now() + longest_drain;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(inbox.lock);
            if (Clock::now() - inbox.last >= quiet_period || inbox.failure || Clock::now() >= drain_end) {
                return;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
}

// The checks on what the game told everyone: every event reaches every
// connected client in the game's order, on walkable cells, and this robot's
// own events as its answers gave them.
void check_notifications(const Inbox& inbox, const MapView& map, long long my_id,
                         const std::map<long long, Position>& own_events, Failures& failures)
{
    long long previous_seq = -1;
    std::map<long long, Position> notified_own;
    for (const remote::Notification& n : inbox.received) {
        const std::optional<remote::JsonObject> event = remote::JsonObject::parse(n.json);
        std::optional<long long> seq;
        std::optional<long long> id;
        if (event) {
            seq = event->integer("seq");
            id = event->integer("id");
        }
        const std::string text = n.method + " " + n.resource + " " + n.json;
        if (n.method != "POST" || (n.resource != "joined" && n.resource != "moved" && n.resource != "left") || !seq ||
            !id) {
            failures.push_back(texts().unexpected_notification + text);
            continue;
        }
        if (previous_seq >= 0 && *seq != previous_seq + 1) {
            failures.push_back(texts().out_of_order + text);
        }
        previous_seq = *seq;
        if (n.resource == "left") {
            continue;
        }
        const auto x = event->integer("x");
        const auto y = event->integer("y");
        if (!x || !y || !map.walkable(*x, *y)) {
            failures.push_back(texts().forbidden_cell + text);
            continue;
        }
        if (*id == my_id) {
            notified_own[*seq] = Position{*x, *y};
        }
    }
    for (const auto& [seq, where] : own_events) {
        const auto it = notified_own.find(seq);
        if (it == notified_own.end() || it->second != where) {
            failures.push_back(format(texts().own_event_missing, seq));
        }
    }
    if (inbox.failure) {
        failures.push_back(texts().notifications_cut + inbox.failure->message);
    }
}

// The summary line, one line per failed check, and the exit status.
int report(const std::string& summary, const Failures& failures)
{
    say(summary);
    for (const std::string& f : failures) {
        say(texts().error + f);
    }
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const std::optional<int> done = parse_options(argc, argv, options)) {
        return *done;
    }
    verbose = options.verbose;

    remote::Result<remote::Connection> opened = remote::Connection::open(options.server, options.timeout);
    if (!opened) {
        return fail(opened.error());
    }
    remote::Connection connection = std::move(opened).value();
    Inbox inbox;
    Listener listener(connection, inbox);
    Failures failures;

    remote::Result<std::string> map_reply = connection.get("map", options.timeout);
    if (!map_reply) {
        return fail(map_reply.error());
    }
    const MapView map = read_map(*map_reply);
    if (map.rows.empty()) {
        failures.push_back(texts().unreadable_map + *map_reply);
    }

    const std::string join_request = "{\"name\": \"" + options.name + "\"}";
    remote::Result<std::string> joined = connection.post("join", join_request, options.timeout);
    if (!joined) {
        if (joined.error().kind == remote::ErrorKind::error_reply) {
            say(texts().joined + joined.error().reply);
        }
        return fail(joined.error());
    }
    if (verbose) {
        say(texts().joined + *joined);
    }
    const std::optional<Arrival> arrival = read_arrival(*joined);
    if (!arrival) {
        failures.push_back(texts().incomplete_arrival + *joined);
        return report(texts().unreadable_arrival, failures);
    }
    if (!map.walkable(arrival->position.x, arrival->position.y)) {
        failures.push_back(texts().placed_on_forbidden_cell + *joined);
    }

    if (options.sync) {
        wait_for_start(failures);
    }
    const unsigned seed = options.seed ? *options.seed : std::random_device{}();
    Player player(options, seed, connection, map, *arrival, failures);
    if (const std::optional<remote::Error> fatal = player.play()) {
        return fail(*fatal);
    }
    wait_for_the_rest(options, inbox, failures);
    listener.stop();

    check_notifications(inbox, map, arrival->id, player.own_events(), failures);
    return report(
        format(texts().summary, options.moves, player.accepted(), player.refused(), inbox.received.size(), seed),
        failures);
}

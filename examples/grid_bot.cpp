// A robot player for grid_game, written on the client library
// (kestrelvaunty/remote): it joins, makes a bounded number of random moves,
// and checks everything it is told against the map and against itself.
//
//   grid_bot HOST:PORT [--name NAME] [--moves N] [--seed S] [--delay MS]
//            [--timeout MS] [--linger MS] [--sync]
//
// It writes one line per event on standard output:
//   rejoint <response>             its join answer
//   coup <dx> <dy> <response>      each move and its answer (or error object)
//   notification <method> <resource> <json>
//   pret / fini                    with --sync, see below
//   bilan : ...                    a summary, then one "erreur : ..." line per failed check
//
// --sync lets a harness start several robots and make them move together:
// after joining, the robot writes "pret" and waits for a line on standard
// input before moving; after its moves it writes "fini" and keeps listening
// until standard input ends. Without it, the robot listens --linger MS after
// its moves. Every wait is bounded.
//
// Exit status: 0 when every check passed, 1 when one failed, 2 for a usage
// error, 3 when the server is unreachable, 4 on a time-out.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

struct Options {
    remote::Endpoint server;
    std::string name = "robot";
    int moves = 20;
    unsigned seed = 1;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds timeout{2000};
    std::chrono::milliseconds linger{300};
    bool sync = false;
};

std::mutex output_lock;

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
    std::fprintf(stderr, "%s : %s\n", program, error.message.c_str());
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
        say("notification " + n->method + " " + n->resource + " " + n->json);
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
    std::fputs("Utilisation : grid_bot HÔTE:PORT [--name NOM] [--moves N] [--seed S] [--delay MS]\n"
               "                      [--timeout MS] [--linger MS] [--sync]\n"
               "\n"
               "Un joueur automatique de grid_game : il rejoint la partie, fait N déplacements\n"
               "au hasard et vérifie les réponses et les notifications reçues.\n"
               "\n"
               "  --name NOM     nom du joueur (robot)\n"
               "  --moves N      nombre de déplacements, de 0 à 10000 (20)\n"
               "  --seed S       graine du hasard (1)\n"
               "  --delay MS     pause entre deux déplacements (0)\n"
               "  --timeout MS   délai de chaque requête (2000)\n"
               "  --linger MS    écoute des notifications après le dernier déplacement (300)\n"
               "  --sync         écrit « pret » puis attend une ligne sur l'entrée standard avant\n"
               "                 de jouer ; écrit « fini » puis écoute jusqu'à la fin de l'entrée\n"
               "\n"
               "Codes de sortie : 0 tout est conforme, 1 une vérification a échoué, 2 erreur\n"
               "d'utilisation, 3 serveur injoignable, 4 délai dépassé.\n",
               out);
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "%s : %s\nEssayez « %s --help ».\n", program, message.c_str(), program);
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
        if (arg.substr(0, 2) == "--") {
            if (i + 1 >= argc) {
                return usage_error("valeur manquante après " + std::string(arg));
            }
            const char* value = argv[++i];
            if (arg == "--name") {
                options.name = value;
                continue;
            }
            const auto limits = arg == "--moves" ? std::pair<long long, long long>{0, 10000}
                              : arg == "--seed"  ? std::pair<long long, long long>{0, 4294967295LL}
                                                 : std::pair<long long, long long>{0, 3600000};
            const std::optional<long long> number = number_option(value, limits.first, limits.second);
            if (arg != "--moves" && arg != "--seed" && arg != "--delay" && arg != "--timeout" && arg != "--linger") {
                return usage_error("option inconnue : " + std::string(arg));
            }
            if (!number) {
                return usage_error("valeur invalide pour " + std::string(arg) + " : " + value);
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
            return usage_error("argument en trop : " + std::string(arg));
        }
        const std::optional<remote::Endpoint> server = remote::parse_endpoint(arg);
        if (!server) {
            return usage_error("adresse invalide (attendu HÔTE:PORT) : " + std::string(arg));
        }
        options.server = *server;
        have_server = true;
    }
    if (!have_server) {
        return usage_error("adresse du serveur manquante");
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const std::optional<int> done = parse_options(argc, argv, options)) {
        return *done;
    }

    remote::Result<remote::Connection> opened = remote::Connection::open(options.server, options.timeout);
    if (!opened) {
        return fail(opened.error());
    }
    remote::Connection connection = std::move(opened).value();

    // Notifications are read on their own thread while this one plays.
    Inbox inbox;
    std::atomic<bool> stop{false};
    std::thread listener([&] { listen(connection, inbox, stop); });
    std::vector<std::string> failures;
    const auto finish = [&](int status) {
        stop.store(true);
        listener.join();
        return status;
    };

    remote::Result<std::string> map_reply = connection.get("map", options.timeout);
    if (!map_reply) {
        return finish(fail(map_reply.error()));
    }
    MapView map;
    if (const auto object = remote::JsonObject::parse(*map_reply)) {
        for (const std::string& element : object->array("rows").value_or(std::vector<std::string>{})) {
            map.rows.push_back(remote::json_string_element(element).value_or(""));
        }
    }
    if (map.rows.empty()) {
        failures.push_back("carte illisible : " + *map_reply);
    }

    const std::string join_request = "{\"name\": \"" + options.name + "\"}";
    remote::Result<std::string> joined = connection.post("join", join_request, options.timeout);
    if (!joined) {
        if (joined.error().kind == remote::ErrorKind::error_reply) {
            say("rejoint " + joined.error().reply);
        }
        return finish(fail(joined.error()));
    }
    say("rejoint " + *joined);
    const std::optional<remote::JsonObject> me = remote::JsonObject::parse(*joined);
    const auto my_id = me ? me->integer("id") : std::nullopt;
    const auto my_x = me ? me->integer("x") : std::nullopt;
    const auto my_y = me ? me->integer("y") : std::nullopt;
    const auto join_seq = me ? me->integer("seq") : std::nullopt;
    if (!my_id || !my_x || !my_y || !join_seq) {
        failures.push_back("réponse d'arrivée incomplète : " + *joined);
        say("bilan : arrivée illisible");
        for (const std::string& f : failures) {
            say("erreur : " + f);
        }
        return finish(1);
    }
    Position position{*my_x, *my_y};
    if (!map.walkable(position.x, position.y)) {
        failures.push_back("placé sur une case interdite : " + *joined);
    }
    // seq -> where the game says this robot went, from its own answers.
    std::map<long long, Position> own_events{{*join_seq, position}};

    if (options.sync) {
        say("pret");
        if (wait_input(false, Clock::now() + longest_sync_wait) == Input::late) {
            failures.push_back("aucun signal de départ sur l'entrée standard");
        }
    }

    std::mt19937 random(options.seed);
    const Position steps[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < options.moves; ++i) {
        // The low bits of mt19937 are as good as any, and % keeps the draw
        // the same on every standard library.
        const Position step = steps[random() % 4];
        const Position target{position.x + step.x, position.y + step.y};
        const std::string request = "{\"dx\": " + std::to_string(step.x) + ", \"dy\": " + std::to_string(step.y) + "}";
        remote::Result<std::string> answer = connection.post("move", request, options.timeout);
        const std::string prefix = "coup " + std::to_string(step.x) + " " + std::to_string(step.y) + " ";
        if (!answer) {
            const remote::Error& e = answer.error();
            if (e.kind != remote::ErrorKind::error_reply) {
                return finish(fail(e));
            }
            say(prefix + e.reply);
            ++refused;
            // A wall or the edge is known from the map; another player may
            // have just moved there, which only the game knows.
            if (e.status == "422" && map.walkable(target.x, target.y)) {
                failures.push_back("case libre refusée comme interdite : " + e.reply);
            } else if (e.status == "423" && !map.walkable(target.x, target.y)) {
                failures.push_back("mur refusé comme case occupée : " + e.reply);
            } else if (e.status != "422" && e.status != "423") {
                failures.push_back("refus inattendu : " + e.reply);
            }
        } else {
            say(prefix + *answer);
            ++accepted;
            const std::optional<remote::JsonObject> moved = remote::JsonObject::parse(*answer);
            long long x = -1;
            long long y = -1;
            long long seq = -1;
            const auto field = [&moved](const char* key, long long& out) {
                const std::optional<long long> value = moved->integer(key);
                out = value.value_or(-1);
                return value.has_value();
            };
            const bool complete = moved && field("x", x) && field("y", y) && field("seq", seq);
            if (!complete || Position{x, y} != target || !map.walkable(x, y)) {
                failures.push_back("déplacement accepté incohérent : " + *answer);
            } else {
                own_events[seq] = target;
                position = target;
            }
        }
        if (options.delay.count() > 0) {
            std::this_thread::sleep_for(options.delay);
        }
    }

    if (options.sync) {
        say("fini");
        if (wait_input(true, Clock::now() + longest_sync_wait) == Input::late) {
            failures.push_back("l'entrée standard ne s'est pas fermée");
        }
    } else {
        std::this_thread::sleep_for(options.linger);
    }
    // Everything sent before our last answer is already on its way; wait
    // until the connection has been quiet for a moment.
    const auto drain_end = Clock::now() + longest_drain;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(inbox.lock);
            if (Clock::now() - inbox.last >= quiet_period || inbox.failure || Clock::now() >= drain_end) {
                break;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    finish(0);

    // The checks on what the game told everyone.
    long long previous_seq = -1;
    std::map<long long, Position> notified_own;
    for (const remote::Notification& n : inbox.received) {
        const std::optional<remote::JsonObject> event = remote::JsonObject::parse(n.json);
        const auto seq = event ? event->integer("seq") : std::nullopt;
        const auto id = event ? event->integer("id") : std::nullopt;
        const std::string text = n.method + " " + n.resource + " " + n.json;
        if (n.method != "POST" || (n.resource != "joined" && n.resource != "moved" && n.resource != "left") || !seq ||
            !id) {
            failures.push_back("notification inattendue : " + text);
            continue;
        }
        // Every event reaches every connected client, in the game's order.
        if (previous_seq >= 0 && *seq != previous_seq + 1) {
            failures.push_back("notification hors d'ordre ou manquante avant : " + text);
        }
        previous_seq = *seq;
        if (n.resource == "left") {
            continue;
        }
        const auto x = event->integer("x");
        const auto y = event->integer("y");
        if (!x || !y || !map.walkable(*x, *y)) {
            failures.push_back("joueur sur une case interdite : " + text);
            continue;
        }
        if (*id == *my_id) {
            notified_own[*seq] = Position{*x, *y};
        }
    }
    for (const auto& [seq, where] : own_events) {
        const auto it = notified_own.find(seq);
        if (it == notified_own.end() || it->second != where) {
            failures.push_back("mon événement " + std::to_string(seq) + " n'a pas été notifié tel quel");
        }
    }
    {
        std::lock_guard<std::mutex> guard(inbox.lock);
        if (inbox.failure) {
            failures.push_back("notifications interrompues : " + inbox.failure->message);
        }
    }

    say("bilan : " + std::to_string(options.moves) + " coups, " + std::to_string(accepted) + " acceptés, " +
        std::to_string(refused) + " refusés, " + std::to_string(inbox.received.size()) + " notifications reçues");
    for (const std::string& f : failures) {
        say("erreur : " + f);
    }
    return failures.empty() ? 0 : 1;
}

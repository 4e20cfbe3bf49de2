// A small multiplayer grid game on the kestrelvaunty game layer
// (kestrelvaunty/game), written against the public interface only.
//
//   grid_game [--port P] [--discovery-port U] [--map FILE] [--log FILE]
//             [--robots N [--tick MS]] [--web-port W [--web-root DIR]] [--fleet]
//             [--help]
//
// Requests (port P; notifications on P + 1):
//   GET map                          {"width": W, "height": H, "rows": ["#####", "#...#", ...]}
//   GET state                        {"seq": N, "players": [{"id": 0, "name": "alice", "x": 1, "y": 1}, ...]}
//   POST join {"name": "alice"}      {"id": 0, "name": "alice", "x": 1, "y": 1, "seq": 1}
//   POST move {"dx": 1, "dy": 0}     {"id": 0, "x": 2, "y": 1, "seq": 2}
// A refused request is answered with an error object in the library's own
// shape, {"statut": "...", "message": "..."}:
//   400 a name or a step that is not valid     403 a move before joining
//   409 a second join                          422 a wall or outside the map
//   423 a cell where another player stands     503 no free cell left
// Every join, accepted move and departure is notified to every connected
// client as "POST joined", "POST moved" and "POST left" with the same object
// as the response ({"id": ..., "seq": N} for a departure). "seq" numbers the
// events in the order in which the game applied them. The protocol's texts
// (the refusals' messages) are the same in every language.
//
// With --robots N the game has N players of its own from the start, with
// the ids -1 to -N: on every tick of the game (--tick MS), each tries one
// step in a direction of its own, and a step taken is an event like a
// player's move ("POST moved", the next "seq"). Without it, nothing moves
// but the players.
//
// Standard output: one line when the game opens, one per client that
// connects or leaves, one when it ends; in English, or in French when
// LC_ALL, LC_MESSAGES or LANG (the first one set) begins with "fr".
// Standard error: usage and start-up errors, and the library's reports
// (into FILE instead with --log FILE; no log file otherwise).
//
// The map is map/arena.txt of the current folder, else the one an
// installation puts in share/kestrelvaunty/map beside the program's bin/;
// --map FILE chooses another.
//
// With --web-port (when the library is built with its web endpoint), port W
// also serves the game's page (examples/web/, copied beside the program at
// build time as web/ and installed in share/kestrelvaunty/web, or DIR) and
// lets browser players join over WebSocket: they are players like any
// other, with the same requests and notifications (docs/protocol.md).
//
// In an Agones fleet (AGONES_SDK_HTTP_PORT set, or --fleet for the SDK
// server's default port; when the library is built with its fleet module)
// the game tells Agones its state and players, and on SIGTERM notifies every
// client "POST closing" {"drain_ms": N} and drains before it stops.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 for a map or a page folder that
// cannot be used, 2 for a usage error, 3 when a port cannot be opened.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrelvaunty/game/game.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"
#ifdef KV_GRID_FLEET
#include "kestrelvaunty/fleet/fleet.hpp"
#endif

namespace kv = kestrelvaunty;

namespace {

constexpr char program[] = "grid_game";
constexpr size_t max_name_length = 32;

// --- Messages -------------------------------------------------------------------

// The program's own messages, each in English and in French; "{}" stands
// for the arguments, in order.
enum class Text {
    usage_head,
    usage_web,
    usage_fleet,
    usage_tail,
    try_help,
    unknown_option,
    missing_value,
    bad_port,
    bad_number,
    web_not_built,
    web_root_alone,
    fleet_not_built,
    map_unreadable,
    map_other_cells,
    map_no_free_cell,
    discovery_port_busy,
    game_ports_busy,
    web_port_busy,
    web_root_missing,
    page,
    opened,
    connected,
    left,
    ended,
    in_fleet,
};

struct Message {
    const char* english;
    const char* french;
};

constexpr Message messages[] = {
    {"Usage: grid_game [--port P] [--discovery-port U] [--map FILE] [--log FILE]\n"
     "\n"
     "A game on a grid: players join the game and move one cell at a time on the\n"
     "free cells ('.') of the map, never onto a wall ('#'). Every arrival, move and\n"
     "departure is notified to every client.\n"
     "\n"
     "  --port P            request port, P + 1 for the notifications (18642)\n"
     "  --discovery-port U  UDP port where the game answers discovery (18624)\n"
     "  --map FILE          the game's map (map/arena.txt, or the installed one)\n"
     "  --log FILE          writes the library's reports into FILE\n"
     "  --robots N          N robots of the game's own (0 to 64, none by default), each\n"
     "                      trying a step on every tick, notified as moves\n"
     "  --tick MS           the robots' tick in milliseconds (500)\n",
     "Utilisation : grid_game [--port P] [--discovery-port U] [--map FICHIER] [--log FICHIER]\n"
     "\n"
     "Une partie sur une grille : les joueurs rejoignent la partie et se déplacent\n"
     "d'une case à la fois sur les cases libres ('.') de la carte, jamais sur un mur\n"
     "('#'). Chaque arrivée, déplacement et départ est notifié à tous les clients.\n"
     "\n"
     "  --port P            port des requêtes, P + 1 pour les notifications (18642)\n"
     "  --discovery-port U  port UDP où la partie répond à la découverte (18624)\n"
     "  --map FICHIER       carte de la partie (map/arena.txt, ou celle installée)\n"
     "  --log FICHIER       écrit les rapports de la bibliothèque dans FICHIER\n"
     "  --robots N          N robots de la partie (de 0 à 64, aucun par défaut), qui\n"
     "                      tentent chacun un pas à chaque tick, notifié comme un déplacement\n"
     "  --tick MS           le tick des robots en millisecondes (500)\n"},
    {"  --web-port W        serves the game's page and WebSocket players on port W\n"
     "                      (0: a free port, shown at the start)\n"
     "  --web-root DIR      the page's folder (web/ beside the program, or\n"
     "                      share/kestrelvaunty/web once installed)\n",
     "  --web-port W        sert la page de la partie et les joueurs WebSocket sur le\n"
     "                      port W (0 : un port libre, affiché au démarrage)\n"
     "  --web-root DOSSIER  dossier de la page (web/ à côté du programme, ou\n"
     "                      share/kestrelvaunty/web une fois installé)\n"},
    {"  --fleet             joins the Agones fleet (SDK port 9358 without\n"
     "                      AGONES_SDK_HTTP_PORT, which is enough otherwise)\n",
     "  --fleet             rejoint la flotte Agones (port du SDK 9358 sans\n"
     "                      AGONES_SDK_HTTP_PORT, qui suffit sinon)\n"},
    {"  --help              shows this help\n"
     "\n"
     "Requests: GET map, GET state, POST join {\"name\": ...}, POST move {\"dx\": ..., \"dy\": ...}\n"
     "Notifications: POST joined, POST moved, POST left\n"
     "Stop: Ctrl-C or SIGTERM.\n",
     "  --help              affiche cette aide\n"
     "\n"
     "Requêtes : GET map, GET state, POST join {\"name\": ...}, POST move {\"dx\": ..., \"dy\": ...}\n"
     "Notifications : POST joined, POST moved, POST left\n"
     "Arrêt : Ctrl-C ou SIGTERM.\n"},
    {"Try '{} --help'.", "Essayez « {} --help »."},
    {"unknown option: {}", "option inconnue : {}"},
    {"missing value after {}", "valeur manquante après {}"},
    {"invalid port for {}: {}", "port invalide pour {} : {}"},
    {"invalid value for {}: {}", "valeur invalide pour {} : {}"},
    {"--web-port and --web-root unavailable: library built without the web port",
     "--web-port et --web-root indisponibles : bibliothèque construite sans le port web"},
    {"--web-root goes with --web-port", "--web-root va avec --web-port"},
    {"--fleet unavailable: library built without the fleet module",
     "--fleet indisponible : bibliothèque construite sans le module de flotte"},
    {"cannot read the map {}", "impossible de lire la carte {}"},
    {"the map {} holds something other than '#' and '.' (line {})",
     "la carte {} contient autre chose que '#' et '.' (ligne {})"},
    {"the map {} has no free cell", "la carte {} n'a aucune case libre"},
    {"cannot open the discovery port {}", "impossible d'ouvrir le port de découverte {}"},
    {"cannot open the game ports {} and {}", "impossible d'ouvrir les ports de jeu {} et {}"},
    {"cannot open the web port {}", "impossible d'ouvrir le port web {}"},
    {"page folder not found: {}", "dossier de la page introuvable : {}"},
    {"game page on http://localhost:{}/ (folder {})", "page de la partie sur http://localhost:{}/ (dossier {})"},
    {"game open on port {} (notifications on {}), discovery on port {}, map {} ({} x {})",
     "partie ouverte sur le port {} (notifications sur {}), découverte sur le port {}, carte {} ({} x {})"},
    {"client {} connected", "client {} connecté"},
    {"client {} left", "client {} parti"},
    {"game over", "partie terminée"},
    {"in the Agones fleet", "dans la flotte Agones"},
};

// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty
// decides, as for the system's own messages.
bool french()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return std::strncmp(value, "fr", 2) == 0;
        }
    }
    return false;
}

std::string say(Text which, std::initializer_list<std::string> args = {})
{
    static const bool in_french = french();
    const Message& m = messages[static_cast<size_t>(which)];
    const std::string_view format = in_french ? m.french : m.english;
    std::string out;
    auto arg = args.begin();
    for (size_t i = 0; i < format.size(); i++) {
        if (format.compare(i, 2, "{}") == 0 && arg != args.end()) {
            out += *arg++;
            i++;
        } else {
            out += format[i];
        }
    }
    return out;
}

// What follows the program's name or a label: " : " in French, ": " in English.
const char* colon()
{
    static const bool in_french = french();
    return in_french ? " : " : ": ";
}

// "grid_game : <message>" and a line end.
std::string line(Text which, std::initializer_list<std::string> args = {})
{
    return std::string(program) + colon() + say(which, args) + "\n";
}

// --- The map ------------------------------------------------------------------

struct Map {
    std::vector<std::string> rows;
    int width = 0;

    int height() const { return static_cast<int>(rows.size()); }
    // Inside the map and not a wall. Rows may be shorter than the widest one;
    // past its end a row has no cell.
    bool walkable(int x, int y) const
    {
        return y >= 0 && y < height() && x >= 0 && x < static_cast<int>(rows[static_cast<size_t>(y)].size()) &&
               rows[static_cast<size_t>(y)][static_cast<size_t>(x)] == '.';
    }
};

std::optional<Map> load_map(const std::string& path, std::string& why)
{
    char* content = kv::file_get_content(path.c_str());
    if (content == nullptr) {
        why = say(Text::map_unreadable, {path});
        return std::nullopt;
    }
    std::string text(content);
    std::free(content);
    Map map;
    bool any_free = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string row = text.substr(start, end - start);
        if (!row.empty() && row.back() == '\r') {
            row.pop_back();
        }
        if (row.find_first_not_of("#.") != std::string::npos) {
            why = say(Text::map_other_cells, {path, std::to_string(map.rows.size() + 1)});
            return std::nullopt;
        }
        any_free = any_free || row.find('.') != std::string::npos;
        map.width = std::max(map.width, static_cast<int>(row.size()));
        map.rows.push_back(std::move(row));
        start = end + 1;
    }
    // Blank lines at the end of the file are no rows of the map.
    while (!map.rows.empty() && map.rows.back().empty()) {
        map.rows.pop_back();
    }
    if (!any_free) {
        why = say(Text::map_no_free_cell, {path});
        return std::nullopt;
    }
    return map;
}

// Names travel unescaped in the server's JSON and go to every player, so
// they must be plain text (valid UTF-8, no control character, quote or
// backslash: is_plain_text), and of ASCII only letters, digits, '-', '_' and
// '.', which keeps brackets and braces out of the arrays of GET state.
bool valid_name(const std::string& name)
{
    if (name.empty() || name.size() > max_name_length || kv::is_plain_text(name.c_str()) == 0) {
        return false;
    }
    for (const unsigned char c : name) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                           c == '_' || c == '.';
        if (!plain && c < 0x80) {  // bytes of UTF-8 letters are welcome
            return false;
        }
    }
    return true;
}

// --- The game -----------------------------------------------------------------

struct Seat {
    int id;  // the client id that joined
    std::string name;
    int x;
    int y;
};

// Handlers of different clients run at the same time on their own threads,
// so every access to the seats goes through `lock_`.
//
// Events are notified while the lock is held, so that every client gets
// them in "seq" order, and before the handler returns its answer, so that
// when a player reads it every other client's copy of the event is already
// on its way. Notifications never wait for a client; the answer is sent by
// the game layer once the handler has returned, outside the lock, so that a
// client that stops reading stalls nobody but itself.
class World {
public:
    World(kv::Game& game, Map map) : game_(game), map_(std::move(map)) {}

    kv::Reply join(const kv::Player& player, const kv::Object& params)
    {
        const std::optional<std::string> name = params.text("name");
        std::lock_guard<std::mutex> guard(lock_);
        if (find(player.id()) != nullptr) {
            return kv::refuse(409, "Déjà dans la partie");
        }
        if (!name || !valid_name(*name)) {
            return kv::refuse(400, "Nom invalide : de 1 à 32 lettres, chiffres, '-', '_' ou '.'");
        }
        // The first free cell in reading order: simple, and the same game
        // always starts the same way, which keeps examples reproducible.
        for (int y = 0; y < map_.height(); ++y) {
            for (int x = 0; x < map_.width; ++x) {
                if (map_.walkable(x, y) && !occupied(x, y)) {
                    seats_.push_back(Seat{player.id(), *name, x, y});
                    const kv::Object event{{"id", player.id()}, {"name", *name}, {"x", x}, {"y", y}, {"seq", ++seq_}};
                    game_.broadcast("joined", event);
                    return event;
                }
            }
        }
        return kv::refuse(503, "Partie complète");
    }

    kv::Reply move(const kv::Player& player, const kv::Object& params)
    {
        const std::optional<double> dx = params.number("dx");
        const std::optional<double> dy = params.number("dy");
        std::lock_guard<std::mutex> guard(lock_);
        Seat* seat = find(player.id());
        if (seat == nullptr) {
            return kv::refuse(403, "Rejoignez la partie d'abord");
        }
        const bool step = dx && dy && ((*dx == 0 && (*dy == 1 || *dy == -1)) || (*dy == 0 && (*dx == 1 || *dx == -1)));
        if (!step) {
            return kv::refuse(400, "Déplacement invalide : dx et dy valent -1, 0 ou 1, un seul non nul");
        }
        const int x = seat->x + static_cast<int>(*dx);
        const int y = seat->y + static_cast<int>(*dy);
        if (!map_.walkable(x, y)) {
            return kv::refuse(422, "Case interdite : mur ou hors de la carte");
        }
        if (occupied(x, y)) {
            return kv::refuse(423, "Case occupée par un autre joueur");
        }
        seat->x = x;
        seat->y = y;
        const kv::Object event{{"id", player.id()}, {"x", x}, {"y", y}, {"seq", ++seq_}};
        game_.broadcast("moved", event);
        return event;
    }

    kv::Reply state()
    {
        std::lock_guard<std::mutex> guard(lock_);
        kv::Array list;
        for (const Seat& s : seats_) {
            list.push_back(kv::Object{{"id", s.id}, {"name", s.name}, {"x", s.x}, {"y", s.y}});
        }
        return kv::Object{{"seq", seq_}, {"players", std::move(list)}};
    }

    // The game's own robots take the first free cells before anyone joins.
    void add_robots(int count)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 1; i <= count; i++) {
            for (int cell = 0; cell < map_.width * map_.height(); ++cell) {
                const int x = cell % map_.width;
                const int y = cell / map_.width;
                if (map_.walkable(x, y) && !occupied(x, y)) {
                    seats_.push_back(Seat{-i, "robot-" + std::to_string(i), x, y});
                    break;
                }
            }
        }
    }

    // One tick of the robots: each tries the step that its id and the
    // tick's number choose (the same game always plays the same way).
    void tick(std::uint64_t k)
    {
        static constexpr int steps[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        std::lock_guard<std::mutex> guard(lock_);
        for (Seat& robot : seats_) {
            if (robot.id >= 0) {
                continue;
            }
            const auto* step = steps[(k * 7 + static_cast<std::uint64_t>(-robot.id) * 3) % 4];
            const int x = robot.x + step[0];
            const int y = robot.y + step[1];
            if (map_.walkable(x, y) && !occupied(x, y)) {
                robot.x = x;
                robot.y = y;
                game_.broadcast("moved", {{"id", robot.id}, {"x", x}, {"y", y}, {"seq", ++seq_}});
            }
        }
    }

    kv::Reply map() const
    {
        kv::Array rows;
        for (const std::string& row : map_.rows) {
            rows.push_back(row);
        }
        return kv::Object{{"width", map_.width}, {"height", map_.height()}, {"rows", std::move(rows)}};
    }

    // On the departing client's thread: its seat, if it joined, is freed.
    // Every client is told, except the one that left, which the registry
    // has already forgotten.
    void leave(const kv::Player& player)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = seats_.begin(); it != seats_.end(); ++it) {
            if (it->id == player.id()) {
                seats_.erase(it);
                game_.broadcast("left", {{"id", player.id()}, {"seq", ++seq_}});
                return;
            }
        }
    }

private:
    Seat* find(int client_id)
    {
        for (Seat& s : seats_) {
            if (s.id == client_id) {
                return &s;
            }
        }
        return nullptr;
    }

    bool occupied(int x, int y) const
    {
        for (const Seat& s : seats_) {
            if (s.x == x && s.y == y) {
                return true;
            }
        }
        return false;
    }

    kv::Game& game_;
    std::mutex lock_;
    const Map map_;
    std::vector<Seat> seats_;  // in order of joining
    int seq_ = 0;
};

// --- The program --------------------------------------------------------------

// The directory of the running program, where the build puts web/.
std::string program_directory()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    std::string text(path, static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

#ifdef KESTRELVAUNTY_WEB
bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
#endif

bool is_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// map/arena.txt of the current folder, else the installed one in
// share/kestrelvaunty/map beside the program's bin/.
std::string default_map()
{
    const std::string here = "map/arena.txt";
    const std::string installed = program_directory() + "/../share/kestrelvaunty/map/arena.txt";
    return is_file(here) || !is_file(installed) ? here : installed;
}

#ifdef KESTRELVAUNTY_WEB
// The page beside the program (a build tree), else where an installation
// puts it: share/kestrelvaunty/web beside the program's bin/.
std::string default_web_root()
{
    const std::string here = program_directory();
    const std::string installed = here + "/../share/kestrelvaunty/web";
    return is_directory(here + "/web") || !is_directory(installed) ? here + "/web" : installed;
}
#endif

void usage(std::FILE* out)
{
    std::fputs(say(Text::usage_head).c_str(), out);
#ifdef KESTRELVAUNTY_WEB
    std::fputs(say(Text::usage_web).c_str(), out);
#endif
#ifdef KV_GRID_FLEET
    std::fputs(say(Text::usage_fleet).c_str(), out);
#endif
    std::fputs(say(Text::usage_tail).c_str(), out);
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "%s%s%s\n%s\n", program, colon(), message.c_str(), say(Text::try_help, {program}).c_str());
    return 2;
}

std::optional<int> whole_number(const char* text, int highest)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > highest) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

void print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// The start-up error of a run that could not open a port, in the program's
// words, with the reason the system gave.
std::string run_error(const kv::RunResult& result, const kv::Options& options)
{
    using Failure = kv::RunResult::Failure;
    std::string text;
    switch (result.failure) {
    case Failure::discovery:
        text = say(Text::discovery_port_busy, {std::to_string(options.discovery_port)});
        break;
    case Failure::game_ports:
        text = say(Text::game_ports_busy, {std::to_string(options.port), std::to_string(options.port + 1)});
        break;
    case Failure::web:
        text = say(Text::web_port_busy, {std::to_string(options.web_port)});
        break;
    case Failure::web_root:
        text = say(Text::web_root_missing, {options.web_root});
        break;
    default:
        return result.message;
    }
    if (result.error_number != 0) {
        text += std::string(colon()) + std::strerror(result.error_number);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    kv::Options options{.port = 18642, .discovery_port = 18624};
    std::string map_path;
    std::string log_path;
    int robots = 0;
    int tick_ms = 500;
    bool web = false;
    bool fleet_flag = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--fleet") {
            fleet_flag = true;
            continue;
        }
        if (arg != "--port" && arg != "--discovery-port" && arg != "--map" && arg != "--log" && arg != "--robots" &&
            arg != "--tick" && arg != "--web-port" && arg != "--web-root") {
            return usage_error(say(Text::unknown_option, {std::string(arg)}));
        }
        if (i + 1 >= argc) {
            return usage_error(say(Text::missing_value, {std::string(arg)}));
        }
        const char* value = argv[++i];
        if (arg == "--map" || arg == "--log" || arg == "--web-root") {
            (arg == "--map" ? map_path : arg == "--log" ? log_path : options.web_root) = value;
            continue;
        }
        if (arg == "--robots" || arg == "--tick") {
            const std::optional<int> number = std::string_view(value) == "0" && arg == "--robots"
                                                  ? std::optional<int>(0)
                                                  : whole_number(value, arg == "--robots" ? 64 : 60000);
            if (!number) {
                return usage_error(say(Text::bad_number, {std::string(arg), value}));
            }
            (arg == "--robots" ? robots : tick_ms) = *number;
            continue;
        }
        if (arg == "--web-port") {
            const std::optional<int> number =
                std::string_view(value) == "0" ? std::optional<int>(0) : whole_number(value, 65535);
            if (!number) {
                return usage_error(say(Text::bad_port, {"--web-port", value}));
            }
            options.web_port = *number;
            web = true;
            continue;
        }
        // P + 1 must be a port too.
        const std::optional<int> number = whole_number(value, arg == "--port" ? 65534 : 65535);
        if (!number) {
            return usage_error(say(Text::bad_port, {std::string(arg), value}));
        }
        (arg == "--port" ? options.port : options.discovery_port) = *number;
    }

#ifndef KV_GRID_FLEET
    if (fleet_flag) {
        return usage_error(say(Text::fleet_not_built));
    }
#endif
#ifndef KESTRELVAUNTY_WEB
    if (web || !options.web_root.empty()) {
        return usage_error(say(Text::web_not_built));
    }
#else
    if (!options.web_root.empty() && !web) {
        return usage_error(say(Text::web_root_alone));
    }
    if (web && options.web_root.empty()) {
        options.web_root = default_web_root();
    }
#endif

    if (map_path.empty()) {
        map_path = default_map();
    }
    std::string why;
    std::optional<Map> map = load_map(map_path, why);
    if (!map) {
        std::fprintf(stderr, "%s%s%s\n", program, colon(), why.c_str());
        return 1;
    }
    if (!log_path.empty()) {
        kv::error_finit(log_path.c_str());
    }
    const int width = map->width;
    const int height = map->height();

    kv::Game game;
    World world(game, std::move(*map));
    if (robots > 0) {
        world.add_robots(robots);
        game.every(std::chrono::milliseconds(tick_ms), [&world](std::uint64_t k) { world.tick(k); });
    }
    game.on_post("join", [&world](kv::Player& p, const kv::Object& params) { return world.join(p, params); });
    game.on_post("move", [&world](kv::Player& p, const kv::Object& params) { return world.move(p, params); });
    game.on_get("state", [&world](kv::Player&, const kv::Object&) { return world.state(); });
    game.on_get("map", [&world](kv::Player&, const kv::Object&) { return world.map(); });
    // Arrivals and departures of clients (players or not) on the console.
    game.on_join([](kv::Player& p) { print(line(Text::connected, {std::to_string(p.id())})); });
    game.on_leave([&world](kv::Player& p) {
        world.leave(p);
        print(line(Text::left, {std::to_string(p.id())}));
    });
    std::function<void()> opened = [&] {
        if (web) {
            print(line(Text::page, {std::to_string(game.web_port()), options.web_root}));
        }
        print(line(Text::opened,
                   {std::to_string(options.port), std::to_string(options.port + 1),
                    std::to_string(options.discovery_port), map_path, std::to_string(width), std::to_string(height)}));
    };
#ifdef KV_GRID_FLEET
    // In a fleet: attached once the ports are open; on SIGTERM, which Agones
    // sends before it deletes the pod, the players are told and get their
    // time to leave before the game stops.
    const bool fleet = fleet_flag || std::getenv("AGONES_SDK_HTTP_PORT") != nullptr;
    kv::FleetOptions fleet_options;
    if (fleet_flag && std::getenv("AGONES_SDK_HTTP_PORT") == nullptr) {
        fleet_options.sdk_port = kv::fleet_default_sdk_port;
    }
    fleet_options.drain_resource = "closing";
    fleet_options.drain_object = [ms = fleet_options.drain_ms](kv::JsonEncoder* e) {
        kv::add_integer(e, "drain_ms", ms);
    };
    if (fleet) {
        game.on_start([&, opened = std::move(opened)] {
            opened();
            if (kv::fleet_attach(fleet_options) == 1) {
                print(line(Text::in_fleet));
            }
        });
        game.on_stop([](int signal) {
            if (signal == SIGTERM) {
                kv::fleet_drain();
            }
            kv::fleet_detach();
        });
    } else {
        game.on_start(std::move(opened));
    }
#else
    game.on_start(std::move(opened));
#endif

    // A player who closes the page or the client leaves at once, told in
    // one line naming it.
    options.departures = kv::Departures::one_line;
    // Serves until SIGINT or SIGTERM; the players still connected leave
    // (their leave callbacks run) before it returns.
    const kv::RunResult result = game.run(options);
    if (!result) {
        std::fprintf(stderr, "%s%s%s\n", program, colon(), run_error(result, options).c_str());
        kv::end();
        return result.failure == kv::RunResult::Failure::web_root ? 1 : result.status;
    }
    print(line(Text::ended));
    kv::end();
    return 0;
}

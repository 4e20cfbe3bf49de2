// A small multiplayer grid game on the kestrelvaunty server library, written
// against its public interface only.
//
//   grid_game [--port P] [--discovery-port U] [--map FILE]
//             [--web-port W [--web-root DIR]] [--fleet] [--help]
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
// events in the order in which the game applied them.
//
// Standard output: one line when the game opens, one per client that
// connects or leaves, one when it ends.
//
// With --web-port, port W also serves the game's page (examples/web/, copied
// beside the program at build time as web/ and installed in
// share/kestrelvaunty/web, or DIR) and lets browser players
// join over WebSocket: they are players like any other, with the same
// requests and notifications (docs/protocol.md).
//
// In an Agones fleet (AGONES_SDK_HTTP_PORT set, or --fleet for the SDK
// server's default port) the game tells Agones its state and players, and on
// SIGTERM notifies every client "POST closing" {"drain_ms": N} and drains.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 for a map that cannot be used,
// 2 for a usage error, 3 when a port cannot be opened.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#ifdef KV_GRID_FLEET
#include "kestrelvaunty/fleet/fleet.hpp"
#endif

namespace kv = kestrelvaunty;

namespace {

constexpr char program[] = "grid_game";
constexpr size_t max_name_length = 32;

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
        why = "impossible de lire la carte " + path;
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
            why = "la carte " + path + " contient autre chose que '#' et '.' (ligne " +
                  std::to_string(map.rows.size() + 1) + ")";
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
        why = "la carte " + path + " n'a aucune case libre";
        return std::nullopt;
    }
    return map;
}

// --- Replies ------------------------------------------------------------------

// The library's encoder, released on every path.
class Encoder {
public:
    Encoder() { kv::ini_encoder(&encoder_); }
    ~Encoder() { kv::clean_json_encoder(&encoder_); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    Encoder& integer(const char* key, int value)
    {
        kv::add_integer(&encoder_, key, value);
        return *this;
    }
    Encoder& string(const char* key, const std::string& value)
    {
        kv::add_string(&encoder_, key, value.c_str());
        return *this;
    }
    Encoder& array(const char* key, const std::string& text)
    {
        kv::add_array(&encoder_, key, text.c_str());
        return *this;
    }
    const kv::JsonEncoder* get() const { return &encoder_; }
    std::string text() const
    {
        char* encoded = kv::json_encode(&encoder_);
        std::string out = encoded != nullptr ? encoded : "{}";
        std::free(encoded);
        return out;
    }

private:
    kv::JsonEncoder encoder_;
};

// Handlers answer themselves, so they never return -1: that would make the
// library send its own error reply after ours.
int answer(int client_id, const Encoder& reply)
{
    kv::send_client(client_id, reply.get());
    return 1;
}

int refuse(int client_id, const char* status, const std::string& message)
{
    Encoder reply;
    reply.string("statut", status).string("message", message);
    return answer(client_id, reply);
}

// Members are looked up by their whole name: the lookups by prefix would
// take {"nameless": "mallory", "name": "alice"} for mallory.
std::optional<std::string> string_param(const kv::JsonParser* params, const char* key)
{
    char* value = kv::get_string_exact(params, key);  // null unless a string
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string out(value);
    std::free(value);
    return out;
}

// get_number answers -1 for a missing member, which is also a valid step, so
// the type is checked first.
std::optional<double> number_param(const kv::JsonParser* params, const char* key)
{
    if (kv::get_type_exact(params, key) != kv::JSON_NUMBER) {
        return std::nullopt;
    }
    return kv::get_number_exact(params, key);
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

struct Player {
    int id;  // the client id that joined
    std::string name;
    int x;
    int y;
};

// Handlers of different clients run at the same time on their own threads,
// so every access to the players goes through `lock_`.
//
// Notifications are sent while the lock is held, so that every client gets
// the events in "seq" order, and before the response, so that when a player
// reads its answer every other client's copy of the event is already written.
// A client that stops reading would stall the game meanwhile; the library
// bounds each send (set_server_timeouts), which bounds the stall.
class Game {
public:
    explicit Game(Map map) : map_(std::move(map)) {}

    int join(int client_id, const kv::JsonParser* params)
    {
        const std::optional<std::string> name = string_param(params, "name");
        std::lock_guard<std::mutex> guard(lock_);
        if (find(client_id) != nullptr) {
            return refuse(client_id, "409", "Déjà dans la partie");
        }
        if (!name || !valid_name(*name)) {
            return refuse(client_id, "400", "Nom invalide : de 1 à 32 lettres, chiffres, '-', '_' ou '.'");
        }
        // The first free cell in reading order: simple, and the same game
        // always starts the same way, which keeps examples reproducible.
        for (int y = 0; y < map_.height(); ++y) {
            for (int x = 0; x < map_.width; ++x) {
                if (map_.walkable(x, y) && !occupied(x, y)) {
                    players_.push_back(Player{client_id, *name, x, y});
                    Encoder event;
                    event.integer("id", client_id).string("name", *name).integer("x", x).integer("y", y);
                    event.integer("seq", ++seq_);
                    kv::notify_all("POST", "joined", event.get());
                    return answer(client_id, event);
                }
            }
        }
        return refuse(client_id, "503", "Partie complète");
    }

    int move(int client_id, const kv::JsonParser* params)
    {
        const std::optional<double> dx = number_param(params, "dx");
        const std::optional<double> dy = number_param(params, "dy");
        std::lock_guard<std::mutex> guard(lock_);
        Player* player = find(client_id);
        if (player == nullptr) {
            return refuse(client_id, "403", "Rejoignez la partie d'abord");
        }
        const bool step = dx && dy && ((*dx == 0 && (*dy == 1 || *dy == -1)) || (*dy == 0 && (*dx == 1 || *dx == -1)));
        if (!step) {
            return refuse(client_id, "400", "Déplacement invalide : dx et dy valent -1, 0 ou 1, un seul non nul");
        }
        const int x = player->x + static_cast<int>(*dx);
        const int y = player->y + static_cast<int>(*dy);
        if (!map_.walkable(x, y)) {
            return refuse(client_id, "422", "Case interdite : mur ou hors de la carte");
        }
        if (occupied(x, y)) {
            return refuse(client_id, "423", "Case occupée par un autre joueur");
        }
        player->x = x;
        player->y = y;
        Encoder event;
        event.integer("id", client_id).integer("x", x).integer("y", y).integer("seq", ++seq_);
        kv::notify_all("POST", "moved", event.get());
        return answer(client_id, event);
    }

    int state(int client_id)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::string list = "[";
        for (const Player& p : players_) {
            Encoder one;
            one.integer("id", p.id).string("name", p.name).integer("x", p.x).integer("y", p.y);
            list += (list.size() > 1 ? ", " : "") + one.text();
        }
        list += "]";
        Encoder reply;
        reply.integer("seq", seq_).array("players", list);
        return answer(client_id, reply);
    }

    int map(int client_id) const
    {
        std::string rows = "[";
        for (const std::string& row : map_.rows) {
            rows += (rows.size() > 1 ? ", \"" : "\"") + row + "\"";
        }
        rows += "]";
        Encoder reply;
        reply.integer("width", map_.width).integer("height", map_.height()).array("rows", rows);
        return answer(client_id, reply);
    }

    // The library's leave callback, on the departing client's thread: its
    // player, if it joined, leaves the game. Every client is told, except
    // the one that left, which the registry has already forgotten.
    void leave(int client_id)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = players_.begin(); it != players_.end(); ++it) {
            if (it->id == client_id) {
                players_.erase(it);
                Encoder event;
                event.integer("id", client_id).integer("seq", ++seq_);
                kv::notify_all("POST", "left", event.get());
                return;
            }
        }
    }

private:
    Player* find(int client_id)
    {
        for (Player& p : players_) {
            if (p.id == client_id) {
                return &p;
            }
        }
        return nullptr;
    }

    bool occupied(int x, int y) const
    {
        for (const Player& p : players_) {
            if (p.x == x && p.y == y) {
                return true;
            }
        }
        return false;
    }

    std::mutex lock_;
    const Map map_;
    std::vector<Player> players_;  // in order of joining
    int seq_ = 0;
};

// --- The program --------------------------------------------------------------

#ifdef KESTRELVAUNTY_WEB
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

// The page beside the program (a build tree), else where an installation
// puts it: share/kestrelvaunty/web beside the program's bin/.
std::string default_web_root()
{
    const std::string here = program_directory();
    struct stat info {};
    if (::stat((here + "/web").c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return here + "/web";
    }
    const std::string installed = here + "/../share/kestrelvaunty/web";
    return ::stat(installed.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? installed : here + "/web";
}
#endif

void usage(std::FILE* out)
{
    std::fputs("Utilisation : grid_game [--port P] [--discovery-port U] [--map FICHIER]\n"
               "\n"
               "Une partie sur une grille : les joueurs rejoignent la partie et se déplacent\n"
               "d'une case à la fois sur les cases libres ('.') de la carte, jamais sur un mur\n"
               "('#'). Chaque arrivée, déplacement et départ est notifié à tous les clients.\n"
               "\n"
               "  --port P            port des requêtes, P + 1 pour les notifications (18642)\n"
               "  --discovery-port U  port UDP où la partie répond à la découverte (18624)\n"
               "  --map FICHIER       carte de la partie (map/arena.txt)\n"
               "  --web-port W        sert la page de la partie et les joueurs WebSocket sur le\n"
               "                      port W (0 : un port libre, affiché au démarrage)\n"
               "  --web-root DOSSIER  dossier de la page (web/ à côté du programme, ou\n"
               "                      share/kestrelvaunty/web une fois installé)\n"
               "  --fleet             rejoint la flotte Agones (port du SDK 9358 sans\n"
               "                      AGONES_SDK_HTTP_PORT, qui suffit sinon)\n"
               "  --help              affiche cette aide\n"
               "\n"
               "Requêtes : GET map, GET state, POST join {\"name\": ...}, POST move {\"dx\": ..., \"dy\": ...}\n"
               "Notifications : POST joined, POST moved, POST left\n"
               "Arrêt : Ctrl-C ou SIGTERM.\n",
               out);
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "%s : %s\nEssayez « %s --help ».\n", program, message.c_str(), program);
    return 2;
}

std::optional<int> port_value(const char* text, int highest)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > highest) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 18642;
    int discovery_port = 18624;
    std::string map_path = "map/arena.txt";
    std::optional<int> web_port;
    std::string web_root;
    [[maybe_unused]] bool fleet = std::getenv("AGONES_SDK_HTTP_PORT") != nullptr;  // unused without the module
    bool fleet_flag = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--fleet") {
            fleet = fleet_flag = true;
            continue;
        }
        if (arg != "--port" && arg != "--discovery-port" && arg != "--map" && arg != "--web-port" &&
            arg != "--web-root") {
            return usage_error("option inconnue : " + std::string(arg));
        }
        if (i + 1 >= argc) {
            return usage_error("valeur manquante après " + std::string(arg));
        }
        const char* value = argv[++i];
        if (arg == "--map") {
            map_path = value;
            continue;
        }
        if (arg == "--web-root") {
            web_root = value;
            continue;
        }
        if (arg == "--web-port") {
            web_port = std::string_view(value) == "0" ? std::optional<int>(0) : port_value(value, 65535);
            if (!web_port) {
                return usage_error("port invalide pour --web-port : " + std::string(value));
            }
            continue;
        }
        // P + 1 must be a port too.
        const std::optional<int> number = port_value(value, arg == "--port" ? 65534 : 65535);
        if (!number) {
            return usage_error("port invalide pour " + std::string(arg) + " : " + value);
        }
        (arg == "--port" ? port : discovery_port) = *number;
    }

#ifndef KESTRELVAUNTY_WEB
    if (web_port || !web_root.empty()) {
        return usage_error("--web-port et --web-root indisponibles : bibliothèque construite sans le port web");
    }
#endif
    if (!web_root.empty() && !web_port) {
        return usage_error("--web-root va avec --web-port");
    }

    std::string why;
    std::optional<Map> map = load_map(map_path, why);
    if (!map) {
        std::fprintf(stderr, "%s : %s\n", program, why.c_str());
        return 1;
    }
    const int width = map->width;
    const int height = map->height();
    Game game(std::move(*map));

    // Blocked before the library starts its threads, which inherit the mask:
    // the stop signals then reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    kv::ini_server();
    kv::add_handler("POST", "join", [&game](int id, kv::JsonParser* params) { return game.join(id, params); });
    kv::add_handler("POST", "move", [&game](int id, kv::JsonParser* params) { return game.move(id, params); });
    kv::add_handler("GET", "state", [&game](int id, kv::JsonParser*) { return game.state(id); });
    kv::add_handler("GET", "map", [&game](int id, kv::JsonParser*) { return game.map(id); });
    // Arrivals and departures of clients (players or not) on the console.
    kv::set_join_handler([](int id) {
        std::printf("%s : client %d connecté\n", program, id);
        std::fflush(stdout);
    });
    kv::set_leave_handler([&game](int id) {
        game.leave(id);
        std::printf("%s : client %d parti\n", program, id);
        std::fflush(stdout);
    });

    if (kv::launch_udp_server(discovery_port) == 0) {
        std::fprintf(stderr, "%s : impossible d'ouvrir le port de découverte %d\n", program, discovery_port);
        return 3;
    }
    if (kv::launch_tcp_server(port) == 0) {
        std::fprintf(stderr, "%s : impossible d'ouvrir les ports de jeu %d et %d\n", program, port, port + 1);
        kv::shutdown_server();
        return 3;
    }
#ifdef KESTRELVAUNTY_WEB
    if (web_port) {
        if (web_root.empty()) {
            web_root = default_web_root();
        }
        if (kv::set_web_root(web_root.c_str()) == 0) {
            std::fprintf(stderr, "%s : dossier de la page introuvable : %s\n", program, web_root.c_str());
            kv::shutdown_server();
            return 1;
        }
        if (kv::launch_web_server(*web_port) == 0) {
            std::fprintf(stderr, "%s : impossible d'ouvrir le port web %d\n", program, *web_port);
            kv::shutdown_server();
            return 3;
        }
        std::printf("%s : page de la partie sur http://localhost:%d/ (dossier %s)\n", program, kv::get_web_port(),
                    web_root.c_str());
    }
#endif
    std::printf("%s : partie ouverte sur le port %d (notifications sur %d), découverte sur le port %d, "
                "carte %s (%d x %d)\n",
                program, port, port + 1, discovery_port, map_path.c_str(), width, height);
    std::fflush(stdout);
#ifdef KV_GRID_FLEET
    kv::FleetOptions fleet_options;
    if (fleet_flag && std::getenv("AGONES_SDK_HTTP_PORT") == nullptr) {
        fleet_options.sdk_port = kv::fleet_default_sdk_port;
    }
    fleet_options.drain_resource = "closing";
    fleet_options.drain_object = [ms = fleet_options.drain_ms](kv::JsonEncoder* e) {
        kv::add_integer(e, "drain_ms", ms);
    };
    if (fleet && kv::fleet_attach(fleet_options) == 1) {
        std::printf("%s : dans la flotte Agones\n", program);
        std::fflush(stdout);
    }
#else
    if (fleet_flag) {
        std::fprintf(stderr, "%s : --fleet indisponible : bibliothèque construite sans le module de flotte\n",
                     program);
    }
#endif

    // The server's threads serve the players; this one waits for a stop.
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
#ifdef KV_GRID_FLEET
    // SIGTERM in a fleet: the players are told and get their time to leave.
    if (signal_number == SIGTERM) {
        kv::fleet_drain();
    }
    kv::fleet_detach();
#endif
    // The players still connected leave (their leave callbacks run) before
    // shutdown_server returns.
    kv::shutdown_server();
    kv::set_join_handler(nullptr);
    kv::set_leave_handler(nullptr);
    std::printf("%s : partie terminée\n", program);
    return 0;
}

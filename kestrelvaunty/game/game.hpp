#pragma once
// The game layer: a game server in a few lines, on top of the server core.
//
//   kv::Game game;
//   game.player_data<Seat>();                       // one Seat per player
//   game.on_post("move", [](kv::Player& p, const kv::Object& params) -> kv::Reply {
//       const auto dx = params.integer("dx");
//       if (!dx) return kv::refuse(400, "dx manquant");
//       p.data<Seat>().x += *dx;
//       return {{"x", p.data<Seat>().x}};
//   });
//   game.every(100ms, [&] { game.broadcast("tick", {{"t", 1}}); });
//   return game.run({.port = 18642}).status;
//
// What it does for the game:
// - run() opens the ports of the options, blocks SIGINT and SIGTERM before
//   the library starts a thread (every thread inherits the mask), waits for
//   one of them or stop(), stops every thread and returns the exit status; a
//   port that cannot be opened is an error in its result, naming the port
//   and why.
// - A handler returns its answer: an Object, refuse() (the library's error
//   reply) or refuse(status, message) (the game's own {"statut", "message"}).
//   Exactly one line goes back per request, whatever the handler does; one
//   that throws is answered with the library's error reply, as in the core.
// - Each client is a Player from its join to its leave, with the game's
//   per-player data (player_data<T>()), made at the join and destroyed after
//   the leave, on the player's own thread.
// - Rooms, which notify their members only; broadcast() to everyone; ticks
//   at a steady rate on threads of their own.
//
// One Game at a time in a process: the server core's handler tables, join
// and leave slots and threads are the process's. A program that never
// includes this header has the server core exactly as it is.
//
// Threads: handlers, on_join and on_leave of one player run on that
// player's thread, one at a time, so a player's data needs no lock there.
// Handlers of different players, ticks and on_start run at the same time on
// other threads: what they share (the game's world, or another player's
// data) is the game's to guard.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "kestrelvaunty/game/object.hpp"
#include "kestrelvaunty/util/str.hpp"  // is_plain_text, for what players send

namespace kestrelvaunty {

namespace detail {
struct PlayerState;
struct RoomState;
struct GameState;
}  // namespace detail

enum class Transport { tcp, websocket };

// A connected client, from its join to its leave. Copies are handles to the
// same player; one kept after the leave stays readable (its data too) but
// reaches nobody.
class Player {
public:
    int id() const;
    // The peer's address, "192.0.2.7:51234".
    const std::string& address() const;
    Transport transport() const;
    // The game's data of this player, of the type given to player_data<T>()
    // (std::logic_error for another type, or when none was declared).
    template <typename T>
    T& data() const
    {
        return *static_cast<T*>(data_of(typeid(T)));
    }
    // Sends "POST <resource>" and the object on the player's notification
    // connection, without waiting (notify_client). False when it could not.
    bool notify(std::string_view resource, const Object& object) const;
    // The names of the rooms it is in.
    std::vector<std::string> rooms() const;
    // False once it has left.
    bool connected() const;

    friend bool operator==(const Player& a, const Player& b) { return a.state_ == b.state_; }

private:
    friend struct detail::GameState;
    friend class Room;
    explicit Player(std::shared_ptr<detail::PlayerState> state) : state_(std::move(state)) {}
    void* data_of(std::type_index type) const;

    std::shared_ptr<detail::PlayerState> state_;
};

// A refusal: the library's error reply, or the game's own.
struct Refusal {
    bool library = true;
    int status = 0;
    std::string message;
};

// The library's error reply, {"statut": "400", "message": "Bad Request"}
// (the request counts as failed, as a low-level handler's -1).
Refusal refuse();
// {"statut": "<status>", "message": "<message>"}, a message the dialect can
// carry (InvalidValue otherwise).
Refusal refuse(int status, std::string_view message);

// What a handler returns: an object, or a refusal.
class Reply {
public:
    Reply() = default;
    Reply(Object object) : object_(std::move(object)) {}
    Reply(std::initializer_list<Member> members) : object_(members) {}
    Reply(Refusal refusal) : refusal_(std::move(refusal)) {}

    const Object* object() const { return refusal_ ? nullptr : &object_; }
    const Refusal* refusal() const { return refusal_ ? &*refusal_ : nullptr; }

private:
    Object object_;
    std::optional<Refusal> refusal_;
};

// A named group of players. A player may be in several rooms; one that
// leaves the game leaves them all.
class Room {
public:
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    const std::string& name() const;
    // False when it was in already, or has left the game.
    bool add(const Player& player);
    // False when it was not in.
    bool remove(const Player& player);
    bool contains(const Player& player) const;
    std::vector<Player> members() const;
    size_t size() const;
    // Notifies "POST <resource>" with the object to every member, as
    // notify_client does (never waiting for one). The members reached.
    int broadcast(std::string_view resource, const Object& object) const;
    // The room's own state, a T made on first use (the game guards what it
    // shares between threads).
    template <typename T>
    T& state()
    {
        return *static_cast<T*>(state_of(typeid(T), [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
    }

private:
    friend struct detail::GameState;
    explicit Room(std::string name);
    void* state_of(std::type_index type, const std::function<std::shared_ptr<void>()>& make);

    std::unique_ptr<detail::RoomState> state_;
};

// How a player's departure is told (set_departure_reports of the core):
// - as_failures: a player that closes is read as three failed requests,
//   reported, then "Fin client (timeout)" (the core's default);
// - one_line: it leaves at once, told in one line on standard output that
//   names it and its address ("Fin client 3 (127.0.0.1:40312) : connexion
//   fermée par le client");
// - silent: it leaves at once, untold.
enum class Departures { as_failures, one_line, silent };

// The ports and the address run() opens. Designated initialisers:
// game.run({.port = 0, .discovery_port = -1}).
struct Options {
    int port = 18642;            // requests on P, notifications on P + 1; 0: a free pair
    int discovery_port = 18624;  // UDP discovery; 0: a free port; -1: none
    int web_port = -1;           // page and WebSocket players (built with the web endpoint); 0: a free port; -1: none
    std::string web_root{};      // the page's folder for the web port ("": no files)
    std::string bind_address{};  // one local IPv4 address such as "127.0.0.1"; "": every one
    Departures departures = Departures::as_failures;  // how a player's departure is told
};

// What run() ends with.
struct RunResult {
    enum class Failure { none, options, discovery, game_ports, web, web_root };

    int status = 0;  // the exit status: 0 stopped, 2 options not usable, 3 a port not opened
    Failure failure = Failure::none;
    int port = 0;          // the port that could not be opened
    int error_number = 0;  // errno of that failure, 0 when none was given
    int signal = 0;        // SIGINT or SIGTERM that stopped it, 0 for stop()
    std::string message;   // what went wrong (in French, as the library's reports), empty after a stop

    explicit operator bool() const { return status == 0; }
};

using Handler = std::function<Reply(Player& player, const Object& params)>;
using PlayerEvent = std::function<void(Player& player)>;

class Game {
public:
    // Takes the library's join and leave callbacks; std::logic_error when
    // another Game exists. Handlers registered with add_handler beforehand
    // stay beside the game's; the handler tables are emptied (and released)
    // when the Game goes.
    Game();
    ~Game();
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // Every player gets a default-constructed T at its join (once, before
    // run()); Player::data<T>() reaches it.
    template <typename T>
    void player_data()
    {
        set_player_data(typeid(T), [] { return std::shared_ptr<void>(std::make_shared<T>()); });
    }

    // Handlers for "GET <name>" and "POST <name>" (a GET's params are
    // empty), registered before run(); a name given again is replaced.
    void on_get(std::string_view name, Handler handler);
    void on_post(std::string_view name, Handler handler);
    // A player's arrival, before its first request, and its departure,
    // once, after its last (whatever ended it); both on its own thread. In
    // on_leave it is out of its rooms already and nothing reaches it. Set
    // before run(), as on_start.
    void on_join(PlayerEvent handler);
    void on_leave(PlayerEvent handler);
    // Once the ports are open, before run() waits (port() and the others
    // tell what was chosen).
    void on_start(std::function<void()> handler);
    // Once run() has its stop (the signal, SIGINT or SIGTERM, or 0 for
    // stop()), while the players are still connected and the ticks still
    // run: a game that drains (tells its players, gives them time to leave)
    // does it here. Set before run(), as on_start.
    void on_stop(std::function<void(int signal)> handler);

    // Calls fn every `interval` on a thread of its own from the start of
    // run() until its stop, at deadlines start + k * interval (k = 1, 2...),
    // so that the rate does not drift. A tick that ends past the next
    // deadline is reported and the deadlines it overran are skipped, never
    // run late in a burst. The second form is given k.
    void every(std::chrono::nanoseconds interval, std::function<void()> fn);
    void every(std::chrono::nanoseconds interval, std::function<void(std::uint64_t tick)> fn);

    // The room of that name, made on first use; it lives as long as the game.
    Room& room(std::string_view name);
    // Notifies "POST <resource>" with the object to every client
    // (notify_all). False when any could not be notified.
    bool broadcast(std::string_view resource, const Object& object);
    // The player of a client id, while it is connected.
    std::optional<Player> player(int id) const;
    // Every connected player, by id.
    std::vector<Player> players() const;

    // Opens the ports, serves until SIGINT, SIGTERM or stop(), stops every
    // thread (players leave first) and returns. Called from the main thread
    // before the program starts threads of its own, or with SIGINT and
    // SIGTERM blocked in them: a thread that does not block them would take
    // the signal instead.
    RunResult run(const Options& options = {});
    // Ends run() (or the next one, as soon as its ports are open), from any
    // thread, handlers and ticks included.
    void stop();
    bool running() const;

    // The ports of the current or last run: the ones the system chose for
    // 0; 0 for one not opened.
    int port() const;
    int discovery_port() const;
    int web_port() const;

private:
    void set_player_data(std::type_index type, std::function<std::shared_ptr<void>()> make);
    void add(const char* method, std::string_view name, Handler handler);

    std::shared_ptr<detail::GameState> state_;
};

}  // namespace kestrelvaunty

#include "kestrelvaunty/game/game.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/client/client.hpp"
#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "kestrelvaunty/util/arraylist.hpp"
#include "kestrelvaunty/util/report.hpp"
#ifdef KESTRELVAUNTY_WEB
#include "kestrelvaunty/web/web_server.hpp"
#endif

namespace kestrelvaunty {

namespace detail {

struct PlayerState {
    int id = -1;
    std::string address;
    Transport transport = Transport::tcp;
    std::type_index data_type{typeid(void)};
    std::shared_ptr<void> data;

    // Guards what follows. A room's lock is taken before it, never after.
    mutable std::mutex lock;
    // Acquired at the join and released after the leave, so that no send
    // lands on a connection that a later client was given.
    Client* client = nullptr;
    bool left = false;
    std::vector<RoomState*> rooms;
};

struct RoomState {
    std::string name;
    mutable std::mutex lock;
    std::vector<std::shared_ptr<PlayerState>> members;  // in order of entry
    std::type_index state_type{typeid(void)};
    std::shared_ptr<void> state;
};

// A library encoder filled from an object, cleaned on every path.
class Encoded {
public:
    explicit Encoded(const Object& object)
    {
        ini_encoder(&encoder_);
        object.encode_into(&encoder_);
    }
    ~Encoded() { clean_json_encoder(&encoder_); }
    Encoded(const Encoded&) = delete;
    Encoded& operator=(const Encoded&) = delete;
    const JsonEncoder* get() const { return &encoder_; }

private:
    JsonEncoder encoder_{};
};

struct Tick {
    std::chrono::nanoseconds interval;
    std::function<void(std::uint64_t)> fn;
};

struct GameState {
    // The player whose client thread this is: its requests find it without
    // the map's lock.
    static thread_local std::shared_ptr<PlayerState> current;

    mutable std::shared_mutex players_lock;
    std::unordered_map<int, std::shared_ptr<PlayerState>> players;

    std::mutex rooms_lock;
    std::map<std::string, std::unique_ptr<Room>, std::less<>> rooms;

    std::type_index data_type{typeid(void)};
    std::function<std::shared_ptr<void>()> make_data;
    PlayerEvent joined;
    PlayerEvent leaving;
    std::function<void()> started;
    std::function<void(int)> stopping;
    std::vector<Tick> ticks;

    std::atomic<bool> running{false};
    int stop_fd = -1;  // an eventfd that stop() writes
    std::atomic<int> bound_port{0};
    std::atomic<int> bound_discovery{0};
    std::atomic<int> bound_web{0};

    // The tick threads of a run, and what stops them.
    std::mutex tick_lock;
    std::condition_variable tick_wake;
    bool ticks_stopping = false;
    std::vector<std::thread> tick_threads;

    std::shared_ptr<PlayerState> find(int id) const
    {
        if (current != nullptr && current->id == id) {
            return current;
        }
        std::shared_lock<std::shared_mutex> guard(players_lock);
        const auto it = players.find(id);
        return it != players.end() ? it->second : nullptr;
    }

    void join(int id);
    void leave(int id);
    void start_ticks();
    void stop_ticks();
    void tick_loop(const Tick& tick);
    static Player handle(std::shared_ptr<PlayerState> state) { return Player(std::move(state)); }
    static Room* make_room(std::string_view name) { return new Room(std::string(name)); }
};

thread_local std::shared_ptr<PlayerState> GameState::current;

namespace {

std::mutex live_lock;
bool live = false;

std::string peer_text(const Client* client)
{
    sockaddr_in address{};
    client_peer(client, &address);
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

void remove_member(RoomState& room, const PlayerState* player)
{
    std::lock_guard<std::mutex> guard(room.lock);
    const auto it = std::find_if(room.members.begin(), room.members.end(),
                                 [player](const std::shared_ptr<PlayerState>& m) { return m.get() == player; });
    if (it != room.members.end()) {
        room.members.erase(it);
    }
}

}  // namespace

void GameState::join(int id)
{
    auto state = std::make_shared<PlayerState>();
    state->id = id;
    state->client = client_acquire(id);
    if (state->client != nullptr) {
        state->address = peer_text(state->client);
        state->transport =
            std::strcmp(client_transport(state->client), "websocket") == 0 ? Transport::websocket : Transport::tcp;
    }
    if (make_data) {
        try {
            state->data = make_data();
            state->data_type = data_type;
        } catch (...) {
            if (state->client != nullptr) {
                client_release(state->client);
            }
            throw;
        }
    }
    {
        std::unique_lock<std::shared_mutex> guard(players_lock);
        players[id] = state;
    }
    current = state;
    if (joined) {
        Player player(state);
        joined(player);
    }
}

void GameState::leave(int id)
{
    std::shared_ptr<PlayerState> state;
    {
        std::unique_lock<std::shared_mutex> guard(players_lock);
        const auto it = players.find(id);
        if (it == players.end()) {
            return;  // its join failed
        }
        state = std::move(it->second);
        players.erase(it);
    }
    std::vector<RoomState*> rooms;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->left = true;
        rooms.swap(state->rooms);
    }
    for (RoomState* room : rooms) {
        remove_member(*room, state.get());
    }
    // Whatever on_leave does, the client is released after it, and the data
    // goes with the last handle (at the latest as this function returns).
    struct Release {
        std::shared_ptr<PlayerState>& state;
        ~Release()
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->client != nullptr) {
                client_release(state->client);
                state->client = nullptr;
            }
            if (current == state) {
                current.reset();
            }
        }
    } release{state};
    if (leaving) {
        Player player(state);
        leaving(player);
    }
}

void GameState::tick_loop(const Tick& tick)
{
    const auto start = std::chrono::steady_clock::now();
    const auto interval = tick.interval;
    std::uint64_t k = 1;
    for (;;) {
        const auto due = start + interval * static_cast<std::int64_t>(k);
        {
            std::unique_lock<std::mutex> guard(tick_lock);
            if (tick_wake.wait_until(guard, due, [this] { return ticks_stopping; })) {
                return;
            }
        }
        try {
            tick.fn(k);
        } catch (const std::exception& e) {
            KV_REPORT_MESSAGE(("Exception dans un tick : " + std::string(e.what())).c_str());
        } catch (...) {
            KV_REPORT_MESSAGE("Exception inconnue dans un tick");
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const auto passed = static_cast<std::uint64_t>(elapsed / interval);  // deadlines now behind
        if (passed > k) {
            // The next deadline has gone by: it and any other overrun are
            // skipped, so that ticks never pile up behind a slow one.
            const std::string message =
                "Tick " + std::to_string(k) + " trop long : " + std::to_string(passed - k) + " échéance(s) sautée(s)";
            KV_REPORT_MESSAGE(message.c_str());
            k = passed + 1;
        } else {
            k++;
        }
    }
}

void GameState::start_ticks()
{
    {
        std::lock_guard<std::mutex> guard(tick_lock);
        ticks_stopping = false;
    }
    for (const Tick& tick : ticks) {
        tick_threads.emplace_back([this, &tick] { tick_loop(tick); });
    }
}

void GameState::stop_ticks()
{
    {
        std::lock_guard<std::mutex> guard(tick_lock);
        ticks_stopping = true;
    }
    tick_wake.notify_all();
    for (std::thread& t : tick_threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    tick_threads.clear();
}

}  // namespace detail

using detail::GameState;
using detail::PlayerState;
using detail::RoomState;

// --- Player ---------------------------------------------------------------------

int Player::id() const
{
    return state_->id;
}

const std::string& Player::address() const
{
    return state_->address;
}

Transport Player::transport() const
{
    return state_->transport;
}

void* Player::data_of(std::type_index type) const
{
    if (state_->data == nullptr || state_->data_type != type) {
        throw std::logic_error("Player::data : le type demandé n'est pas celui de Game::player_data");
    }
    return state_->data.get();
}

bool Player::notify(std::string_view resource, const Object& object) const
{
    const detail::Encoded encoded(object);
    const std::string name(resource);
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->client != nullptr && !state_->left &&
           notify_client(state_->client, "POST", name.c_str(), encoded.get()) == 1;
}

std::vector<std::string> Player::rooms() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    std::vector<std::string> names;
    for (const RoomState* room : state_->rooms) {
        names.push_back(room->name);
    }
    return names;
}

bool Player::connected() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return !state_->left;
}

// --- Replies --------------------------------------------------------------------

Refusal refuse()
{
    return Refusal{};
}

Refusal refuse(int status, std::string_view message)
{
    // Checked here, in the handler, rather than on the wire.
    const Value checked{std::string(message)};
    return Refusal{false, status, *checked.text()};
}

namespace {

// Sends the handler's answer, once: -1 leaves the library's error reply to
// the dispatcher, anything else is an answer sent or tried.
int answer(int id, const Reply& reply)
{
    if (const Refusal* refusal = reply.refusal()) {
        if (refusal->library) {
            return -1;
        }
        JsonEncoder encoder;
        ini_encoder(&encoder);
        add_string(&encoder, "statut", std::to_string(refusal->status).c_str());
        add_string(&encoder, "message", refusal->message.c_str());
        send_client(id, &encoder);
        clean_json_encoder(&encoder);
        return 1;
    }
    const detail::Encoded encoded(*reply.object());
    send_client(id, encoded.get());
    return 1;
}

}  // namespace

// --- Room -----------------------------------------------------------------------

Room::Room(std::string name) : state_(std::make_unique<RoomState>())
{
    state_->name = std::move(name);
}

Room::~Room() = default;

const std::string& Room::name() const
{
    return state_->name;
}

bool Room::add(const Player& player)
{
    PlayerState& p = *player.state_;
    std::lock_guard<std::mutex> room_guard(state_->lock);
    std::lock_guard<std::mutex> player_guard(p.lock);
    if (p.left || std::find(p.rooms.begin(), p.rooms.end(), state_.get()) != p.rooms.end()) {
        return false;
    }
    p.rooms.push_back(state_.get());
    state_->members.push_back(player.state_);
    return true;
}

bool Room::remove(const Player& player)
{
    PlayerState& p = *player.state_;
    std::lock_guard<std::mutex> room_guard(state_->lock);
    std::lock_guard<std::mutex> player_guard(p.lock);
    const auto it = std::find(p.rooms.begin(), p.rooms.end(), state_.get());
    if (it == p.rooms.end()) {
        return false;
    }
    p.rooms.erase(it);
    state_->members.erase(std::find(state_->members.begin(), state_->members.end(), player.state_));
    return true;
}

bool Room::contains(const Player& player) const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return std::find(state_->members.begin(), state_->members.end(), player.state_) != state_->members.end();
}

std::vector<Player> Room::members() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    std::vector<Player> out;
    out.reserve(state_->members.size());
    for (const auto& m : state_->members) {
        out.push_back(Player(m));
    }
    return out;
}

size_t Room::size() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->members.size();
}

int Room::broadcast(std::string_view resource, const Object& object) const
{
    const detail::Encoded encoded(object);
    const std::string name(resource);
    // Under the room's lock: a member leaves it before its client is
    // released, so every client here is still held. Notifications never
    // wait, so the lock is held briefly.
    std::lock_guard<std::mutex> guard(state_->lock);
    std::vector<Client*> clients;
    clients.reserve(state_->members.size());
    for (const auto& m : state_->members) {
        clients.push_back(m->client);
    }
    return notify_clients(clients.data(), static_cast<int>(clients.size()), "POST", name.c_str(), encoded.get());
}

void* Room::state_of(std::type_index type, const std::function<std::shared_ptr<void>()>& make)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->state == nullptr) {
        state_->state = make();
        state_->state_type = type;
    } else if (state_->state_type != type) {
        throw std::logic_error("Room::state : la salle a déjà un état d'un autre type");
    }
    return state_->state.get();
}

// --- Game -----------------------------------------------------------------------

Game::Game() : state_(std::make_shared<GameState>())
{
    {
        std::lock_guard<std::mutex> guard(detail::live_lock);
        if (detail::live) {
            throw std::logic_error("kestrelvaunty::Game : une seule partie à la fois dans un processus");
        }
        detail::live = true;
    }
    state_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The leave slot holds the state while a client thread may still call
    // it, after the Game has gone.
    std::weak_ptr<GameState> weak = state_;
    set_join_handler([weak](int id) {
        if (auto s = weak.lock()) {
            s->join(id);
        }
    });
    set_leave_handler([weak](int id) {
        if (auto s = weak.lock()) {
            s->leave(id);
        }
    });
}

Game::~Game()
{
    set_join_handler(nullptr);
    set_leave_handler(nullptr);
    // The tables are the process's: the next game (or the application's own
    // handlers) start from empty ones.
    arraylist_clean(&get);
    arraylist_clean(&post);
    if (state_->stop_fd >= 0) {
        ::close(state_->stop_fd);
    }
    std::lock_guard<std::mutex> guard(detail::live_lock);
    detail::live = false;
}

namespace {

// What the client threads read is set before they start.
void refuse_while_running(const GameState& s)
{
    if (s.running) {
        throw std::logic_error("kestrelvaunty::Game : les handlers, callbacks et ticks se déclarent avant run()");
    }
}

}  // namespace

void Game::set_player_data(std::type_index type, std::function<std::shared_ptr<void>()> make)
{
    refuse_while_running(*state_);
    state_->data_type = type;
    state_->make_data = std::move(make);
}

void Game::add(const char* method, std::string_view name, Handler handler)
{
    refuse_while_running(*state_);
    std::weak_ptr<GameState> weak = state_;
    add_handler(method, std::string(name).c_str(),
                [weak, handler = std::move(handler)](int id, JsonParser* params) -> int {
                    const auto s = weak.lock();
                    std::shared_ptr<PlayerState> state = s != nullptr ? s->find(id) : nullptr;
                    if (state == nullptr) {
                        return -1;  // no player (its join failed): the error reply
                    }
                    Player player = GameState::handle(std::move(state));
                    const Object object = Object::from_parser(params);
                    // A throw goes on to the dispatcher, which reports it and
                    // answers with the error reply: nothing was sent yet.
                    return answer(id, handler(player, object));
                });
}

void Game::on_get(std::string_view name, Handler handler)
{
    add("GET", name, std::move(handler));
}

void Game::on_post(std::string_view name, Handler handler)
{
    add("POST", name, std::move(handler));
}

void Game::on_join(PlayerEvent handler)
{
    refuse_while_running(*state_);
    state_->joined = std::move(handler);
}

void Game::on_leave(PlayerEvent handler)
{
    refuse_while_running(*state_);
    state_->leaving = std::move(handler);
}

void Game::on_start(std::function<void()> handler)
{
    refuse_while_running(*state_);
    state_->started = std::move(handler);
}

void Game::on_stop(std::function<void(int signal)> handler)
{
    refuse_while_running(*state_);
    state_->stopping = std::move(handler);
}

void Game::every(std::chrono::nanoseconds interval, std::function<void()> fn)
{
    every(interval, [fn = std::move(fn)](std::uint64_t) { fn(); });
}

void Game::every(std::chrono::nanoseconds interval, std::function<void(std::uint64_t)> fn)
{
    if (interval <= std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("Game::every : l'intervalle doit être positif");
    }
    refuse_while_running(*state_);
    state_->ticks.push_back(detail::Tick{interval, std::move(fn)});
}

Room& Game::room(std::string_view name)
{
    std::lock_guard<std::mutex> guard(state_->rooms_lock);
    auto it = state_->rooms.find(name);
    if (it == state_->rooms.end()) {
        it = state_->rooms.emplace(std::string(name), std::unique_ptr<Room>(GameState::make_room(name))).first;
    }
    return *it->second;
}

bool Game::broadcast(std::string_view resource, const Object& object)
{
    const detail::Encoded encoded(object);
    return notify_all("POST", std::string(resource).c_str(), encoded.get()) == 1;
}

std::optional<Player> Game::player(int id) const
{
    std::shared_ptr<PlayerState> state = state_->find(id);
    if (state == nullptr) {
        return std::nullopt;
    }
    return GameState::handle(std::move(state));
}

std::vector<Player> Game::players() const
{
    std::vector<std::shared_ptr<PlayerState>> all;
    {
        std::shared_lock<std::shared_mutex> guard(state_->players_lock);
        for (const auto& [id, state] : state_->players) {
            all.push_back(state);
        }
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    std::vector<Player> out;
    for (auto& state : all) {
        out.push_back(GameState::handle(std::move(state)));
    }
    return out;
}

void Game::stop()
{
    const std::uint64_t one = 1;
    // A full counter (it never is) already wakes run().
    [[maybe_unused]] const ssize_t n = ::write(state_->stop_fd, &one, sizeof one);
}

bool Game::running() const
{
    return state_->running;
}

int Game::port() const
{
    return state_->bound_port;
}

int Game::discovery_port() const
{
    return state_->bound_discovery;
}

int Game::web_port() const
{
    return state_->bound_web;
}

namespace {

RunResult failed(RunResult::Failure failure, int status, int port, int error_number, std::string message)
{
    RunResult result;
    result.status = status;
    result.failure = failure;
    result.port = port;
    result.error_number = error_number;
    if (error_number != 0) {
        char text[256];
        message += std::string(" : ") + ::strerror_r(error_number, text, sizeof text);
    }
    result.message = std::move(message);
    return result;
}

// What a run holds until it returns: the stop signals blocked (the mask the
// caller had comes back, once the signals that came meanwhile are taken) and
// the descriptor they are read from.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals()
    {
        const timespec none{0, 0};
        while (::sigtimedwait(&set_, nullptr, &none) > 0) {
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_; }

private:
    sigset_t set_{};
    sigset_t previous_{};
    int fd_ = -1;
};

bool valid_port(int port, int lowest, int highest)
{
    return port >= lowest && port <= highest;
}

}  // namespace

RunResult Game::run(const Options& options)
{
    using Failure = RunResult::Failure;
    GameState& s = *state_;
    if (s.running.exchange(true)) {
        throw std::logic_error("kestrelvaunty::Game::run : la partie tourne déjà");
    }
    struct NotRunning {
        GameState& s;
        ~NotRunning() { s.running = false; }
    } not_running{s};
    s.bound_port = 0;
    s.bound_discovery = 0;
    s.bound_web = 0;

    if (!valid_port(options.port, 0, 65534)) {
        return failed(Failure::options, 2, options.port, 0,
                      "port de jeu invalide : " + std::to_string(options.port) +
                          " (de 0 à 65534, les notifications prenant le port suivant)");
    }
    if (!valid_port(options.discovery_port, -1, 65535)) {
        return failed(Failure::options, 2, options.discovery_port, 0,
                      "port de découverte invalide : " + std::to_string(options.discovery_port) +
                          " (de 0 à 65535, ou -1)");
    }
    if (!valid_port(options.web_port, -1, 65535)) {
        return failed(Failure::options, 2, options.web_port, 0,
                      "port web invalide : " + std::to_string(options.web_port) + " (de 0 à 65535, ou -1)");
    }
#ifndef KESTRELVAUNTY_WEB
    if (options.web_port >= 0) {
        return failed(Failure::options, 2, options.web_port, 0,
                      "port web " + std::to_string(options.web_port) +
                          " demandé, mais la bibliothèque est construite sans le port web");
    }
#endif
    set_departure_reports(options.departures == Departures::one_line ? DEPARTURES_ONE_LINE
                          : options.departures == Departures::silent ? DEPARTURES_SILENT
                                                                     : DEPARTURES_AS_FAILURES);
    if (set_bind_address(options.bind_address.empty() ? nullptr : options.bind_address.c_str()) == 0) {
        return failed(Failure::options, 2, 0, 0,
                      "adresse invalide : « " + options.bind_address + " » (une adresse IPv4 comme 127.0.0.1)");
    }

    // Before the first launch: every thread of the library inherits the mask.
    const StopSignals signals;
    const auto give_up = [](RunResult result) {
        shutdown_server();
        return result;
    };
    if (options.discovery_port >= 0) {
        errno = 0;
        if (launch_udp_server(options.discovery_port) == 0) {
            return give_up(failed(Failure::discovery, 3, options.discovery_port, errno,
                                  "impossible d'ouvrir le port de découverte " +
                                      std::to_string(options.discovery_port) + " (UDP)"));
        }
        s.bound_discovery = bound_udp_port();
    }
    errno = 0;
    if (launch_tcp_server(options.port) == 0) {
        const std::string ports = options.port == 0
                                      ? std::string("0 (une paire libre)")
                                      : std::to_string(options.port) + " et " + std::to_string(options.port + 1);
        return give_up(
            failed(Failure::game_ports, 3, options.port, errno, "impossible d'ouvrir les ports de jeu " + ports));
    }
    s.bound_port = bound_tcp_port();
#ifdef KESTRELVAUNTY_WEB
    if (options.web_port >= 0) {
        if (set_web_root(options.web_root.empty() ? nullptr : options.web_root.c_str()) == 0) {
            return give_up(failed(Failure::web_root, 2, options.web_port, 0,
                                  "dossier de la page introuvable : " + options.web_root));
        }
        errno = 0;
        if (launch_web_server(options.web_port) == 0) {
            return give_up(failed(Failure::web, 3, options.web_port, errno,
                                  "impossible d'ouvrir le port web " + std::to_string(options.web_port)));
        }
        s.bound_web = get_web_port();
    }
#endif

    RunResult result;
    {
        struct Stop {
            GameState& s;
            ~Stop()
            {
                s.stop_ticks();
                // Players still connected leave (on_leave runs) before it returns.
                shutdown_server();
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(s.stop_fd, &count, sizeof count);
            }
        } stop{s};
        s.start_ticks();
        if (s.started) {
            s.started();
        }
        pollfd waits[2] = {{signals.fd(), POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(waits, 2, -1);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            if (waits[0].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signals.fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    result.signal = static_cast<int>(info.ssi_signo);
                }
                break;
            }
            if (waits[1].revents & POLLIN) {
                break;
            }
        }
        if (s.stopping) {
            s.stopping(result.signal);
        }
    }
    return result;
}

}  // namespace kestrelvaunty

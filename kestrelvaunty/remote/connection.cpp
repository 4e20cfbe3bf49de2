#include "kestrelvaunty/remote/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/remote/connect_lock.hpp"
#include "kestrelvaunty/remote/json_object.hpp"
#include "kestrelvaunty/remote/socket.hpp"

namespace kestrelvaunty::remote {

using detail::Clock;
using detail::make_error;
using detail::Socket;

namespace {

// The most that one recv() takes. A buffer can pass max_message_size by up to this much before the
// limit is noticed, because its size is tested between reads.
constexpr size_t read_chunk = 4096;

// The highest request port that leaves room for its notification port.
constexpr int highest_game_port = 65535 - wire::notification_port_offset;

// Takes the errno of connect() or the value of SO_ERROR. A kernel time-out gives the same kind as
// our own deadline in connect_to(), so callers handle both alike; any value without a case of its
// own counts as unreachable.
ErrorKind connect_error_kind(int err)
{
    switch (err) {
    case ECONNREFUSED:
        return ErrorKind::connection_refused;
    case ETIMEDOUT:
        return ErrorKind::timeout;
    default:
        return ErrorKind::unreachable;
    }
}

// One non-blocking connect, finished within the deadline. The socket stays
// non-blocking: every later wait goes through poll with its own deadline.
Result<Socket> connect_to(const in_addr& address, int port, const std::string& who, Clock::time_point deadline,
                          std::chrono::milliseconds timeout)
{
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
        return make_error(ErrorKind::system, "impossible de créer une socket", errno);
    }
    const sockaddr_in to = detail::make_address(address, port);
    // A non-blocking connect may still finish at once. Otherwise EINPROGRESS means that the
    // handshake goes on in the background, and any other errno is final.
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        return s;
    }
    if (errno != EINPROGRESS) {
        // Copied before the message is built, since building a string may change errno and both
        // the kind and the error need the same value.
        const int err = errno;
        return make_error(connect_error_kind(err), "connexion impossible à " + who, err);
    }
    const int ready = detail::wait_for(s.get(), POLLOUT, deadline);
    if (ready == 0) {
        return make_error(ErrorKind::timeout,
                          "délai dépassé (" + detail::milliseconds_text(timeout) + ") pour se connecter à " + who);
    }
    // Writable only means that the connect has ended, well or badly: a refused one wakes the poll
    // too. SO_ERROR holds the outcome, 0 for a connection that is up.
    int err = 0;
    socklen_t length = sizeof err;
    if (ready < 0 || ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
        return make_error(ErrorKind::system, "connexion impossible à " + who, errno);
    }
    if (err != 0) {
        return make_error(connect_error_kind(err), "connexion impossible à " + who, err);
    }
    return s;
}

// What recv() said, sorted for the callers below.
enum class ReadOutcome { data, would_block, closed, failed };

// Appends at most one chunk to `buffer` and never waits. The buffer is changed only on `data`, and
// *err is set only on `failed`. Bytes that came before the peer's close are handed out first;
// `closed` comes from a later call, once they are used up.
ReadOutcome read_some(int fd, std::string& buffer, int* err)
{
    char chunk[read_chunk];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            return ReadOutcome::data;
        }
        if (n == 0) {
            return ReadOutcome::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReadOutcome::would_block;
        }
        // A reset is the peer going away as much as an orderly close.
        if (errno == ECONNRESET || errno == EPIPE) {
            return ReadOutcome::closed;
        }
        *err = errno;
        return ReadOutcome::failed;
    }
}

// A response line: the error object when it has "statut" and "message".
Result<std::string> classify_response(std::string line, const std::string& who)
{
    if (const std::optional<JsonObject> object = JsonObject::parse(line)) {
        const std::optional<std::string> status = object->string(wire::error_status_key);
        const std::optional<std::string> message = object->string(wire::error_message_key);
        if (status && message) {
            Error e = make_error(ErrorKind::error_reply, who + " a répondu une erreur : " + *status + " " + *message);
            e.reply = std::move(line);
            e.status = *status;
            return e;
        }
    }
    return line;
}

// 128 bits from the system's random source, in hex; nullopt when there is
// none (the client then joins without a token, paired by order).
std::optional<std::string> pair_token()
{
    unsigned char bytes[wire::pair_token_digits / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < sizeof bytes) {
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        got = fd >= 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) ? sizeof bytes : 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (got == 0) {
            return std::nullopt;
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0xf]);
    }
    return hex;
}

// The token line. On the request connection it fills one whole read of the
// server, spaces before its line end: a server from before tokens takes it
// as one (refused) request of its own, never joined with the request that
// follows it.
std::string token_line(const std::string& token, bool request)
{
    std::string line = wire::pair_token_prefix + token;
    if (request) {
        line.append(wire::read_size - 1 - line.size(), ' ');
    }
    line.push_back('\n');
    return line;
}

// How long open() waits at most for the token line to be acknowledged.
constexpr std::chrono::milliseconds token_ack_wait{1000};
// How long the first request waits for a second line after an error reply
// that may be an older server's answer to the token line.
constexpr std::chrono::milliseconds token_answer_wait{250};

// Waits until every byte sent on `fd` has been acknowledged by the peer's
// system, or until `until`.
void wait_acknowledged(int fd, Clock::time_point until)
{
    for (;;) {
        int pending = 0;
        if (::ioctl(fd, SIOCOUTQ, &pending) != 0 || pending <= 0 || Clock::now() >= until) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

std::optional<Error> send_whole(int fd, const std::string& text, Clock::time_point deadline, const std::string& who,
                                const std::string& late);

}  // namespace

struct Connection::State {
    Endpoint server;
    std::string who;  // "host:port", for messages

    std::mutex request_lock;
    Socket request;
    std::string responses;  // bytes of the request connection not yet handed out
    bool request_closed = false;
    // A server from before pairing tokens answers the token line with its
    // error reply, which has not been read yet.
    bool token_answer_owed = false;

    std::mutex notification_lock;
    Socket notification;
    std::string notifications;
    bool notification_closed = false;
    bool notification_broken = false;  // an over-long message: the stream has lost its framing
};

// These members are defined here because destroying a unique_ptr needs the complete State.
// Destroying a Connection, or assigning over it, frees its State without taking the mutexes, so no
// other thread may still be inside a call on it.
Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const Endpoint& server, std::chrono::milliseconds timeout)
{
    if (server.port < 1 || server.port > highest_game_port) {
        // The notification port is P + 1, so P must leave room for it.
        return make_error(ErrorKind::invalid_argument,
                          "port de jeu invalide : " + std::to_string(server.port) + " (de 1 à 65534)");
    }
    if (timeout.count() < 0) {
        return make_error(ErrorKind::invalid_argument, "délai négatif");
    }
    const std::optional<in_addr> address = detail::resolve_ipv4(server.host);
    if (!address) {
        return make_error(ErrorKind::invalid_argument, "hôte inconnu : " + server.host);
    }
    auto state = std::make_unique<State>();
    state->server = server;
    state->who = server.to_string();

    // The request connection must be complete before the notification one
    // starts: the server pairs them by the order in which they arrive. And
    // no other client of this host may connect to the same server in
    // between (see connect_lock.hpp).
    const detail::ConnectLock turn(*address, std::min(timeout, detail::connect_lock_wait));
    const auto deadline = Clock::now() + timeout;
    Result<Socket> request_socket = connect_to(*address, server.port, state->who, deadline, timeout);
    if (!request_socket) {
        return request_socket.error();
    }
    const std::string late = "délai dépassé (" + detail::milliseconds_text(timeout) + ") ";
    // The token line first, in the server's hands before the notification
    // connection starts: the server reads it when it pairs (see
    // docs/protocol.md, "Pairing token").
    const std::optional<std::string> token = pair_token();
    if (token) {
        if (std::optional<Error> failure =
                send_whole(request_socket->get(), token_line(*token, true), deadline, state->who, late)) {
            return *failure;
        }
        wait_acknowledged(request_socket->get(), std::min(deadline, Clock::now() + token_ack_wait));
    }
    const int notification_port = server.port + wire::notification_port_offset;
    const std::string notification_who =
        server.host + ":" + std::to_string(notification_port) + " (port des notifications)";
    Result<Socket> notification_socket = connect_to(*address, notification_port, notification_who, deadline, timeout);
    if (!notification_socket) {
        return notification_socket.error();
    }
    if (token) {
        if (std::optional<Error> failure =
                send_whole(notification_socket->get(), token_line(*token, false), deadline, notification_who, late)) {
            return *failure;
        }
        state->token_answer_owed = true;
    }
    state->request = std::move(request_socket).value();
    state->notification = std::move(notification_socket).value();
    return Connection(std::move(state));
}

bool Connection::is_open() const noexcept
{
    // Tells whether close() has been called, not whether the server is still there: a server that
    // has gone shows up only as a peer_closed error from a call.
    return state_ != nullptr && static_cast<bool>(state_->request);
}

const Endpoint& Connection::server() const noexcept
{
    // A moved-from Connection has no state, so the reference needs something that outlives the
    // call. After close() the state remains, and the real endpoint is still returned.
    static const Endpoint none;
    return state_ != nullptr ? state_->server : none;
}

// The state itself is kept, so later calls find empty sockets and answer not_connected, and a
// second close() has nothing left to shut down. The two mutexes are taken one after the other,
// never together, so no lock order has to be kept with the other calls.
void Connection::close() noexcept
{
    if (state_ == nullptr) {
        return;
    }
    // Shutting down first wakes a thread waiting in next_notification(),
    // which then gives up its lock; closing under the locks keeps a
    // descriptor from being reused while another call still holds it.
    if (state_->request) {
        ::shutdown(state_->request.get(), SHUT_RDWR);
    }
    if (state_->notification) {
        ::shutdown(state_->notification.get(), SHUT_RDWR);
    }
    {
        std::lock_guard<std::mutex> guard(state_->request_lock);
        state_->request.reset();
        state_->responses.clear();
    }
    std::lock_guard<std::mutex> guard(state_->notification_lock);
    state_->notification.reset();
    state_->notifications.clear();
}

namespace {

// Returns the name as a string ready to be put into a request. The set of refused characters is
// given with its length of 2, because a view made from the bare literal would end at the NUL and
// look for the newline only.
Result<std::string> check_name(std::string_view name)
{
    if (name.empty()) {
        return make_error(ErrorKind::invalid_argument, "nom de ressource vide");
    }
    // The server ends the name at the first newline and the text at a NUL.
    if (name.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
        return make_error(ErrorKind::invalid_argument, "le nom de ressource contient un saut de ligne ou un NUL");
    }
    return std::string(name);
}

}  // namespace

Result<std::string> Connection::get(std::string_view name, std::chrono::milliseconds timeout)
{
    Result<std::string> checked = check_name(name);
    if (!checked) {
        return checked;
    }
    return request("GET " + *checked, timeout);
}

Result<std::string> Connection::post(std::string_view name, std::string_view json, std::chrono::milliseconds timeout)
{
    Result<std::string> checked = check_name(name);
    if (!checked) {
        return checked;
    }
    // Parsed only to refuse bad text before anything is sent; the caller's own text goes out as it
    // was written.
    if (!JsonObject::parse(json)) {
        return make_error(ErrorKind::invalid_argument, "JSON invalide : " + std::string(json));
    }
    // The newline separates the name from the JSON, which is why check_name() refuses one inside
    // the name. post("score", "{}") sends the 13 bytes "POST score\n{}", with no line end after
    // them.
    return request("POST " + *checked + "\n" + std::string(json), timeout);
}

namespace {

// A request that can be refused before anything is sent: too long for one
// read of the server, or a negative time-out.
std::optional<Error> refusal(const std::string& text, std::chrono::milliseconds timeout)
{
    if (text.size() > max_request_size) {
        return make_error(ErrorKind::invalid_argument, "requête trop longue : " + std::to_string(text.size()) +
                                                           " octets (au plus " + std::to_string(max_request_size) +
                                                           ")");
    }
    if (timeout.count() < 0) {
        return make_error(ErrorKind::invalid_argument, "délai négatif");
    }
    return std::nullopt;
}

// request() recognises this kind and remembers it in request_closed, so each step of an exchange
// that finds the server gone must report it through here.
Error peer_closed(const std::string& who)
{
    return make_error(ErrorKind::peer_closed, who + " a fermé la connexion");
}

// Drops whatever is already there: it answers nothing that is still
// awaited (a response that came after its time-out, or a handler's second
// line).
std::optional<Error> discard_stale(int fd, std::string& responses, const std::string& who, bool* dropped)
{
    *dropped = !responses.empty();
    responses.clear();
    for (;;) {
        int err = 0;
        const ReadOutcome got = read_some(fd, responses, &err);
        if (got == ReadOutcome::would_block) {
            return std::nullopt;
        }
        *dropped = true;
        if (got == ReadOutcome::closed) {
            return peer_closed(who);
        }
        if (got == ReadOutcome::failed) {
            return make_error(ErrorKind::system, "lecture impossible depuis " + who, err);
        }
        responses.clear();
    }
}

// Writes the request in one write: the server reads one request per read,
// with no framing. `late` begins the time-out message.
std::optional<Error> send_whole(int fd, const std::string& text, Clock::time_point deadline, const std::string& who,
                                const std::string& late)
{
    for (;;) {
        const int ready = detail::wait_for(fd, POLLOUT, deadline);
        if (ready == 0) {
            return make_error(ErrorKind::timeout, late + "pour envoyer la requête à " + who);
        }
        if (ready < 0) {
            return make_error(ErrorKind::system, "attente impossible sur " + who, errno);
        }
        // MSG_NOSIGNAL makes a vanished server an EPIPE here instead of a SIGPIPE that could end
        // the process. MSG_DONTWAIT keeps the deadline in charge even if the room that poll saw is
        // gone again.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(text.size())) {
            return std::nullopt;
        }
        if (n >= 0) {
            // The server will take the part that left as a request of its own.
            return make_error(ErrorKind::system, "requête envoyée en partie à " + who);
        }
        // Nothing has left in these cases, so sending the whole text again cannot duplicate part
        // of it. Going back through the wait keeps the retries within the deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            return peer_closed(who);
        }
        return make_error(ErrorKind::system, "envoi impossible à " + who, errno);
    }
}

// The next response line, without its line end, read into `responses`.
Result<std::string> await_line(int fd, std::string& responses, Clock::time_point deadline, const std::string& who,
                               const std::string& late)
{
    for (;;) {
        // The buffer is searched before any wait, since one read can bring a whole line or more.
        const size_t end = responses.find('\n');
        if (end != std::string::npos) {
            std::string line = responses.substr(0, end);
            // Removes the line and its newline; what follows stays. From "ok\nnext", `end` is 2,
            // the line is "ok" and erasing 3 bytes leaves "next", which the next exchange
            // discards.
            responses.erase(0, end + 1);
            return classify_response(std::move(line), who);
        }
        if (responses.size() > max_message_size) {
            responses.clear();
            return make_error(ErrorKind::protocol, "réponse sans fin de ligne de plus de " +
                                                       std::to_string(max_message_size) + " octets de " + who);
        }
        const int ready = detail::wait_for(fd, POLLIN, deadline);
        if (ready == 0) {
            return make_error(ErrorKind::timeout, late + "en attendant la réponse de " + who);
        }
        if (ready < 0) {
            return make_error(ErrorKind::system, "attente impossible sur " + who, errno);
        }
        int err = 0;
        const ReadOutcome got = read_some(fd, responses, &err);
        // Each earlier chunk has already been searched for a newline, so at this point only an
        // unfinished line can be lost.
        if (got == ReadOutcome::closed) {
            return peer_closed(who);
        }
        if (got == ReadOutcome::failed) {
            return make_error(ErrorKind::system, "lecture impossible depuis " + who, err);
        }
    }
}

bool is_server_error_reply(const Result<std::string>& line)
{
    static const std::string standard = std::string("{\"") + wire::error_status_key + "\": \"" +
                                        wire::bad_request_status + "\", \"" + wire::error_message_key + "\": \"" +
                                        wire::bad_request_message + "\"}";
    return !line && line.error().kind == ErrorKind::error_reply && line.error().reply == standard;
}

// One request and its response line on the request connection.
// `token_answer_owed`: an older server's answer to the token line may come
// first (see Connection::State).
Result<std::string> exchange(int fd, std::string& responses, const std::string& text, std::chrono::milliseconds timeout,
                             const std::string& who, bool* token_answer_owed)
{
    bool dropped = false;
    if (std::optional<Error> failure = discard_stale(fd, responses, who, &dropped)) {
        return *failure;
    }
    const bool owed = *token_answer_owed && !dropped;
    *token_answer_owed = false;
    const auto deadline = Clock::now() + timeout;
    const std::string late = "délai dépassé (" + detail::milliseconds_text(timeout) + ") ";
    if (std::optional<Error> failure = send_whole(fd, text, deadline, who, late)) {
        return *failure;
    }
    Result<std::string> line = await_line(fd, responses, deadline, who, late);
    if (owed && is_server_error_reply(line)) {
        // The older server's answer to the token line, with this request's
        // own right behind it, or this request's own answer from a server
        // that answers nothing to the token: a second line tells, soon.
        Result<std::string> next =
            await_line(fd, responses, std::min(deadline, Clock::now() + token_answer_wait), who, late);
        if (next || next.error().kind != ErrorKind::timeout) {
            return next;
        }
    }
    return line;
}

}  // namespace

Result<std::string> Connection::request(const std::string& text, std::chrono::milliseconds timeout)
{
    if (std::optional<Error> refused = refusal(text, timeout)) {
        return *refused;
    }
    if (state_ == nullptr) {
        return make_error(ErrorKind::not_connected, "connexion fermée");
    }
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.request_lock);
    if (!s.request) {
        return make_error(ErrorKind::not_connected, "connexion fermée");
    }
    if (s.request_closed) {
        return peer_closed(s.who);
    }
    Result<std::string> line = exchange(s.request.get(), s.responses, text, timeout, s.who, &s.token_answer_owed);
    // Once the server has gone, every later request says so at once.
    if (!line && line.error().kind == ErrorKind::peer_closed) {
        s.request_closed = true;
    }
    return line;
}

Result<Notification> Connection::next_notification(std::chrono::milliseconds timeout)
{
    if (timeout.count() < 0) {
        return make_error(ErrorKind::invalid_argument, "délai négatif");
    }
    if (state_ == nullptr) {
        return make_error(ErrorKind::not_connected, "connexion fermée");
    }
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.notification_lock);
    if (!s.notification) {
        return make_error(ErrorKind::not_connected, "connexion fermée");
    }
    if (s.notification_broken) {
        return make_error(ErrorKind::protocol, "les notifications de " + s.who + " ont perdu leur découpage");
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const size_t header_end = s.notifications.find('\n');
        const size_t json_end =
            header_end == std::string::npos ? std::string::npos : s.notifications.find('\n', header_end + 1);
        if (json_end != std::string::npos) {
            const std::string_view header(s.notifications.data(), header_end);
            const size_t space = header.find(' ');
            Notification n;
            n.method = std::string(header.substr(0, space));
            n.resource = space == std::string_view::npos ? std::string() : std::string(header.substr(space + 1));
            n.json = s.notifications.substr(header_end + 1, json_end - header_end - 1);
            s.notifications.erase(0, json_end + 1);
            return n;
        }
        if (s.notifications.size() > max_message_size) {
            s.notification_broken = true;
            s.notifications.clear();
            return make_error(ErrorKind::protocol,
                              "notification de plus de " + std::to_string(max_message_size) + " octets de " + s.who);
        }
        if (s.notification_closed) {
            std::string what = s.who + " a fermé la connexion des notifications";
            if (!s.notifications.empty()) {
                what += " au milieu d'un message (" + std::to_string(s.notifications.size()) + " octets perdus)";
            }
            return make_error(ErrorKind::peer_closed, what);
        }
        const int ready = detail::wait_for(s.notification.get(), POLLIN, deadline);
        if (ready == 0) {
            return make_error(ErrorKind::timeout,
                              "aucune notification de " + s.who + " en " + detail::milliseconds_text(timeout));
        }
        if (ready < 0) {
            return make_error(ErrorKind::system, "attente impossible sur " + s.who, errno);
        }
        int err = 0;
        const ReadOutcome got = read_some(s.notification.get(), s.notifications, &err);
        if (got == ReadOutcome::closed) {
            s.notification_closed = true;
        } else if (got == ReadOutcome::failed) {
            return make_error(ErrorKind::system, "lecture impossible depuis " + s.who, err);
        }
    }
}

}  // namespace kestrelvaunty::remote

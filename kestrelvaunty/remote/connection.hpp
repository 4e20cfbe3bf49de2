#pragma once
// A client's pair of connections to a game server: requests and their
// one-line responses on port P, notifications on port P + 1.
//
// What the server's side of the wire imposes, and how this class follows it:
// - open() sends a pairing token of 128 random bits on both connections
//   (docs/protocol.md, "Pairing token"): a server that knows tokens pairs
//   its request connection only with the notification connection that
//   carries the same, whatever else connects from the same address; an
//   older one answers the token line with its error reply, which the first
//   request reads past. Such an older server pairs a connection to P + 1
//   with the oldest waiting connection to P of the same peer address, so
//   that clients of one host (or of one NAT address) can be crossed when
//   their connects interleave. open() therefore connects to P, waits until that connect has
//   completed, and only then connects to P + 1, and it holds a host-wide
//   lock across the two connects (an flock on a file of the temporary
//   folder, one per server address; see connect_lock.hpp), so that clients of one
//   host that start at once, in any thread or process, take turns. A lock
//   that cannot be had within min(timeout, 1 s) is not waited for longer:
//   open() then connects without it.
// - The server takes one read of at most 2048 bytes as one request, with no
//   framing. A request therefore leaves in one write, is refused here when it
//   is longer than max_request_size, and the next one is sent only after the
//   response to this one (no pipelining): requests from several threads take
//   turns.
// - A response is one line. A handler may answer nothing at all (one that
//   returns without sending): the request then ends in a time-out. A response
//   that comes after its time-out, or a second line that a handler sent, is
//   dropped before the next request is written; one that arrives later still
//   cannot be told from the next response, since responses carry no request
//   number.
// - Notifications are "<method> <resource>\n<json>\n" on their own
//   connection, in any cutting: several may come in one read, or one in many
//   pieces. They are buffered and handed out one by one. The JSON text is
//   written unescaped by the server, so it holds no newline.
//
// get() and post() may be called from several threads (they take turns);
// next_notification() may run in another thread at the same time, since it
// uses the other connection. close() may be called while other threads wait
// in these calls: their waits end at once with peer_closed or not_connected.
// Moves and destruction must not overlap any other call.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/remote/endpoint.hpp"
#include "kestrelvaunty/remote/result.hpp"

namespace kestrelvaunty::remote {

// The sample game's request port (notifications on the next one).
inline constexpr int default_game_port = 18642;

// The most bytes the server reads as one request.
inline constexpr std::size_t max_request_size = wire::read_size;
// The longest response line or notification accepted; anything longer is a
// protocol error, so that a peer sending no line end cannot grow memory.
inline constexpr std::size_t max_message_size = 1 << 20;

inline constexpr std::chrono::milliseconds default_timeout{2000};

struct Notification {
    std::string method;    // the first line up to its first space
    std::string resource;  // the rest of the first line
    std::string json;      // the second line
};

class Connection {
public:
    // Connects to server.port, then to server.port + 1, both connects bounded
    // by `timeout` (after the wait for the host-wide turn, if any). Errors: invalid_argument (unknown host, port not
    // from 1 to 65534), connection_refused, unreachable, timeout, system.
    static Result<Connection> open(const Endpoint& server, std::chrono::milliseconds timeout = default_timeout);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // "GET <name>" and its response line, without its line end. The name is
    // not empty and holds no newline or NUL (invalid_argument otherwise).
    // Errors: timeout, peer_closed, error_reply (an object with the string
    // members "statut" and "message", such as the server's own
    // {"statut": "400", "message": "Bad Request"}), protocol, not_connected,
    // system.
    Result<std::string> get(std::string_view name, std::chrono::milliseconds timeout = default_timeout);

    // "POST <name>\n<json>" and its response line. The JSON text must be one
    // object that the library's parser accepts (json_parse); it is checked
    // before anything is sent. Errors as for get().
    Result<std::string> post(std::string_view name, std::string_view json,
                             std::chrono::milliseconds timeout = default_timeout);

    // The next notification, waiting at most `timeout` for it to be complete
    // (0: only what has already arrived). Errors: timeout, peer_closed (once
    // every complete notification received before the close has been handed
    // out), protocol, not_connected, system.
    Result<Notification> next_notification(std::chrono::milliseconds timeout);

    bool is_open() const noexcept;
    // The server as given to open(); empty once moved from.
    const Endpoint& server() const noexcept;

    // Closes both connections, waking any call that waits on them; later
    // calls give not_connected.
    void close() noexcept;

private:
    struct State;
    explicit Connection(std::unique_ptr<State> state) noexcept;

    Result<std::string> request(const std::string& text, std::chrono::milliseconds timeout);

    std::unique_ptr<State> state_;
};

}  // namespace kestrelvaunty::remote

#pragma once
// One game client's connection as the server core sees it, whatever carries
// it: a TCP pair (requests on P, notifications on P + 1) or one WebSocket
// connection. Internal to the library.
//
// A transport is one class: it reads its client's next request, queues
// responses and notifications without ever waiting for the peer, wakes and
// ends its descriptors, and knows its peer. The registry holds one per
// client (client/client.cpp), the client thread reads through it
// (server/dispatch.cpp), and the output side posts through it
// (server/output.cpp); none of them looks at what carries the client.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/net/server.hpp"

namespace kestrelvaunty {

// Where a connection stands. It only moves forward.
enum class ConnectionState : uint8_t {
    joining,  // made; the application has not heard of its client yet
    live,     // its client has joined: requests are read and served
    cut_off,  // an output limit has cut it: no more output, its reader wakes
    closing,  // its client is ending: no new message, what is queued still goes
    closed,   // its descriptors are released
};

// What one read of a request gave.
enum class ReadResult : uint8_t {
    request,      // `length` bytes of one request (0 for an empty message)
    peer_closed,  // the peer has closed its side (or its transport's close)
    timed_out,    // nothing came within the idle limit
    failed,       // the read failed (the transport has reported why, if it must)
    ended,        // the connection was ended here: shut down, cut off or
                  // refused by the transport (reported), nothing to serve
};

struct Reading {
    ReadResult result;
    size_t length;
};

// How a transport frames a message on its wire.
enum class Framing : uint8_t {
    lines,      // the text as it is: it ends with its own "\n"
    websocket,  // one WebSocket message; notifications begin with '!'
};

// One message for one connection or for many: the text, and its bytes in
// each framing, made once on first use, so that a notification to N
// clients frames it once per transport rather than once per client. Used by
// one thread at a time.
class Message {
public:
    enum class Kind : uint8_t { response, notification };

    Message(const char* text, size_t length, Kind kind) : text_(text, length), kind_(kind) {}

    Kind kind() const { return kind_; }
    // The bytes of the message in `framing`; empty when memory ran out.
    std::string_view framed(Framing framing) { return framing == Framing::lines ? text_ : websocket_frame(); }

private:
    std::string_view websocket_frame();

    std::string_view text_;
    Kind kind_;
    std::string websocket_;
    bool websocket_made_ = false;
};

class GameConnection {
public:
    GameConnection(const GameConnection&) = delete;
    GameConnection& operator=(const GameConnection&) = delete;
    virtual ~GameConnection() = default;

    // The records of the public Client (its request and notification
    // endpoints), filled for the callers that read them. They live as long
    // as the connection.
    Server* request_record() { return &request_; }
    Server* notification_record() { return &notification_; }

    // Called by the client thread before its client joins: whatever the
    // transport must settle first (a pairing token, an opening handshake).
    // False when the client must end without the application hearing of it.
    virtual bool prepare() = 0;

    // The client thread's blocking read of its next request into `buffer`
    // (`size` bytes, the last one kept for the NUL that ends the text).
    virtual Reading receive(char* buffer, size_t size) = 0;

    // Queue one whole response or notification, writing at once what the
    // socket takes; never waits for the peer. An OUTBOUND_* result.
    virtual int respond(Message& message) = 0;
    virtual int post(Message& message) = 0;

    // The client is ending: nothing new is taken, the client thread's read
    // wakes, and what is queued still goes out. Any thread; idempotent.
    virtual void shutdown() = 0;

    // At a stop, before the clients are cut: a transport that can tell its
    // peer that the server is going away does (a WebSocket close frame,
    // 1001); true when the peer has been told and its answer may come.
    virtual bool going_away() { return false; }

    // The last use is over: the output sides end (queued responses may
    // linger a while, see outbound_close_lingering), the descriptors close.
    virtual void close() = 0;

    // The peer's address and port.
    virtual sockaddr_in peer() const = 0;

    // "tcp" or "websocket".
    virtual const char* transport() const = 0;

    // How many descriptors the connection holds, counted against the
    // clients' share of the descriptor budget.
    virtual int descriptors() const = 0;

    // The output queues' sides, for their accounting (null for a
    // transport without that side).
    virtual Outbound* response_output() const = 0;
    virtual Outbound* notification_output() const = 0;

    ConnectionState state() const { return state_.load(std::memory_order_acquire); }
    // Moves the state forward to `next` (never back); true when it moved.
    bool advance(ConnectionState next)
    {
        ConnectionState now = state_.load(std::memory_order_acquire);
        while (now < next) {
            if (state_.compare_exchange_weak(now, next, std::memory_order_acq_rel)) {
                return true;
            }
        }
        return false;
    }

protected:
    GameConnection() = default;

    Server request_{};
    Server notification_{};

private:
    std::atomic<ConnectionState> state_{ConnectionState::joining};
};

}  // namespace kestrelvaunty

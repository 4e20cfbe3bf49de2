#pragma once
// Browser players as clients of the registry. Internal to the web endpoint.
//
// A browser player is one WebSocket connection whose upgrade request the web
// endpoint has accepted, served as every client is: a GameConnection in the
// registry and a client thread of its own. The thread reads the player's
// frames itself, with blocking reads on the connection (FrameReader); every
// byte written to the player (the 101 answer, responses, notifications,
// pongs, close frames) goes through the connection's output queue
// (net/outbound), as on TCP, so that no writer ever waits for the player
// and a notification to many players is framed once.

#include <cstddef>
#include <memory>
#include <string>

#include "kestrelvaunty/net/game_connection.hpp"

namespace kestrelvaunty::web {

// The descriptors that a browser player holds: its connection.
inline constexpr int session_descriptors = 1;

struct SessionLimits {
    int handshake_ms;    // the closing handshake's limit
    int idle_ms;         // > 0: a player that sends nothing for this long is closed
    size_t queue_bytes;  // the hard limit of its output queue; 0: the default
};

// The browser player of the connected socket `fd`, whose upgrade request
// carried the Sec-WebSocket-Key `key`; `with_protocol` answers the client's
// offer of the subprotocol. Its 101 answer is the first thing queued. Null
// when memory runs out; `fd` is the caller's until a connection is made,
// and the connection's from then on.
std::unique_ptr<GameConnection> make_session(int fd, const std::string& key, bool with_protocol,
                                             const SessionLimits& limits);

}  // namespace kestrelvaunty::web

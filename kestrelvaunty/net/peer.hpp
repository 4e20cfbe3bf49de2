#pragma once
// Connections that a listening endpoint has accepted but nobody reads yet:
// who is at the other end, and whether it is still there. The accept thread
// uses these to pair the two connections of a client before the client
// exists. None of them consumes a byte of the connection.

#include <cstddef>
#include <cstdint>
#include <string>

#include <poll.h>

namespace kestrelvaunty {

// The IPv4 address of the peer of a connected TCP socket, in network byte
// order, in *address. 1 on success; 0 when the connection has already gone
// (reset before it was looked at) or its peer is not IPv4.
int peer_ipv4(int fd, uint32_t* address);

// What a connection tells of its peer right now.
enum class PeerState {
    waiting,  // open, nothing received
    sent,     // bytes are waiting to be read: the peer is there
    gone,     // closed or reset
};

// Looks without waiting and without consuming: bytes that the peer has sent
// stay for the reader that comes later. A peer that sent bytes and then
// closed (or shut its side down) is `gone`: a client that leaves before its
// second connection has come is no client to serve.
PeerState peek_peer(int fd);

// What the first bytes of a connection say of a pairing token
// (wire::pair_token_prefix), looked at without consuming them.
struct TokenPeek {
    enum class Kind {
        unknown,  // nothing yet, or the start of a token line so far
        none,     // bytes that are no token line: a client without a token
        token,    // a whole token line
    };
    Kind kind = Kind::unknown;
    std::string token;  // the digits, as sent
    size_t length = 0;  // the line's bytes, its line end included
};

// The token line that a connection's first bytes make, so far.
TokenPeek token_of(const char* bytes, size_t size);
TokenPeek peek_token(int fd);

// How many connections wait in the backlog of a listening socket, not yet
// accepted; -1 when the system does not tell.
int listen_backlog(int fd);

// poll(2) over `count` descriptors, restarted after signals with the time
// that is left. `timeout_ms` -1 waits without limit. The number of
// descriptors with events, 0 on time-out, -1 on failure (errno set,
// reported).
int wait_descriptors(pollfd* fds, size_t count, int timeout_ms);

}  // namespace kestrelvaunty

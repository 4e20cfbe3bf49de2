#pragma once
// Ordered output on one connection: whole messages, in the order they were
// given, and a sender that never waits for a slow reader.
//
// An Outbound is the one place that writes to its connection. outbound_post
// writes a message at once when nothing waits before it and the socket takes
// it; whatever the socket cannot take now waits in the connection's queue,
// and one writer thread for the whole process (started when a queue first
// needs it, gone again once every queue has drained for a while) writes it
// out as the socket drains. The writer waits only on connections that have
// something queued, so a thousand idle connections cost it nothing. A queue
// that would grow past its limit cuts the connection off instead: a reader
// that has stopped cannot make the process hold more memory for it.
//
// Every write to the connection happens under the connection's own lock,
// whole message by whole message, so messages from any number of threads
// never splice into each other.
//
// The queue holds bytes that the transport has already framed: the TCP game
// connections use it (the registry opens one per connection). A transport
// whose library owns its sockets and queues (the WebSocket endpoint) frames
// and queues its messages itself, behind its records' send slots.

#include <cstddef>

#include "kestrelvaunty/net/server.hpp"

namespace kestrelvaunty {

struct Outbound;

// Queue limit of connections opened before any outbound_set_limit call.
constexpr size_t OUTBOUND_DEFAULT_LIMIT = 1024 * 1024;

// Results of outbound_post.
enum : int {
    OUTBOUND_FAILED = 0,   // nothing taken: the connection is cut off, broken or closed
    OUTBOUND_WRITTEN = 1,  // the whole message is in the socket
    OUTBOUND_QUEUED = 2,   // the part the socket could not take waits in the queue
    OUTBOUND_CUT = 3,      // the message would have passed the limit: the connection
                           // has just been cut off (shut down, queue dropped)
};

// The output side of the connection `fd`, with the queue limit in force now.
// The caller keeps owning the descriptor; null when memory runs out.
Outbound* outbound_open(int fd);

// Ends the Outbound: drops what is queued and makes sure that the writer
// never touches the descriptor again. Call it before closing the descriptor,
// which may then be given to a new connection at once.
void outbound_close(Outbound* out);

// Writes `length` bytes (one whole message) after anything queued before it,
// without waiting. A send that fails outright is reported (the stream is
// ended if a message was torn) and the connection is broken from then on.
int outbound_post(Outbound* out, const char* bytes, size_t length);

// Sends `text` through the endpoint's send slot, which may block (under the
// connection's send limit), with the connection's lock held for the whole
// message. For connections that never queue: TCP request connections. The
// slot's result.
int outbound_send(Outbound* out, Server* endpoint, const char* text);

// Shuts the connection down both ways, unless it has been closed; a thread
// reading it wakes with an end of file, one blocked sending on it fails. It
// does not wait for a send in progress.
void outbound_shutdown(Outbound* out);

// Bytes waiting in the queue.
size_t outbound_pending(Outbound* out);

// Queue limit, in bytes, of connections opened after the call (0 leaves it
// as it is), and the limit in force now.
void outbound_set_limit(size_t bytes);
size_t outbound_limit();

// Stops the writer thread and waits until it has ended, dropping nothing
// that is queued; a later queue starts a new one. For an orderly stop of the
// server: nothing of this module's runs afterwards.
void outbound_stop_writer();

}  // namespace kestrelvaunty

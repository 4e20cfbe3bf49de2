#pragma once
// WebSocket clients of the registry. Internal to the web endpoint.
//
// A session is one WebSocket connection whose upgrade request the web
// endpoint has accepted. It becomes a client of the registry through two
// SERV_WEB records, one for requests and one for notifications; each record's
// client_fd is a duplicate of the connection's descriptor that belongs to the
// record alone, and is the key under which the record finds its session:
// - shutting that descriptor down (as remove_client does to wake a blocked
//   read) ends the connection, whatever else holds it;
// - the number stays taken until the record is ended (server_close_client,
//   which comes here through server_close_web), so no other session can be
//   found under it meanwhile, even after the connection itself has closed;
// - the session, its connection and its queue go when both records are gone
//   and the client's thread, which keeps its own session at hand, has ended.
//
// The session's I/O runs on an io_context of its own, driven by the client's
// own thread from the record's receive slot: the thread that waits for the
// next request also writes what is queued for the client, so a request and
// its response cost no hand-over between threads. Other threads only queue
// (bounded) and post a wake-up.

#include <memory>
#include <string>

namespace kestrelvaunty::web {

class Session;

// The descriptors that a browser player holds: its connection, the two
// duplicates of it that its records own, and its io_context's epoll,
// eventfd and timerfd.
inline constexpr int session_descriptors = 6;

// A session is made in two steps, so that a shortage of descriptors is met
// while the upgrade request's connection can still be answered (503):
//
// First what the session needs besides its connection: the io_context
// (an epoll, an eventfd and a timerfd) and the descriptors of its two
// records, duplicates of the connected socket `fd`, which stays the
// caller's. Null when one of them could not be had (errno says why):
// nothing is left behind. The upgrade request carried the Sec-WebSocket-Key
// `key`; `with_protocol` answers the client's offer of the subprotocol.
// `idle_ms` > 0 ends a client that sends nothing for that long (its reads
// fail, and the client thread ends by the three-failures rule), as
// set_idle_timeout does on the game ports.
std::shared_ptr<Session> prepare_session(int fd, const std::string& key, bool with_protocol, int handshake_ms,
                                         int idle_ms, long queue_bytes);

// Then the session takes `fd` over (closed here on failure) and becomes a
// client of the registry, with a client thread of its own. The client's id,
// or -1.
int start_session(std::shared_ptr<Session> session, int fd);

// Points server_close_web at the sessions' own end; called by every launch,
// before any session can start.
void install_session_records();

}  // namespace kestrelvaunty::web

#pragma once
// The web endpoint: one port that serves a page's files over HTTP and lets
// browser players join the game over WebSocket. A WebSocket client is a
// client of the same registry as the TCP pairs: the next id, the same
// handlers, and send_client, notify_client and notify_all reach it.
//
// Framing (docs/protocol.md has the whole wire): the client offers the
// subprotocol "kestrelvaunty.v1"; each text message it sends is one request,
// byte for byte what a TCP client writes ("GET name", "POST name\n{...}"), at
// most 2048 bytes. The server sends one message per response, the object and
// "\n" exactly as on TCP, so always beginning with '{'; and one message per
// notification, '!' followed by the TCP notification text. (A message whose
// bytes are not UTF-8, because the application sent such bytes, goes as a
// binary message with the same bytes and the same first byte.) A binary message,
// one longer than 2048 bytes or one that is not UTF-8 ends the connection
// with the close code 1003, 1009 or 1007.
//
// The join limits of set_join_limits hold here too: browser players count
// against the client caps with the game ports' clients (an upgrade past a
// cap is answered 503), and connections that are not players yet are at
// most clients_per_address per peer address and pending_total in all (and
// an eighth of the descriptor budget). Past the cap of their address they
// are closed at once; when every place is taken, a newcomer from an address
// that holds fewer than the busiest one pushes out that address's oldest
// connection, as on the game ports, so that connections held from many
// addresses cannot lock new players and page loads out. Refusals are
// reported once per burst.
//
// Built only with the CMake option KESTRELVAUNTY_WEB (which defines
// KESTRELVAUNTY_WEB for users of the library).

namespace kestrelvaunty {

// The subprotocol name of this framing.
inline constexpr char web_subprotocol[] = "kestrelvaunty.v1";

// Listens on `port` (0: a port the system chooses, see get_web_port) for
// HTTP and WebSocket on every local IPv4 address (or the one that
// set_bind_address chose, as the other launches do), served from one background
// thread. 1 when listening, 0 on failure (reported). shutdown_server stops
// it with the rest.
int launch_web_server(int port);

// The port of the last successful launch_web_server, 0 before any.
int get_web_port();

// The directory whose files GET and HEAD requests are answered with ("/" is
// its index.html). Null serves no files. Paths that leave it, by "..",
// encoded dots, or a symbolic link leading out, are answered 404. 1 when
// `dir` is a directory (or null), 0 otherwise (the setting is unchanged).
int set_web_root(const char* dir);

// The origins allowed to open a WebSocket, as a list separated by spaces or
// commas ("http://localhost:8080 https://game.example"); "*" allows any.
// Null or empty restores the default: only the page's own origin, the one
// that the request's Host header names. An upgrade without an Origin header
// (non-browser clients) is always accepted.
void set_web_origins(const char* origins);

// Limits, for connections accepted after the call (0 leaves one as it is):
// - handshake_ms: the time a connection has to send a complete HTTP request
//   (and to finish a WebSocket opening or closing handshake) before it is
//   closed (default 10000); also the longest a response may wait for the
//   reader to take its next part (a slow download that goes on is never cut);
// - queue_bytes: the bytes of the frames (responses and notifications)
//   that may wait for one WebSocket client; past it the client is cut off
//   at once (default: the hard limit
//   of TCP clients, set_notification_queue_limit, 16 MiB unless set). The
//   soft limit and the budget of set_output_limits and set_output_budget
//   apply to these queues too.
void set_web_limits(int handshake_ms, long queue_bytes);

// The time, for connections accepted after the call (0 leaves it as it is),
// that a connection which is no player may hold its place at a stretch:
// idle before its first request or between keep-alive requests, reading a
// request, and through the WebSocket opening handshake (default 5000). The
// shorter of it and the handshake limit holds.
void set_web_wait_limit(int wait_ms);

}  // namespace kestrelvaunty

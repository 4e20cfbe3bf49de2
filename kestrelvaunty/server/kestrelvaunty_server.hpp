#pragma once
// The game server: discovery, game ports, request dispatch, notifications.

#include <cstdint>
#include <functional>

#include "kestrelvaunty/client/client.hpp"
#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/json/json_parser.hpp"
#include "kestrelvaunty/net/server.hpp"
#include "kestrelvaunty/util/arraylist.hpp"

namespace kestrelvaunty {

// Indexes of the error reply's status tables.
enum : int {
    ERR_UNKNOWN = 0,
    ERR_BAD_REQUEST = 1,
};
extern const char* const error_code[2];     // "520", "400"
extern const char* const error_message[2];  // "Unknown error", "Bad Request"

// Handler tables for GET and POST, filled by add_handler before the launch
// and only read afterwards.
extern ArrayList get;
extern ArrayList post;

// The two listening endpoints owned by an accept thread.
struct ServerPair {
    Server* request;       // port P
    Server* notification;  // port P + 1 (16-bit)
};

// Answers discovery datagrams on a UDP port from a background thread.
// Port 0 lets the system choose one (see bound_udp_port); a port outside
// 0..65535 is refused with a report. 1 when the thread runs, 0 on failure.
int launch_udp_server(int port);

// Empties both handler tables (releasing nothing).
void ini_server();
// Registers a handler for "GET" or "POST" (exact text) and a resource name;
// any other method registers nothing. A name registered again is replaced.
void add_handler(const char* method, const char* name, HandlerFn handler);
// Listens on `port` (requests) and `port + 1` (notifications) and accepts
// clients from a background thread. Port 0 asks for any free pair (see
// bound_tcp_port): the system's choices, and pairs outside its ephemeral
// range, up to 512 tries or a second; a port outside 0..65534 is refused with a
// report, since P + 1 must be a port too. 1 when the thread runs, 0 on
// failure.
//
// How the accept thread pairs a client's two connections (a request
// connection on P, a notification connection on P + 1, from the same IPv4
// address: by their pairing token "PAIR <32 hex digits>" when they carry
// one, by order otherwise; strays closed at their deadline, caps on what
// waits) is written once, in docs/protocol.md, "Pairing the two
// connections". A tokenless client connects to P, waits until that connect
// has completed, then connects to P + 1, and opens no other pair to the
// same server in between. The client library (kestrelvaunty/remote) sends a
// token and takes turns for its two connects across the whole host.
int launch_tcp_server(int port);

// The request port P of the last successful launch_tcp_server (the
// notification port is P + 1), and the port of the last successful
// launch_udp_server: the ones the system chose when 0 was asked for. 0 when
// there was none since the start or the last shutdown_server.
int bound_tcp_port();
int bound_udp_port();

// The local address that later launches bind to: one dotted-quad IPv4
// address such as "127.0.0.1" (a game for one machine), or null for every
// local IPv4 address, the default. Other text is refused with a report and
// changes nothing. 1 on success, 0 on refusal.
int set_bind_address(const char* ipv4);
// The address set_bind_address chose (network byte order; INADDR_ANY for
// every address), for endpoints launched outside this module.
uint32_t bind_ipv4();

// A client's arrival or departure, given its id.
using ClientEventFn = std::function<void(int client_id)>;

// Callbacks told of each client that joins and leaves (an empty function
// removes one). Both run on the client's own thread, the one that calls its
// handlers:
// - join runs once the client is in the registry, before its first request
//   is read, so it comes before any handler call for that client;
// - leave runs once as that thread ends, whatever ended it: three failed
//   requests (the client closed its connections), remove_client or
//   clean_clientlist from the application, a client cut off by the server,
//   or shutdown_server (which waits for it). The client has already left the
//   registry: get_client gives null and nothing can be sent to it any more.
// Every client whose join ran gets exactly one leave. Events of different
// clients run on different threads, so they need not come in id order. Inside them, anything
// the handlers may do is allowed (send_client, notify_client, notify_all,
// the registry, the application's own locks); shutdown_server returns there
// without the calling thread, which ends after the event. An exception they let out is reported and
// goes no further. Set them before the launch; setting one later is safe
// and applies to the events that follow.
void set_join_handler(ClientEventFn handler);
void set_leave_handler(ClientEventFn handler);

// Listeners of the same events beside the two handlers above, for modules
// that follow the clients without taking the application's slot (either
// function may be empty). They run on the same thread and under the same
// rules, right after the application's handler, in the order they were
// added. The token that add_client_listener returns (> 0) removes them; an
// event that had already started may still be calling them when
// remove_client_listener returns.
int add_client_listener(ClientEventFn join, ClientEventFn leave);
void remove_client_listener(int token);

// Records a client whose two connected TCP endpoints were accepted
// elsewhere and starts its client thread, as the accept thread does for a
// pair. The connections they name (client_fd) are taken over: the client's
// id, or -1 when it could not be recorded or its thread not started (its
// connections are closed then). `descriptors`: how many the client holds,
// counted against the clients' share of the descriptor budget
// (set_join_limits).
int serve_client(Server* request, Server* notification, int descriptors = 2);

// Reads and dispatches one request. 1 when a handler ran, 0 on failure. A
// handler that throws fails the request like one that returns -1: the
// exception is reported, naming the handler, and the error reply is sent.
int receive_client(Client* client);
// Sends the encoder's object and "\n" on the client's request connection.
// 1 when written or queued. The encoder stays the caller's. A handler
// answering the client it serves uses the client its thread holds, without
// a registry lookup. The send never waits for the client: what its socket
// cannot take at once waits in the client's response queue and follows,
// whole and in order, as the client reads, under the same limits as
// notifications (set_output_limits); a response that would pass the hard
// limit cuts the client off. Responses to one client from several threads,
// and the error reply, are written one whole response after the other, in
// the order of their calls. A client removed (three failures,
// remove_client) takes no new response, but what was queued for it still
// goes out, for the send limit at most (set_server_timeouts).
// An object holding a line break or a carriage return (strings are written
// raw) is refused with a report and 0: it would read as two lines.
int send_client(int id, const JsonEncoder* encoder);
// Sends the error reply {"statut": ..., "message": ...} for ERR_UNKNOWN or
// ERR_BAD_REQUEST.
void send_err_client(int id, int index);

// Sends "<method> <resource>\n<object>\n" on the client's notification
// connection without waiting for the client: what its socket cannot take at
// once waits in the client's queue and follows, whole and in order, as the
// client reads. 1 when the whole message was written or queued; 0 for a
// null client, a removed or cut-off one, or a failed send. A client whose
// queue would pass the limit (set_notification_queue_limit) is cut off: its
// connections are shut down, its thread ends and removes it.
// An object holding a line break or a carriage return is refused as
// send_client refuses it.
int notify_client(Client* client, const char* method, const char* resource, const JsonEncoder* encoder);
// Notifies every live client in registration order, each as notify_client
// does; a client that cannot be notified does not keep the others from
// their message. 1 when all (or none) were notified, 0 when any failed
// (also for an object that send_client would refuse: nobody gets it).
int notify_all(const char* method, const char* resource, const JsonEncoder* encoder);
// Notifies each of `count` clients that the caller holds (client_acquire, or
// the client its thread serves) as notify_client does, building the message
// once, as notify_all does for every client: for a group of them (the game
// layer's rooms). Null entries are passed over. The number of clients
// notified; 0 also for an object that send_client would refuse.
int notify_clients(Client* const* clients, int count, const char* method, const char* resource,
                   const JsonEncoder* encoder);

// Stops every discovery, accept and client thread that this process
// launched: wakes them (shutting their sockets down), joins them, closes
// every socket and empties the registry, dropping queued notifications; the
// thread that writes them and the web endpoint's thread have been joined
// too. When it returns no thread of the library runs, and the ports can be
// launched again. Called from a handler (or a join or leave event), it
// cannot join the calling client thread: that one ends as soon as its
// handler returns.
void shutdown_server();

// Adds a step to shutdown_server, for endpoints launched outside this module
// (the web endpoint): `stop` runs once the listeners here have been woken and
// before the registry is emptied; it must stop accepting clients and return
// only when no serve_client can follow. A function added twice runs once.
void add_shutdown_hook(void (*stop)());

// Time limits on the game ports, in milliseconds, for launches and accepts
// that come after the call (0 leaves a limit as it is):
// - send: how long the responses still queued for a client that has been
//   removed may take to go out before its connection is closed (default
//   5000); at most 256 connections linger so at once, past that a removed
//   client's queue is dropped. Neither responses nor notifications ever
//   wait for a client; the limit is also set on each connection
//   (SO_SNDTIMEO), which no send of the library waits on;
// - pairing: a request connection whose notification connection does not
//   follow within this long is closed, so the next client can join
//   (default 3000).
// Accepted connections also use TCP keep-alive, so that a client whose host
// vanishes is noticed within about a minute, and send without Nagle delay.
void set_server_timeouts(int send_ms, int pairing_ms);

// Join limits, so that a flood of connections costs the server little and
// locks nobody out: past a limit the new connection is closed at once, with
// one report per burst of such closings. What each cap counts, the
// descriptor budget that bounds them and who gives way when every waiting
// place is taken: docs/protocol.md, "The join desk's limits". The defaults:
constexpr int default_pending_per_address = 16;  // connections to P waiting for their partner, per
                                                 // address (and connections to P + 1 alike)
constexpr int default_pending_total = 1024;      // every waiting connection of one launch; also at
                                                 // most a quarter of the descriptor budget
constexpr int default_clients_per_address = 64;  // live clients of one address (players behind one NAT)
// Live clients in all: by default five sixteenths of the descriptor budget
// (each TCP client holds two descriptors).
//
// Values for accepts that come after the call: > 0 sets a limit, 0 leaves
// it as it is, < 0 puts its default back.
void set_join_limits(int pending_per_address, int pending_total, int clients_per_address, int clients_total);

// Whether the game takes new clients (1, the default) or none (0), as when it
// drains before it stops: then every new TCP pair is closed and every
// WebSocket upgrade answered 503 as past the clients_total cap above (with
// its reports), and serve_client records nobody (-1). The clients already
// in stay and are served as before. Effective at once, also for connections
// already waiting for their partner.
void set_accepting_clients(int accepting);

// How a client's departure is told, for clients accepted after the call.
// - DEPARTURES_AS_FAILURES (the default): a peer that closes is read as
//   three failed requests in a row, each reported and answered with the
//   error reply (which a closed connection cannot take), and the end is
//   "Fin client (timeout)" on standard output, as for any three failures.
// - DEPARTURES_ONE_LINE: a peer that closes ends its client at once, with
//   nothing written to it; a client ends with one line on standard output
//   that names it and its peer, and why: "Fin client 3 (127.0.0.1:40312) :
//   connexion fermée par le client" (or "trois requêtes en échec", "file
//   d'envoi pleine", "connexion refusée"). A client that the application
//   removes, or that a stop ends, gets no line. Past three lines a second,
//   a churn of departures is told at one line a second.
// - DEPARTURES_SILENT: as DEPARTURES_ONE_LINE, without the line.
// Requests that fail still get their error reply and their reports in
// every mode; only their third in a row ends the client. Other values
// leave the setting as it is.
enum : int {
    DEPARTURES_AS_FAILURES = 0,
    DEPARTURES_ONE_LINE = 1,
    DEPARTURES_SILENT = 2,
};
void set_departure_reports(int mode);

// The idle limit, in milliseconds, for clients accepted after the call: a
// client that sends nothing for this long is ended by the three-failures
// rule (each read waits a third of the limit, and a read that times out is
// a failed request), with its reports and "Fin client (timeout)". A browser
// player that sends nothing for this long has its connection closed, and
// ends by the same rule. Off by default (reads wait without limit). > 0
// sets it, 0 leaves it as it is, < 0 turns it off.
void set_idle_timeout(int idle_ms);

// Largest number of bytes that may wait in one of a client's queues, for
// accepts that come after the call (0 leaves it as it is; default 16 MiB):
// the hard limit of set_output_limits. A notification or a response that
// would pass it cuts the client off at once. Set below the soft limit, it
// makes the soft limit moot: every client is then cut as soon as it passes
// this one, as before the soft limit existed.
void set_notification_queue_limit(size_t bytes);

// Limits on what waits for one client, for accepts that come after the call,
// in the manner of a client output buffer limit (0 leaves a value as it is):
// - soft_bytes, soft_ms: a queue that stays above soft_bytes for soft_ms
//   cuts its client off then (default 1 MiB for 10 s), so a reader that
//   lags through a burst and catches up keeps its place;
// - hard_bytes: a message that would take a queue past it cuts the client
//   off at once (default 16 MiB; the same as set_notification_queue_limit).
// A TCP client has two queues (responses, notifications), each under these
// limits, counted in bytes waiting; a browser player has one for both,
// counted in the bytes of its frames. A cut is reported, both of the client's connections are
// shut down, and the client ends at once (its thread wakes; by default
// "Fin client (timeout)" is written, as for three failed requests).
void set_output_limits(size_t soft_bytes, int soft_ms, size_t hard_bytes);

// The budget of memory held by every client's queued output together, in
// bytes (0 puts the default back: an eighth of the machine's physical
// memory, at least 64 MiB). Past it, the client whose queue holds the most
// is cut off first, then the next, until the total is back under the budget;
// one report per second at most. It applies at once, to every client.
void set_output_budget(size_t bytes);

// Thread entries (POSIX), for the threads that the launches start. They are
// joinable: shutdown_server joins them (a client thread whose client leaves
// while the server runs detaches itself as it ends).
void* udp_thread(void* endpoint);
void* tcp_thread(void* pair);
void* client_thread(void* id);  // the id travels in the pointer's value

}  // namespace kestrelvaunty

#pragma once
// The game server: discovery, game ports, request dispatch, notifications.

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
// clients from a background thread. Port 0 lets the system choose a free
// pair (see bound_tcp_port); a port outside 0..65534 is refused with a
// report, since P + 1 must be a port too. 1 when the thread runs, 0 on
// failure.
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
// the registry, the application's own locks), except shutdown_server, which
// waits for the calling thread. An exception they let out is reported and
// goes no further. Set them before the launch; setting one later is safe
// and applies to the events that follow.
void set_join_handler(ClientEventFn handler);
void set_leave_handler(ClientEventFn handler);

// Reads and dispatches one request. 1 when a handler ran, 0 on failure. A
// handler that throws fails the request like one that returns -1: the
// exception is reported, naming the handler, and the error reply is sent.
int receive_client(Client* client);
// Sends the encoder's object and "\n" on the client's request connection.
// 1 when sent. The encoder stays the caller's. A handler answering the client
// it serves uses the client its thread holds, without a registry lookup.
// An object holding a line break or a carriage return (strings are written
// raw) is refused with a report and 0: it would read as two lines.
int send_client(int id, const JsonEncoder* encoder);
// Sends the error reply {"statut": ..., "message": ...} for ERR_UNKNOWN or
// ERR_BAD_REQUEST.
void send_err_client(int id, int index);

// Sends "<method> <resource>\n<object>\n" on the client's notification
// connection. 0 for a null client or a failed send. An object holding a
// line break or a carriage return is refused as send_client refuses it.
int notify_client(Client* client, const char* method, const char* resource, const JsonEncoder* encoder);
// Notifies every live client in registration order; stops sending after the
// first failure. 1 when all (or none) were notified, else 0 (also for an
// object that send_client would refuse: nobody gets it).
int notify_all(const char* method, const char* resource, const JsonEncoder* encoder);

// Stops every discovery, accept and client thread that this process
// launched: wakes them (shutting their sockets down), waits until they have
// ended, closes every socket and empties the registry. The ports can be
// launched again as soon as it returns.
void shutdown_server();

// Time limits on the game ports, in milliseconds, for launches and accepts
// that come after the call (0 leaves a limit as it is):
// - send: a response or notification to a client that stops reading fails
//   after this long instead of blocking its sender (default 5000);
// - pairing: a request connection whose notification connection does not
//   follow within this long is closed, so the next client can join
//   (default 3000).
// Accepted connections also use TCP keep-alive, so that a client whose host
// vanishes is noticed within about a minute, and send without Nagle delay.
void set_server_timeouts(int send_ms, int pairing_ms);

// Thread entries (POSIX).
void* udp_thread(void* endpoint);
void* tcp_thread(void* pair);
void* client_thread(void* id);  // the id travels in the pointer's value

}  // namespace kestrelvaunty

#pragma once
// The game server: discovery, game ports, request dispatch, notifications.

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
// 1 when the thread runs, 0 on failure.
int launch_udp_server(int port);

// Empties both handler tables (releasing nothing).
void ini_server();
// Registers a handler for "GET" or "POST" (exact text) and a resource name;
// any other method registers nothing. A name registered again is replaced.
void add_handler(const char* method, const char* name, HandlerFn handler);
// Listens on `port` (requests) and `port + 1` (notifications) and accepts
// clients from a background thread. 1 when the thread runs, 0 on failure.
int launch_tcp_server(int port);

// Records a client whose two endpoints another transport has made (the web
// endpoint's SERV_WEB records: both name one connection) and starts its
// client thread, as the accept thread does for a TCP pair. The records are
// cloned as add_client does. The client's id, or -1 when it could not be
// recorded (nothing was taken over) or its thread not started (the client
// has been removed again, its records ended).
int serve_client(Server* request, Server* notification);

// Reads and dispatches one request. 1 when a handler ran, 0 on failure.
int receive_client(Client* client);
// Sends the encoder's object and "\n" on the client's request connection.
// 1 when sent. The encoder stays the caller's. A handler answering the client
// it serves uses the client its thread holds, without a registry lookup.
int send_client(int id, const JsonEncoder* encoder);
// Sends the error reply {"statut": ..., "message": ...} for ERR_UNKNOWN or
// ERR_BAD_REQUEST.
void send_err_client(int id, int index);

// Sends "<method> <resource>\n<object>\n" on the client's notification
// connection. 0 for a null client or a failed send.
int notify_client(Client* client, const char* method, const char* resource, const JsonEncoder* encoder);
// Notifies every live client in registration order; stops sending after the
// first failure. 1 when all (or none) were notified, else 0.
int notify_all(const char* method, const char* resource, const JsonEncoder* encoder);

// Stops every discovery, accept and client thread that this process
// launched: wakes them (shutting their sockets down), waits until they have
// ended, closes every socket and empties the registry. The ports can be
// launched again as soon as it returns.
void shutdown_server();

// Adds a step to shutdown_server, for endpoints launched outside this module
// (the web endpoint): `stop` runs once the listeners here have been woken and
// before the registry is emptied; it must stop accepting clients and return
// only when no serve_client can follow. A function added twice runs once.
void add_shutdown_hook(void (*stop)());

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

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

// Reads and dispatches one request. 1 when a handler ran, 0 on failure.
int receive_client(Client* client);
// Sends the encoder's object and "\n" on the client's request connection.
// 1 when sent. The encoder stays the caller's. A handler answering the client
// it serves uses the client its thread holds, without a registry lookup.
// The send may block, at most for the send limit, if the client does not
// read its responses; responses to one client from several threads are
// written one whole response after the other.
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
int notify_client(Client* client, const char* method, const char* resource, const JsonEncoder* encoder);
// Notifies every live client in registration order, each as notify_client
// does; a client that cannot be notified does not keep the others from
// their message. 1 when all (or none) were notified, 0 when any failed.
int notify_all(const char* method, const char* resource, const JsonEncoder* encoder);

// Stops every discovery, accept and client thread that this process
// launched: wakes them (shutting their sockets down), waits until they have
// ended, closes every socket and empties the registry, dropping queued
// notifications; the thread that writes them is gone too. The ports can be
// launched again as soon as it returns.
void shutdown_server();

// Time limits on the game ports, in milliseconds, for launches and accepts
// that come after the call (0 leaves a limit as it is):
// - send: a response to a client that stops reading fails after this long
//   instead of blocking its sender (default 5000); notifications never wait;
// - pairing: a request connection whose notification connection does not
//   follow within this long is closed, so the next client can join
//   (default 3000).
// Accepted connections also use TCP keep-alive, so that a client whose host
// vanishes is noticed within about a minute, and send without Nagle delay.
void set_server_timeouts(int send_ms, int pairing_ms);

// Largest number of notification bytes that may wait for one client, for
// accepts that come after the call (0 leaves it as it is; default 1 MiB). A
// notification that would pass it cuts the client off.
void set_notification_queue_limit(size_t bytes);

// Thread entries (POSIX).
void* udp_thread(void* endpoint);
void* tcp_thread(void* pair);
void* client_thread(void* id);  // the id travels in the pointer's value

}  // namespace kestrelvaunty

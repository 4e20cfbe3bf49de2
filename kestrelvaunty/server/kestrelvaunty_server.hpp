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
//
// How the accept thread pairs a client's two connections. A client connects
// to P, then to P + 1; nothing on the wire ties the two together but where
// they come from and when. So:
// - a connection to P + 1 is paired only with a connection to P from the
//   same IPv4 address, the oldest of that address still waiting (first come,
//   first paired), never with one from another address;
// - the thread waits on both ports at once and takes whatever is ready, a
//   connection to P first (then the two ports in turn while both hold
//   connections, a connection to P + 1 whose partner is still queued
//   getting it as soon as it is taken); a connection to P waits for its
//   partner with a deadline of its own (the pairing limit of
//   set_server_timeouts) and holds nobody else up;
// - a waiting connection to P whose peer closes or resets it is dropped at
//   once; one whose deadline passes is closed and reported. Bytes that a
//   client sends before its second connect stay for its client thread;
// - a connection to P + 1 with no connection to P of its address waiting is
//   held for up to the pairing limit as well (its partner may be late, when
//   a full backlog made its handshake wait), then closed and reported. A
//   connection to P that arrives meanwhile first waits up to half a second
//   for a connection to P + 1 of its own before it takes that one, so a
//   stray connection to P + 1 does not take a client that connects
//   properly;
// - the join limits below bound what waits and who joins.
// What cannot be told apart: two clients on one host, or behind one NAT
// address, whose connects interleave (A to P, B to P, B to P + 1, A to
// P + 1), and a client that joins while another program of its address
// holds a connection to P open without ever connecting to P + 1. Both are
// paired by order and crossed: the protocol carries no token. Clients must
// therefore connect to P, wait until that connect has completed, connect to
// P + 1, and open no other pair to the same server in between; programs
// that start several clients at once take turns for their two connects.
// The client library (kestrelvaunty/remote) does so across the whole host.
int launch_tcp_server(int port);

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

// Join limits, so that a flood of connections costs the server little and
// locks nobody out. Past a limit the new connection is closed at once, and
// one report is written per burst of such closings (closings less than a
// second apart). The defaults:
constexpr int default_pending_per_address = 16;  // connections to P waiting for their partner, per
                                                 // address (and connections to P + 1 alike)
constexpr int default_pending_total = 1024;      // every waiting connection of one launch; also at
                                                 // most a quarter of the descriptor budget below
constexpr int default_clients_per_address = 64;  // live clients of one address (players behind one NAT)
// Live clients in all: by default three eighths of the descriptor budget
// (each client holds two descriptors), the budget being the soft limit
// RLIMIT_NOFILE less a reserve of an eighth of it (at least 64) for the
// process's own files.
//
// When every waiting place is taken, a connection from an address that
// holds fewer of them than the busiest address takes the place of that
// address's oldest waiting connection (closed and reported alike), so that
// many addresses together cannot lock out another one. Waiting connections
// are counted per launch, live clients for the whole process.
//
// Values for accepts that come after the call: > 0 sets a limit, 0 leaves
// it as it is, < 0 puts its default back.
void set_join_limits(int pending_per_address, int pending_total, int clients_per_address, int clients_total);

// The idle limit, in milliseconds, for clients accepted after the call: a
// client that sends nothing for this long is ended by the three-failures
// rule (each read waits a third of the limit, and a read that times out is
// a failed request), with its reports and "Fin client (timeout)". Off by
// default (reads wait without limit). > 0 sets it, 0 leaves it as it is,
// < 0 turns it off.
void set_idle_timeout(int idle_ms);

// Thread entries (POSIX).
void* udp_thread(void* endpoint);
void* tcp_thread(void* pair);
void* client_thread(void* id);  // the id travels in the pointer's value

}  // namespace kestrelvaunty

#pragma once
// The registry of connected clients, the global `clist`, under one lock.

#include <cstdint>

#include <netinet/in.h>

#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/net/server.hpp"

namespace kestrelvaunty {

// One accepted client. The records name its connections, which the
// registry owns (for a browser player both name its one connection); read
// them, but write through send_client and the notify functions.
struct Client {
    int32_t id;
    Server* request;       // client_fd: the request connection
    Server* notification;  // client_fd: the notification connection
};

// One link of the registry's chain. A removed client leaves its link behind
// (removed = 1) until clean_clientlist.
struct ClientNode {
    int32_t removed;
    Client* client;  // null once removed
    ClientNode* next;
};

struct ClientList {
    int32_t count;  // links in the chain, removed ones included
    ClientNode* head;
};

// The registry. Read it through the operations below only: they take its lock.
extern ClientList clist;

// Records a client from the two listening endpoints that have just accepted
// its connections (each is cloned) and returns its id. Ids are handed out in
// increasing order and never twice, also across clean_clientlist.
int add_client(Server* request, Server* notification);

// The live client with that id, or null. The pointer stays valid until the
// client is removed; the server's own threads hold a reference instead (see
// client_acquire).
Client* get_client(int id);

// Closes the client's two connections and releases it. A client still in use
// by a server thread has its connections shut down at once (waking a blocked
// read) and is released when that use ends. Unknown or removed ids: nothing.
void remove_client(int id);

// Removes every live client as remove_client does and empties the chain.
// The id counter keeps counting.
void clean_clientlist();

// Links in the chain since it was last emptied, removed ones included.
int get_number_client();

// Reference-counted access for code that uses a client across blocking calls:
// while held, the client is neither released nor are its descriptors closed,
// so a late write never lands on a connection that a newer client was given.
// Each successful client_acquire is paired with one client_release.
Client* client_acquire(int id);
void client_release(Client* client);

// Live clients in registration order, each acquired; the caller releases
// them with client_release_all (or each with client_release, then frees the
// array with free()). Returns the count, writes null when 0.
int client_acquire_all(Client*** clients);
// Releases every client of such an array under one lock and frees the array.
void client_release_all(Client** clients, int count);

// The output sides of a client's request and notification connections:
// every write to them goes through these (net/outbound.hpp). Valid as long
// as the client is. A browser player has one connection for both.
Outbound* client_request_out(const Client* client);
Outbound* client_notification_out(const Client* client);

// What carries the client: "tcp" (a pair of connections on P and P + 1) or
// "websocket" (a browser player); valid as long as the client is.
const char* client_transport(const Client* client);

// The address and port of the client's peer, in *peer. 1 on success, 0 for
// a client whose connection has closed.
int client_peer(const Client* client, sockaddr_in* peer);

}  // namespace kestrelvaunty

#pragma once
// What the library itself asks of the registry beyond client.hpp: clients
// served over a GameConnection of any transport, and the one way a client
// ends. Internal to the library.

#include <cstdint>
#include <memory>

#include "kestrelvaunty/client/client.hpp"
#include "kestrelvaunty/net/game_connection.hpp"

namespace kestrelvaunty {

// Why a client ended. The first reason given is the one it keeps: a client
// that the application removes while its peer closes has been removed.
enum class Departure : uint8_t {
    none,         // live
    peer_closed,  // its peer closed the connection
    failures,     // three failed requests in a row (time-outs and read failures included)
    refused,      // a stray's connection or a transport's refusal, before it joined
    cut_off,      // an output limit cut it off
    removed,      // remove_client
    cleaned,      // clean_clientlist
    stopping,     // shutdown_server
};

// Records a client served over `connection`, which the registry takes over:
// it is closed and destroyed once the client has gone and nobody uses it,
// or at once when the client cannot be recorded (-1). The client's id.
int add_client_connection(std::unique_ptr<GameConnection> connection);

// How the registry's record of a client begins (client.cpp checks it): the
// Client, then its connection, so that the request path reaches the
// connection without a call.
struct ClientHead {
    Client client;
    GameConnection* connection;
};

// The client's connection: valid as long as the client is, or is held;
// null once it has closed.
inline GameConnection* client_connection(const Client* client)
{
    return reinterpret_cast<const ClientHead*>(client)->connection;
}

// Ends a client, for `why`: the one place where every end goes through
// (its own thread's end, remove_client, clean_clientlist, shutdown_server,
// a cut-off). It leaves the registry, its connection takes nothing new and
// its reader wakes; what it was answered before still goes out; its
// connection closes after the last use. Again for a client that has ended:
// nothing (its first reason stays).
void end_client(Client* client, Departure why);

// clean_clientlist, with its reason: every live client ends for `why`.
void end_all_clients(Departure why);

// Why the client ended, or Departure::none while it is live.
Departure client_departure(const Client* client);

}  // namespace kestrelvaunty

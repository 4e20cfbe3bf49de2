#pragma once
// A client's TCP pair as a GameConnection: the request connection on P,
// read by the client thread and written through its output queue, and the
// notification connection on P + 1, written only. Internal to the library.

#include <memory>

#include "kestrelvaunty/net/game_connection.hpp"
#include "kestrelvaunty/net/server.hpp"

namespace kestrelvaunty::core {

// A connection over the records `request` and `notification`, copied, with
// the descriptors they name (client_fd), which it owns from then on: closed
// by its close(), or when it cannot be made (null: no memory). Records of
// another type than SERV_TCP are written through their own send slots.
// `descriptors`: what the client is counted for.
std::unique_ptr<GameConnection> make_tcp_connection(const Server& request, const Server& notification,
                                                    int descriptors = 2);

// Consumes a token line that the desk has read from a connection's first
// bytes: it is no request, and nothing answers it.
void consume_token_line(int fd, size_t length);

}  // namespace kestrelvaunty::core

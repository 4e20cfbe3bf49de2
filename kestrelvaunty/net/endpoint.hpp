#pragma once
// The bodies that TCP and UDP endpoints share: making the record with its
// socket, binding it, receiving into a zero-filled buffer. The two endpoint
// modules (server_tcp.cpp, server_udp.cpp) wrap them in the public
// operations, fill the slots and report; a failure report names the module
// of the public operation, so these bodies report nothing themselves. Each
// tells the step that failed by the report's message instead, with errno
// still holding why (anything they release afterwards leaves errno alone).
// Internal to net/.

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "kestrelvaunty/net/server.hpp"

namespace kestrelvaunty::detail {

// What differs between the kinds when a record is made.
struct EndpointKind {
    int32_t type;        // SERV_TCP or SERV_UDP
    int socket_type;     // SOCK_STREAM or SOCK_DGRAM
    int protocol;        // IPPROTO_TCP or IPPROTO_UDP
    bool reuse_address;  // set SO_REUSEADDR
};

// A new record of that kind with its socket open (client_fd -1, addresses
// zero, client_addr_len 16, slots empty), or null with serrno SERR_SOCKET.
// On null, *failed is the report's message, or null when memory ran out
// (which is not reported); nothing is left open.
Server* endpoint_create(const EndpointKind& kind, const char** failed);

// Binds socket_fd to `port` on `address` and, when `listen` is set, listens
// with a backlog of 128. Null on success, local_addr then holding the bound
// address (with the port that the system chose for port 0); else the
// report's message of the failing step, and the record is as it was.
const char* endpoint_bind(Server* s, in_addr address, int port, bool listen);

// After a failed bind: closes the socket and releases the record, keeping
// errno, and sets serrno to SERR_BIND.
void endpoint_give_up(Server* s);

// Zero-fills `size` bytes of `buffer`, then makes one read from client_fd
// (stream) or one datagram receive on socket_fd recording the sender in
// client_addr (datagram), restarted after signals. The byte count, or -1 on
// failure (errno set). Inline: it is on every request's path, and each
// caller passes a constant `datagram`.
inline ssize_t endpoint_receive(Server* s, char* buffer, size_t size, bool datagram)
{
    if (size > 0) {
        std::memset(buffer, 0, size);
    }
    ssize_t n;
    do {
        n = datagram ? ::recvfrom(s->socket_fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&s->client_addr),
                                  &s->client_addr_len)
                     : ::read(s->client_fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace kestrelvaunty::detail

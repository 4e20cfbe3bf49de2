/*
 * Makes, binds and abandons the socket records behind both endpoint kinds. endpoint_create comes
 * first, endpoint_bind works on its record, and endpoint_give_up frees that record after a failed
 * bind, which itself releases nothing. Cleanup goes through discard, so errno still explains the
 * failure when the caller reports it.
 */
#include "kestrelvaunty/net/endpoint.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace kestrelvaunty::detail {

namespace {

// Closes and releases without disturbing errno, which the caller's report
// still has to print.
void discard(Server* s)
{
    const int saved = errno;
    if (s->socket_fd >= 0) {
        ::close(s->socket_fd);
    }
    std::free(s);
    errno = saved;
}

// After a successful bind only the system knows the port that it chose for
// port 0.
void record_local_address(Server* s, const sockaddr_in& wanted)
{
    socklen_t length = sizeof s->local_addr;
    // If the query fails, the requested address is kept, so a requested port 0 then stays 0 in
    // local_addr.
    if (::getsockname(s->socket_fd, reinterpret_cast<sockaddr*>(&s->local_addr), &length) != 0 ||
        s->local_addr.sin_family != AF_INET) {
        s->local_addr = wanted;
    }
}

}  // namespace

Server* endpoint_create(const EndpointKind& kind, const char** failed)
{
    *failed = nullptr;
    // Zeroed memory also leaves socket_fd at 0, a valid descriptor number, so it must be assigned
    // before discard may run.
    auto* s = static_cast<Server*>(std::calloc(1, sizeof(Server)));
    if (s == nullptr) {
        serrno = SERR_SOCKET;
        return nullptr;
    }
    s->socket_fd = ::socket(AF_INET, kind.socket_type, kind.protocol);
    if (s->socket_fd < 0) {
        *failed = "Impossible de créer la socket ";
    } else if (const int reuse = 1;
               kind.reuse_address && ::setsockopt(s->socket_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
        *failed = "Impossible de modifier les options de la socket ";
    }
    if (*failed != nullptr) {
        discard(s);
        serrno = SERR_SOCKET;
        return nullptr;
    }
    // recvfrom reads this as the room available in client_addr, so it must be set before the first
    // datagram receive.
    s->client_addr_len = sizeof(sockaddr_in);
    s->client_fd = -1;
    s->type = kind.type;
    return s;
}

const char* endpoint_bind(Server* s, in_addr address, int port, bool listen)
{
    sockaddr_in wanted = {};
    wanted.sin_family = AF_INET;
    wanted.sin_port = htons(static_cast<uint16_t>(port));
    wanted.sin_addr = address;
    if (::bind(s->socket_fd, reinterpret_cast<const sockaddr*>(&wanted), sizeof wanted) < 0) {
        return "Impossible de bind la socket ";
    }
    // The parameter hides the system function of the same name, hence the :: prefix.
    if (listen && ::listen(s->socket_fd, 128) < 0) {
        return "Impossible d'ecouter ";
    }
    record_local_address(s, wanted);
    return nullptr;
}

void endpoint_give_up(Server* s)
{
    discard(s);
    serrno = SERR_BIND;
}

}  // namespace kestrelvaunty::detail

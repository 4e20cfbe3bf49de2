#include "kestrelvaunty/net/server.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/net/endpoint.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

// As in server_tcp.cpp, the shared bodies report nothing and the operations
// below report under this module's name.

Server* server_create_udp()
{
    const char* failed = nullptr;
    Server* s = detail::endpoint_create({SERV_UDP, SOCK_DGRAM, IPPROTO_UDP, false}, &failed);
    if (s == nullptr) {
        if (failed != nullptr) {
            KV_REPORT_PERROR(failed);
        }
        return nullptr;
    }
    s->bind = server_bind;
    s->receive = server_receive_udp;
    s->send = server_send_udp;
    s->accept = nullptr;
    return s;
}

int server_bind(Server* s, int port)
{
    return server_bind_on(s, in_addr{htonl(INADDR_ANY)}, port);
}

int server_bind_on(Server* s, in_addr address, int port)
{
    if (const char* failed = detail::endpoint_bind(s, address, port, false)) {
        KV_REPORT_PERROR(failed);
        detail::endpoint_give_up(s);
        return 0;
    }
    return 1;
}

ssize_t server_receive_udp(Server* s, char* buffer, size_t size)
{
    const ssize_t n = detail::endpoint_receive(s, buffer, size, true);
    if (n < 0) {
        KV_REPORT_PERROR_LIMITED("Impossible de récupèrer les données ");
        serrno = SERR_RECEIVE;
        return -1;
    }
    // An empty datagram gives 0, which is a result and not a failure.
    return n;
}

int server_send_udp(Server* s, const char* text)
{
    const size_t length = std::strlen(text);
    ssize_t n;
    do {
        n = ::sendto(s->socket_fd, text, length, 0, reinterpret_cast<const sockaddr*>(&s->client_addr),
                     sizeof(sockaddr_in));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        KV_REPORT_PERROR_LIMITED("Impossible d'envoyer les données ");
        serrno = SERR_SEND;
        return 0;
    }
    return 1;
}

void server_close(Server* s)
{
    if (s == nullptr) {
        return;
    }
    // client_fd is left alone: a TCP connection may be owned by a clone.
    if (::close(s->socket_fd) < 0) {
        KV_REPORT_PERROR("Impossible de fermer la socket ");
        serrno = SERR_CLOSE;
    }
    std::free(s);
}

int server_local_port(const Server* s)
{
    if (s == nullptr) {
        return -1;
    }
    sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    if (::getsockname(s->socket_fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET ||
        bound.sin_port == 0) {
        return -1;
    }
    return ntohs(bound.sin_port);
}

int server_parse_ipv4(const char* text, in_addr* address)
{
    // inet_pton takes exactly the dotted quad: four decimal numbers of 0 to
    // 255, nothing before or after (no "localhost", no shortened forms).
    in_addr parsed = {};
    if (text == nullptr || ::inet_pton(AF_INET, text, &parsed) != 1) {
        return 0;
    }
    if (address != nullptr) {
        *address = parsed;
    }
    return 1;
}

Server* server_clone(const Server* s)
{
    if (s == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<Server*>(std::malloc(sizeof(Server)));
    if (copy == nullptr) {
        return nullptr;
    }
    // A plain copy: both records name the same descriptors, none is duplicated.
    *copy = *s;
    return copy;
}

}  // namespace kestrelvaunty

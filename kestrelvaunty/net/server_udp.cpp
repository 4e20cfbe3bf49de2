#include "kestrelvaunty/net/server.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

// As in server_tcp.cpp, failure paths report before they close or free, so the
// perror form still sees the errno of the call that failed.

Server* server_create_udp()
{
    auto* s = static_cast<Server*>(std::calloc(1, sizeof(Server)));
    if (s == nullptr) {
        // Memory exhaustion is not reported; the code still tells the caller
        // that no endpoint could be made.
        serrno = SERR_SOCKET;
        return nullptr;
    }
    s->socket_fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s->socket_fd < 0) {
        KV_REPORT_PERROR("Impossible de créer la socket ");
        std::free(s);
        serrno = SERR_SOCKET;
        return nullptr;
    }
    s->client_addr_len = sizeof(sockaddr_in);
    s->client_fd = -1;

    s->type = SERV_UDP;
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
    sockaddr_in wanted = {};
    wanted.sin_family = AF_INET;
    wanted.sin_port = htons(static_cast<uint16_t>(port));
    wanted.sin_addr = address;
    if (::bind(s->socket_fd, reinterpret_cast<const sockaddr*>(&wanted), sizeof wanted) < 0) {
        KV_REPORT_PERROR("Impossible de bind la socket ");
        ::close(s->socket_fd);
        std::free(s);
        serrno = SERR_BIND;
        return 0;
    }
    detail::record_local_address(s, wanted);
    return 1;
}

ssize_t server_receive_udp(Server* s, char* buffer, size_t size)
{
    if (size > 0) {
        std::memset(buffer, 0, size);
    }
    ssize_t n;
    do {
        n = ::recvfrom(s->socket_fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&s->client_addr),
                       &s->client_addr_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        KV_REPORT_PERROR("Impossible de récupèrer les données ");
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
        KV_REPORT_PERROR("Impossible d'envoyer les données ");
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

void detail::record_local_address(Server* s, const sockaddr_in& wanted)
{
    // After a bind to port 0 only the system knows the port it chose.
    socklen_t length = sizeof s->local_addr;
    if (::getsockname(s->socket_fd, reinterpret_cast<sockaddr*>(&s->local_addr), &length) != 0 ||
        s->local_addr.sin_family != AF_INET) {
        s->local_addr = wanted;
    }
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

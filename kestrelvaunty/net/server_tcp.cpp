#include "kestrelvaunty/net/server.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/net/endpoint.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

thread_local int serrno = SERR_OK;

const char* const serrlib[8] = {
    "Reussite",
    "Erreur lors de la creation de la socket",
    "Erreur lors du bind de la socket",
    "Erreur lors l'acceptation d'une connexion TCP",
    "Erreur lors de la reception des données",
    "Erreur lors de l'envoi des données",
    "Erreur lors de la fermeture de la socket",
    "Erreur mauvais type de socket",
};

// The bodies shared with UDP endpoints (net/endpoint.hpp) report nothing;
// the operations below report under this module's name, with the errno of
// the call that failed.

Server* server_create_tcp()
{
    const char* failed = nullptr;
    Server* s = detail::endpoint_create({SERV_TCP, SOCK_STREAM, IPPROTO_TCP, true}, &failed);
    if (s == nullptr) {
        if (failed != nullptr) {
            KV_REPORT_PERROR(failed);
        }
        return nullptr;
    }
    s->bind = server_bind_tcp;
    s->receive = server_receive_tcp;
    s->send = server_send_tcp;
    s->accept = server_accept_tcp;
    return s;
}

Server server_tcp_connection(int fd)
{
    Server s{};
    s.type = SERV_TCP;
    s.socket_fd = -1;
    s.client_fd = fd;
    s.client_addr_len = sizeof(sockaddr_in);
    s.bind = server_bind_tcp;
    s.receive = server_receive_tcp;
    s.send = server_send_tcp;
    s.accept = server_accept_tcp;
    return s;
}

void server_hold_connection(Server* s, int fd)
{
    s->client_fd = fd;
}

int server_bind_tcp(Server* s, int port)
{
    return server_bind_tcp_on(s, in_addr{htonl(INADDR_ANY)}, port);
}

int server_bind_tcp_on(Server* s, in_addr address, int port)
{
    if (const char* failed = detail::endpoint_bind(s, address, port, true)) {
        KV_REPORT_PERROR(failed);
        detail::endpoint_give_up(s);
        return 0;
    }
    return 1;
}

int server_try_bind_tcp(Server* s, in_addr address, int port)
{
    if (detail::endpoint_bind(s, address, port, true) != nullptr) {
        serrno = SERR_BIND;
        return 0;
    }
    return 1;
}

int server_accept_tcp(Server* s)
{
    int fd;
    do {
        fd = ::accept(s->socket_fd, nullptr, nullptr);
    } while (fd < 0 && errno == EINTR);
    // Stored even on failure: -1 then marks the endpoint as holding nothing.
    // The previous connection is not closed here; a clone may own it.
    s->client_fd = fd;
    if (fd < 0) {
        KV_REPORT_PERROR("Impossible d'accepter ");
        serrno = SERR_ACCEPT;
        return 0;
    }
    return 1;
}

ssize_t server_receive_tcp(Server* s, char* buffer, size_t size)
{
    const ssize_t n = detail::endpoint_receive(s, buffer, size, false);
    if (n < 0) {
        KV_REPORT_PERROR_LIMITED("Impossible de récupèrer les données ");
        serrno = SERR_RECEIVE;
        return -1;
    }
    // 0 is the peer closing its end, a result and not a failure.
    return n;
}

int server_send_tcp(Server* s, const char* text)
{
    const size_t length = std::strlen(text);
    size_t sent = 0;
    ssize_t n = 0;
    // A blocking send writes the whole text in one call. It comes back short
    // only when a signal or the connection's send time-out interrupts it:
    // after a signal the rest is written; after the time-out the call fails.
    while (sent < length || length == 0) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE for this call only,
        // leaving the application's SIGPIPE disposition alone.
        n = ::send(s->client_fd, text + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || length == 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    if (n < 0) {
        KV_REPORT_PERROR_LIMITED("Impossible d'envoyer les données ");
        if (sent > 0) {
            // Part of the text is on its way: anything written after it would
            // read as the rest of a torn message, so the stream ends here.
            ::shutdown(s->client_fd, SHUT_WR);
        }
        serrno = SERR_SEND;
        return 0;
    }
    return 1;
}

int server_close_client(Server* s)
{
    if (s->type != SERV_TCP) {
        KV_REPORT_MESSAGE("Type de la socket incorrect");
        serrno = SERR_TYPE;
        return 0;
    }
    // No retry on EINTR: Linux has released the descriptor by then, and a
    // second close could hit one that another thread has just opened.
    if (::close(s->client_fd) < 0) {
        KV_REPORT_PERROR("Impossible de fermer la socket ");
        serrno = SERR_CLOSE;
        return 0;
    }
    return 1;
}

}  // namespace kestrelvaunty

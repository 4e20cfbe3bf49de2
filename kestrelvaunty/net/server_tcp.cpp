#include "kestrelvaunty/net/server.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Every failure path below reports before it closes or frees anything, so the
// perror form still sees the errno of the call that failed.

Server* server_create_tcp()
{
    auto* s = static_cast<Server*>(std::calloc(1, sizeof(Server)));
    if (s == nullptr) {
        // Memory exhaustion is not reported; the code still tells the caller
        // that no endpoint could be made.
        serrno = SERR_SOCKET;
        return nullptr;
    }
    s->socket_fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s->socket_fd < 0) {
        KV_REPORT_PERROR("Impossible de créer la socket ");
        std::free(s);
        serrno = SERR_SOCKET;
        return nullptr;
    }
    s->client_addr_len = sizeof(sockaddr_in);
    s->client_fd = -1;

    const int reuse = 1;
    if (::setsockopt(s->socket_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
        KV_REPORT_PERROR("Impossible de modifier les options de la socket ");
        ::close(s->socket_fd);
        std::free(s);
        serrno = SERR_SOCKET;
        return nullptr;
    }

    s->type = SERV_TCP;
    s->bind = server_bind_tcp;
    s->receive = server_receive_tcp;
    s->send = server_send_tcp;
    s->accept = server_accept_tcp;
    return s;
}

namespace {

// Binds and listens without reporting: null on success, else the report's
// message for the step that failed (errno still tells why). local_addr holds
// the bound address, with the port that the system chose for port 0, or
// zero again after a failure.
const char* bind_and_listen(Server* s, in_addr address, int port)
{
    sockaddr_in wanted = {};
    wanted.sin_family = AF_INET;
    wanted.sin_port = htons(static_cast<uint16_t>(port));
    wanted.sin_addr = address;
    if (::bind(s->socket_fd, reinterpret_cast<const sockaddr*>(&wanted), sizeof wanted) < 0) {
        return "Impossible de bind la socket ";
    }
    if (::listen(s->socket_fd, 128) < 0) {
        return "Impossible d'ecouter ";
    }
    detail::record_local_address(s, wanted);
    return nullptr;
}

}  // namespace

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
    if (const char* failed = bind_and_listen(s, address, port)) {
        KV_REPORT_PERROR(failed);
        ::close(s->socket_fd);
        std::free(s);
        serrno = SERR_BIND;
        return 0;
    }
    return 1;
}

int server_try_bind_tcp(Server* s, in_addr address, int port)
{
    if (bind_and_listen(s, address, port) != nullptr) {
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
    if (size > 0) {
        std::memset(buffer, 0, size);
    }
    ssize_t n;
    do {
        n = ::read(s->client_fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        KV_REPORT_PERROR("Impossible de récupèrer les données ");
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
        KV_REPORT_PERROR("Impossible d'envoyer les données ");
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

int (*server_close_web)(Server* s) = nullptr;

int server_close_client(Server* s)
{
    if (s->type == SERV_WEB && server_close_web != nullptr) {
        return server_close_web(s);
    }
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

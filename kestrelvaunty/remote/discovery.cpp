#include "kestrelvaunty/remote/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include "kestrelvaunty/remote/socket.hpp"

namespace kestrelvaunty::remote {

using detail::Clock;
using detail::make_error;

Result<std::vector<Endpoint>> discover(const std::string& address, const std::vector<int>& ports,
                                       std::chrono::milliseconds timeout)
{
    const std::optional<in_addr> target = detail::resolve_ipv4(address);
    if (!target) {
        return make_error(ErrorKind::invalid_argument, "adresse inconnue : " + address);
    }
    if (ports.empty()) {
        return make_error(ErrorKind::invalid_argument, "aucun port de découverte donné");
    }
    for (const int port : ports) {
        if (port < 1 || port > 65535) {
            return make_error(ErrorKind::invalid_argument, "port de découverte invalide : " + std::to_string(port));
        }
    }
    if (timeout.count() < 0) {
        return make_error(ErrorKind::invalid_argument, "délai négatif");
    }

    detail::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        return make_error(ErrorKind::system, "impossible de créer la socket de découverte", errno);
    }
    // Without it, a send to a broadcast address fails with EACCES; it changes
    // nothing for a unicast address.
    const int on = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return make_error(ErrorKind::system, "impossible d'autoriser la diffusion", errno);
    }

    // The responder compares the text up to its first NUL with the phrase, so
    // the phrase travels without one.
    const size_t search_length = sizeof discovery_search - 1;
    size_t sent = 0;
    int last_error = 0;
    for (const int port : ports) {
        const sockaddr_in to = detail::make_address(*target, port);
        if (::sendto(s.get(), discovery_search, search_length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(search_length)) {
            ++sent;
        } else {
            last_error = errno;
        }
    }
    if (sent == 0) {
        const bool no_route = last_error == ENETUNREACH || last_error == EHOSTUNREACH || last_error == EADDRNOTAVAIL;
        return make_error(no_route ? ErrorKind::unreachable : ErrorKind::system,
                          "impossible d'envoyer la recherche à " + address, last_error);
    }

    std::vector<Endpoint> found;
    const auto deadline = Clock::now() + timeout;
    const size_t reply_length = sizeof discovery_reply - 1;
    // One byte more than the reply, so that a longer datagram is seen as such.
    char buffer[sizeof discovery_reply + 1];
    for (;;) {
        const int ready = detail::wait_for(s.get(), POLLIN, deadline);
        if (ready == 0) {
            break;
        }
        if (ready < 0) {
            return make_error(ErrorKind::system, "attente des réponses de découverte impossible", errno);
        }
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(s.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            // ICMP errors from an earlier send may surface here; they say
            // nothing about the other responders.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED ||
                errno == EHOSTUNREACH || errno == ENETUNREACH) {
                continue;
            }
            return make_error(ErrorKind::system, "réception des réponses de découverte impossible", errno);
        }
        // MSG_TRUNC makes n the datagram's real length, even past the buffer.
        if (static_cast<size_t>(n) != reply_length || std::memcmp(buffer, discovery_reply, reply_length) != 0) {
            continue;
        }
        Endpoint responder{detail::address_text(from.sin_addr), ntohs(from.sin_port)};
        if (std::find(found.begin(), found.end(), responder) == found.end()) {
            found.push_back(std::move(responder));
        }
    }
    return found;
}

}  // namespace kestrelvaunty::remote

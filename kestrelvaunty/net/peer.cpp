#include "kestrelvaunty/net/peer.hpp"

#include <cerrno>
#include <chrono>
#include <string_view>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

int peer_ipv4(int fd, uint32_t* address)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // A connection reset while it waited in the listening backlog is still
    // handed out by accept, and then has no peer any more (ENOTCONN).
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
        return 0;
    }
    *address = peer.sin_addr.s_addr;
    return 1;
}

PeerState peek_peer(int fd)
{
    char byte;
    for (;;) {
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            // Bytes, and perhaps the peer's close behind them: a peer that
            // has closed is gone, whatever it sent first.
            pollfd closed{fd, POLLRDHUP, 0};
            return ::poll(&closed, 1, 0) > 0 && (closed.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0
                       ? PeerState::gone
                       : PeerState::sent;
        }
        if (n == 0) {
            return PeerState::gone;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? PeerState::waiting : PeerState::gone;
    }
}

TokenPeek token_of(const char* bytes, size_t size)
{
    TokenPeek peek;
    const std::string_view prefix = wire::pair_token_prefix;
    const size_t digits_end = prefix.size() + wire::pair_token_digits;
    for (size_t i = 0; i < size; i++) {
        const char c = bytes[i];
        bool fits;
        if (i < prefix.size()) {
            fits = c == prefix[i];
        } else if (i < digits_end) {
            fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        } else if (c == '\n') {
            peek.kind = TokenPeek::Kind::token;
            peek.token.assign(bytes + prefix.size(), wire::pair_token_digits);
            peek.length = i + 1;
            return peek;
        } else {
            fits = c == ' ' && i + 1 < wire::read_size;
        }
        if (!fits) {
            peek.kind = TokenPeek::Kind::none;
            return peek;
        }
    }
    return peek;  // unknown: what came so far may still become a token line
}

TokenPeek peek_token(int fd)
{
    char bytes[wire::read_size];
    for (;;) {
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            return token_of(bytes, static_cast<size_t>(n));
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return TokenPeek{};
    }
}

int listen_backlog(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    // Linux gives a listening socket's accept queue length in tcpi_unacked.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_LISTEN) {
        return -1;
    }
    return static_cast<int>(info.tcpi_unacked);
}

int wait_descriptors(pollfd* fds, size_t count, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int left = timeout_ms;
    for (;;) {
        const int ready = ::poll(fds, static_cast<nfds_t>(count), left);
        if (ready >= 0) {
            return ready;
        }
        if (errno != EINTR) {
            KV_REPORT_PERROR("Impossible d'attendre les connexions ");
            return -1;
        }
        if (timeout_ms >= 0) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
    }
}

}  // namespace kestrelvaunty

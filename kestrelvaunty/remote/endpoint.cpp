/*
 * Parses and prints host and port pairs, and supplies the low-level helpers behind them: owning a
 * descriptor, waiting on it until a deadline, making IPv4 socket addresses and building errors.
 * Parsing and name lookup report bad input as nullopt, leaving callers to word the failure. A
 * discovery search, for instance, resolves its target once, makes one address per port, then waits
 * for replies against a single fixed deadline.
 */
#include "kestrelvaunty/remote/endpoint.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include "kestrelvaunty/remote/socket.hpp"

namespace kestrelvaunty::remote {

std::string Endpoint::to_string() const
{
    return host + ":" + std::to_string(port);
}

std::optional<int> parse_port(std::string_view text)
{
    int port = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, port);
    // from_chars skips no blanks and takes no plus sign, and last must reach the end: "80x" stops
    // at the x and is refused, while "0080" gives 80.
    if (text.empty() || error != std::errc() || last != end || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

std::optional<Endpoint> parse_endpoint(std::string_view text)
{
    // Searching from the right lets the host part hold colons itself: "a:b:80" splits into "a:b"
    // and 80.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    const std::optional<int> port = parse_port(text.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    return Endpoint{std::string(text.substr(0, colon)), *port};
}

namespace detail {

void Socket::reset(int fd) noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// Returns 1 when poll reports anything, errors and hang-ups included, 0 at the deadline, and -1
// with errno left for the caller.
int wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Rounding up keeps a remainder of 0.4 ms from becoming a zero wait that would spin.
        // Recomputing it on each pass keeps interrupted waits from stretching the total.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r > 0) {
            return 1;
        }
        if (r == 0) {
            // poll may wake a little early; only the clock decides.
            if (Clock::now() >= deadline) {
                return 0;
            }
            continue;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

std::optional<in_addr> resolve_ipv4(const std::string& host)
{
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // An empty host is refused before the lookup. Only the first result is used, and the AF_INET
    // hint is what makes the cast below valid.
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

sockaddr_in make_address(in_addr address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr = address;
    return a;
}

std::string address_text(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

Error make_error(ErrorKind kind, std::string what, int err)
{
    if (err != 0) {
        what += " (";
        what += std::system_category().message(err);
        what += ")";
    }
    Error e;
    e.kind = kind;
    e.message = std::move(what);
    e.system_error = err;
    return e;
}

std::string milliseconds_text(std::chrono::milliseconds duration)
{
    return std::to_string(duration.count()) + " ms";
}

}  // namespace detail

const char* error_kind_text(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::invalid_argument:
        return "argument invalide";
    case ErrorKind::connection_refused:
        return "connexion refusée";
    case ErrorKind::unreachable:
        return "serveur injoignable";
    case ErrorKind::timeout:
        return "délai dépassé";
    case ErrorKind::peer_closed:
        return "connexion fermée par le serveur";
    case ErrorKind::error_reply:
        return "réponse d'erreur du serveur";
    case ErrorKind::protocol:
        return "message illisible";
    case ErrorKind::not_connected:
        return "connexion fermée";
    case ErrorKind::system:
        return "erreur système";
    }
    // Reached only by a value outside the enumerators above.
    return "erreur";
}

}  // namespace kestrelvaunty::remote

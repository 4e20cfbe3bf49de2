#include "support/net.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

namespace kvtest {

namespace {

// Waits until fd is readable or the deadline passes.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) {
            return true;
        }
        if (r == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool port_free(int type, int port)
{
    Fd s(::socket(AF_INET, type, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding to all addresses conflicts with a holder on a single one, so a port in use only on
    // loopback counts as taken.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Ports for servers under test come from below the system's ephemeral range
// (32768 and up on Linux): there, the outgoing connections of other tests
// running at the same time cannot take them between a check and a bind.
int candidate_port()
{
    // Process id and clock are mixed so that test processes running side by side draw different
    // sequences.
    static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return std::uniform_int_distribution<int>(20000, 32000)(random);
}

}  // namespace

sockaddr_in loopback_address(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void Fd::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Fd connect_tcp(int port, int receive_buffer)
{
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0) {
        ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr = loopback_address(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return Fd();
    }
    return s;
}

Fd connect_from(const std::string& source, int port)
{
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(s.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        return Fd();
    }
    sockaddr_in to = loopback_address(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return Fd();
    }
    return s;
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout)
{
    const long ms = static_cast<long>(timeout.count());
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_no_delay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Fd listen_tcp(int port)
{
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback_address(port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 64) != 0) {
        return Fd();
    }
    return s;
}

Fd udp_socket()
{
    Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr = loopback_address(0);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return s;
}

int local_port(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

bool send_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool send_all(int fd, const std::string& bytes)
{
    return send_all(fd, bytes.data(), bytes.size());
}

bool send_datagram(int fd, int port, const std::string& bytes)
{
    sockaddr_in addr = loopback_address(port);
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
           static_cast<ssize_t>(bytes.size());
}

std::string read_exactly(int fd, size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[4096];
    while (out.size() < count && wait_readable(fd, deadline)) {
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // read. For a count of 5000, a full first read takes 4096 and the next asks for 904.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string read_line(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char c;
    while ((out.empty() || out.back() != '\n') && wait_readable(fd, deadline)) {
        // One byte at a time, so that nothing after the line end is consumed.
        if (::recv(fd, &c, 1, 0) != 1) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> read_once(int fd, std::chrono::milliseconds timeout)
{
    if (!wait_readable(fd, std::chrono::steady_clock::now() + timeout)) {
        return std::nullopt;
    }
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
        return std::nullopt;
    }
    // Zero bytes, from a closed connection or an empty datagram, give an empty string, unlike the
    // nullopt of a time-out.
    return std::string(buf, static_cast<size_t>(n));
}

bool wait_closed(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (wait_readable(fd, deadline)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Data still arriving is discarded until the end shows. A reset counts as closed too,
        // since a peer that closes with unread input may send one.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
    return false;
}

bool nothing_pending(int fd, std::chrono::milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    // Only a poll that times out counts as nothing pending; a failed poll returns -1 and gives
    // false.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

int free_tcp_port_pair()
{
    for (int attempt = 0; attempt < 200; attempt++) {
        const int port = candidate_port();
        if (port_free(SOCK_STREAM, port) && port_free(SOCK_STREAM, port + 1)) {
            return port;
        }
    }
    return -1;
}

int free_udp_port()
{
    for (int attempt = 0; attempt < 200; attempt++) {
        const int port = candidate_port();
        if (port_free(SOCK_DGRAM, port)) {
            return port;
        }
    }
    return -1;
}

bool is_open(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

int lowest_free_fd()
{
    // open takes the lowest unused number, and the close right after frees it again, so the value
    // is only a measurement.
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
}

}  // namespace kvtest

#pragma once
// Test helpers for loopback sockets. Every blocking call is bounded in time.

#include <chrono>
#include <optional>
#include <string>

#include <netinet/in.h>

namespace kvtest {

using namespace std::chrono_literals;

// The address 127.0.0.1:port.
sockaddr_in loopback_address(int port);

// Owns a descriptor and closes it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// True when `fd` is an open descriptor of this process.
bool is_open(int fd);
// The lowest free descriptor: a call that leaks one moves it up.
int lowest_free_fd();

// A TCP connection to 127.0.0.1:port, or an empty Fd. A receive buffer
// above 0 is set before the connection (0: the system's), so that the
// window it offers follows it. Closed on exec, so that programs the caller
// starts do not hold it open.
Fd connect_tcp(int port, int receive_buffer = 0);
// The same from the address `source` of 127.0.0.0/8 (any port), for the
// rules that count connections by address.
Fd connect_from(const std::string& source, int port);
// Blocking reads of `fd` give up after `timeout` (SO_RCVTIMEO).
void set_receive_timeout(int fd, std::chrono::milliseconds timeout);
// Small writes of `fd` leave at once (TCP_NODELAY).
void set_no_delay(int fd);
// A TCP socket listening on 127.0.0.1:port (0: any port), or an empty Fd.
// SO_REUSEADDR lets it take a port whose earlier connections wait in
// TIME-WAIT; a port that another socket listens on stays refused.
Fd listen_tcp(int port = 0);
// A UDP socket bound to 127.0.0.1:0.
Fd udp_socket();
// The local port of a socket.
int local_port(int fd);

// Sends all bytes, without SIGPIPE; false on failure.
bool send_all(int fd, const char* data, size_t length);
bool send_all(int fd, const std::string& bytes);
// Sends one datagram to 127.0.0.1:port.
bool send_datagram(int fd, int port, const std::string& bytes);

// Reads until `count` bytes, a line end (read_line) or the time-out.
std::string read_exactly(int fd, size_t count, std::chrono::milliseconds timeout = 2000ms);
std::string read_line(int fd, std::chrono::milliseconds timeout = 2000ms);
// Whatever one read gives within the time-out (empty on time-out or EOF).
std::optional<std::string> read_once(int fd, std::chrono::milliseconds timeout = 2000ms);
// True when the peer has closed (a read returns 0) within the time-out.
bool wait_closed(int fd, std::chrono::milliseconds timeout = 2000ms);
// True when nothing is readable right now (no data, no EOF).
bool nothing_pending(int fd, std::chrono::milliseconds wait = 0ms);

// A port P such that TCP P and P + 1 (or UDP P) were free a moment ago.
int free_tcp_port_pair();
int free_udp_port();

// Polls `condition` every few milliseconds until it holds or the time-out.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 3000ms);

}  // namespace kvtest

#include <thread>

template <typename Condition>
bool kvtest::eventually(Condition condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#pragma once
// Socket plumbing shared by discovery and connections. Not part of the
// client interface: the types in kestrelvaunty::remote never expose a
// descriptor.

#include <chrono>
#include <optional>
#include <string>

#include <netinet/in.h>

#include "kestrelvaunty/remote/result.hpp"

namespace kestrelvaunty::remote::detail {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Waits until `fd` has one of `events` (POLLIN, POLLOUT) or the deadline
// passes, restarting after signals. 1 ready (errors and hang-ups count as
// ready, so that the next call reports them), 0 time-out, -1 poll failed.
int wait_for(int fd, short events, Clock::time_point deadline);

// The IPv4 address of a dotted address or a host name; nullopt when unknown.
std::optional<in_addr> resolve_ipv4(const std::string& host);

sockaddr_in make_address(in_addr address, int port);

// Dotted text of an address.
std::string address_text(const in_addr& address);

// An Error of `kind` whose message is `what`, followed by the system's text
// for `err` when it is not 0.
Error make_error(ErrorKind kind, std::string what, int err = 0);

// Milliseconds, for messages.
std::string milliseconds_text(std::chrono::milliseconds duration);

}  // namespace kestrelvaunty::remote::detail

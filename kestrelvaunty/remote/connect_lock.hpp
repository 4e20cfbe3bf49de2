#pragma once
// The host-wide turn that Connection::open takes for its two connects. Not
// part of the client interface.
//
// The server pairs a client's two connections by their address and, among
// the connections of one address, by order (docs/protocol.md, "By order"),
// unless they carry a pairing token. Clients of one host that open
// their pairs at the same moment could interleave their connects and be
// crossed; holding one lock for the two connects, across every process of
// the host, keeps each pair whole. The kernel queues each port's
// connections in the order their handshakes complete, so pairs that never
// interleave are paired exactly.
//
// The lock is an flock(2) on a file of the temporary folder ($TMPDIR, else
// /tmp), one file per server address, so that clients of different server
// hosts do not wait for one another (and the files stay few). flock belongs to an open file
// description, so threads of one process that open the file each take
// turns as separate processes do. A lock that cannot be had (the file
// cannot be opened, is no regular file, or its holder keeps it) is waited
// for a bounded time only: the connects then go ahead without it.

#include <chrono>
#include <string>

#include <netinet/in.h>

namespace kestrelvaunty::remote::detail {

// The longest wait for the turn.
inline constexpr std::chrono::milliseconds connect_lock_wait{1000};

// The lock file for connections to servers at `address`.
std::string connect_lock_path(const in_addr& address);

class ConnectLock {
public:
    // Takes the turn for servers at `address`, waiting at most `wait`.
    ConnectLock(const in_addr& address, std::chrono::milliseconds wait);
    ~ConnectLock();
    ConnectLock(const ConnectLock&) = delete;
    ConnectLock& operator=(const ConnectLock&) = delete;

    // Whether the turn was had; the caller goes ahead either way.
    bool held() const noexcept { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace kestrelvaunty::remote::detail

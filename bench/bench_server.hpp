#pragma once
// What the request-path benchmarks share: the request and its reply, the
// handler that answers it, a loopback client connection and the registry's
// size.

#include <cstddef>
#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kvbench {

inline constexpr char kRequest[] = "POST move\n{\"x\": 3, \"y\": 4}";
inline constexpr char kReply[] = "{\"code\": 200, \"etat\": \"ok\"}\n";
inline constexpr size_t kReplyLength = sizeof kReply - 1;

// Answers kRequest with kReply.
inline int move_handler(int client_id, kestrelvaunty::JsonParser*)
{
    namespace kv = kestrelvaunty;
    kv::JsonEncoder reply;
    kv::ini_encoder(&reply);
    kv::add_integer(&reply, "code", 200);
    kv::add_string(&reply, "etat", "ok");
    const int sent = kv::send_client(client_id, &reply);
    kv::clean_json_encoder(&reply);
    return sent == 1 ? 0 : -1;
}

// A TCP connection to 127.0.0.1:port without Nagle delay, whose reads give
// up after 5 s; -1 on failure.
inline int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The clients in the registry now.
inline int live_clients()
{
    kestrelvaunty::Client** clients = nullptr;
    const int n = kestrelvaunty::client_acquire_all(&clients);
    kestrelvaunty::client_release_all(clients, n);
    return n;
}

}  // namespace kvbench

#pragma once
// Finding servers: one search datagram out, every exact reply collected.

#include <chrono>
#include <string>
#include <vector>

#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/remote/endpoint.hpp"
#include "kestrelvaunty/remote/result.hpp"

namespace kestrelvaunty::remote {

// The port of the sample servers' discovery responder.
inline constexpr int default_discovery_port = 18624;
// Where a search goes by default: every host of the local network.
inline constexpr char default_discovery_address[] = "255.255.255.255";

// What a search sends (without a NUL) and the only reply that counts: the
// server's own phrase and reply.
inline constexpr const auto& discovery_search = wire::discovery_phrase;
inline constexpr const auto& discovery_reply = wire::discovery_reply;

// Sends the search phrase to `address` on each of `ports`, then collects,
// until `timeout` has passed since the sends, every responder whose reply is
// exactly discovery_reply: its address and the port it answered from (the
// responder answers from its discovery port). Each responder appears once,
// in order of first reply; other datagrams are ignored.
//
// `address` may be a broadcast address (the socket has SO_BROADCAST) or a
// unicast one. A responder binds its port on every local address, so two of
// them on one host need two ports: several ports are searched at once.
//
// Errors: invalid_argument (unknown address, no port, a port outside 1 to
// 65535, negative time-out); unreachable or system when no search could be
// sent at all. Finding nobody is no error: the list is empty.
Result<std::vector<Endpoint>> discover(const std::string& address, const std::vector<int>& ports,
                                       std::chrono::milliseconds timeout);

inline Result<std::vector<Endpoint>> discover(const std::string& address, int port, std::chrono::milliseconds timeout)
{
    return discover(address, std::vector<int>{port}, timeout);
}

}  // namespace kestrelvaunty::remote

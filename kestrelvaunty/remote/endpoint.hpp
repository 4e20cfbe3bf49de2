#pragma once
// A server's address as the client side names it: host and port.

#include <optional>
#include <string>
#include <string_view>

namespace kestrelvaunty::remote {

struct Endpoint {
    std::string host;  // dotted IPv4 address or host name
    int port = 0;

    // "host:port".
    std::string to_string() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "HOST:PORT" with a non-empty host and a port from 1 to 65535; the last
// colon separates them. nullopt otherwise.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// A decimal port from 1 to 65535, nothing else around it; nullopt otherwise.
std::optional<int> parse_port(std::string_view text);

}  // namespace kestrelvaunty::remote

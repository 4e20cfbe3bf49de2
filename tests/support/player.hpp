#pragma once
// A game client over loopback sockets, as a test plays one: the request
// connection, then the notification connection, then "GET id".

#include <chrono>
#include <regex>
#include <string>

#include "support/net.hpp"

namespace kvtest {

// The id the server answers to "GET id" on this request connection, or -1
// when the request cannot be sent or no {"id": N} line comes within the
// time-out. What came back goes to `answer` when one is given.
inline int ask_id(int request, std::chrono::milliseconds timeout = 2000ms, std::string* answer = nullptr)
{
    if (!send_all(request, "GET id")) {
        return -1;
    }
    const std::string line = read_line(request, timeout);
    if (answer != nullptr) {
        *answer = line;
    }
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("\\{\"id\": ([0-9]+)\\}\n"))) {
        return -1;
    }
    return std::stoi(m[1]);
}

struct Player {
    Fd request;
    Fd notification;
    int id = -1;
};

// Connects to `port` and `port + 1` in that order; the id is left at -1.
inline Player connect_player(int port)
{
    Player p;
    p.request = connect_tcp(port);
    p.notification = connect_tcp(port + 1);
    return p;
}

// connect_player, then `ask` (or ask_id) on the request connection.
inline Player join(int port, int (*ask)(int request) = nullptr)
{
    Player p = connect_player(port);
    p.id = ask != nullptr ? ask(p.request.get()) : ask_id(p.request.get());
    return p;
}

}  // namespace kvtest

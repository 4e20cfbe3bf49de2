// A game server for the JavaScript client's tests: TCP game ports on a free
// pair and the web port on a port the system chooses. It writes
// "ports <P> <W>" on standard output once both listen, and runs until its
// standard input ends or it gets SIGTERM.
//
// Requests:
//   GET hello                 {"hello": "world"}
//   GET id                    {"id": <the client's id>}
//   POST count {...}          {"count": <members of the object>}
//   POST shout {"text": T}    notifies every client "POST shout" {"from": id, "text": T},
//                             then answers {"sent": 1}
//   GET silent                no answer at all
//   GET refuse                the library's error reply (the handler returns -1)
//   GET leave                 the client is removed while its request waits

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/launch.hpp"
#include "support/reply.hpp"

namespace kv = kestrelvaunty;
using kvtest::reply_integer;

namespace {

std::atomic<bool> stop{false};

extern "C" void on_signal(int)
{
    stop.store(true);
}

}  // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_signal);
    kv::ini_server();
    kv::add_handler("GET", "hello", [](int id, kv::JsonParser*) { return kvtest::reply_string(id, "hello", "world"); });
    kv::add_handler("GET", "id", kvtest::id_handler);
    kv::add_handler("POST", "count", [](int id, kv::JsonParser* p) { return reply_integer(id, "count", p->count); });
    kv::add_handler("POST", "shout", [](int id, kv::JsonParser* p) {
        char* text = kv::get_value(p, "text");
        kv::JsonEncoder e;
        kv::ini_encoder(&e);
        kv::add_integer(&e, "from", id);
        kv::add_string(&e, "text", text != nullptr ? text : "");
        std::free(text);
        kv::notify_all("POST", "shout", &e);
        kv::clean_json_encoder(&e);
        return reply_integer(id, "sent", 1);
    });
    kv::add_handler("GET", "silent", [](int, kv::JsonParser*) { return 0; });
    kv::add_handler("GET", "refuse", [](int, kv::JsonParser*) { return -1; });
    kv::add_handler("GET", "leave", [](int id, kv::JsonParser*) {
        kv::remove_client(id);
        return 0;
    });

    const int port = kvtest::launch_game_ports();
    if (port == 0 || kv::launch_web_server(0) == 0) {
        std::fprintf(stderr, "web_peer: no port\n");
        return 3;
    }
    std::printf("ports %d %d\n", port, kv::get_web_port());
    std::fflush(stdout);

    while (!stop.load()) {
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 100) > 0) {
            char buffer[256];
            if (::read(0, buffer, sizeof buffer) <= 0) {
                break;
            }
        }
    }
    kv::shutdown_server();
    return 0;
}

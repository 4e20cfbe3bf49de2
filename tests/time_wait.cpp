// Leaves loopback connections in TIME-WAIT, as a busy machine has them: each
// connection is closed by its connecting side first, so its ephemeral port
// stays held for the system's TIME-WAIT period (a minute on Linux). The
// suite's launches on port 0 and on test ports must still succeed then.
//
//   kv_time_wait [COUNT]        (5000; exit 0 once they are made)

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>

#include "support/net.hpp"

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
    const kvtest::Fd listener = kvtest::listen_tcp();
    if (!listener) {
        std::perror("kv_time_wait: listener");
        return 1;
    }
    const int port = kvtest::local_port(listener.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long made = 0;
    for (; made < count && std::chrono::steady_clock::now() < deadline; made++) {
        kvtest::Fd client = kvtest::connect_tcp(port);
        if (!client) {
            std::perror("kv_time_wait: connect");
            return 1;
        }
        const kvtest::Fd accepted(::accept(listener.get(), nullptr, nullptr));
        client.reset();  // the connecting side closes first: its port waits
    }
    std::printf("%ld loopback connections left in TIME-WAIT\n", made);
    return made == count ? 0 : 1;
}

// Leaves loopback connections in TIME-WAIT, as a busy machine has them: each
// connection is closed by its connecting side first, so its ephemeral port
// stays held for the system's TIME-WAIT period (a minute on Linux). The
// suite's launches on port 0 and on test ports must still succeed then.
//
//   kv_time_wait [COUNT]        (5000; exit 0 once they are made)

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("kv_time_wait: listener");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long made = 0;
    for (; made < count && std::chrono::steady_clock::now() < deadline; made++) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("kv_time_wait: connect");
            return 1;
        }
        const int accepted = ::accept(listener, nullptr, nullptr);
        ::close(client);  // the connecting side closes first: its port waits
        if (accepted >= 0) {
            ::close(accepted);
        }
    }
    ::close(listener);
    std::printf("%ld loopback connections left in TIME-WAIT\n", made);
    return made == count ? 0 : 1;
}

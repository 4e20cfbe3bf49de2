#include "support/launch.hpp"

#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "support/capture.hpp"
#include "support/net.hpp"

namespace kvtest {

namespace {

template <typename Pick, typename Launch>
int launch_on_free_port(Pick pick, Launch launch)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        const int candidate = pick();
        // Scoped to one attempt: its destructor restores standard error before the next try or the
        // return, and the captured text is dropped.
        FdCapture quiet(2);
        if (candidate > 0 && launch(candidate) == 1) {
            return candidate;
        }
    }
    return 0;
}

}  // namespace

int launch_game_ports()
{
    return launch_on_free_port(free_tcp_port_pair, kestrelvaunty::launch_tcp_server);
}

int launch_discovery()
{
    return launch_on_free_port(free_udp_port, kestrelvaunty::launch_udp_server);
}

std::optional<std::string> discovery_answer(int port, const std::string& datagram)
{
    using namespace std::chrono_literals;
    Fd probe = udp_socket();
    Fd marker = udp_socket();
    if (!send_datagram(probe.get(), port, datagram) || !send_datagram(marker.get(), port, discovery_phrase) ||
        read_once(marker.get(), 5000ms) != discovery_reply) {
        return "(the responder did not answer the search sent after it)";
    }
    if (nothing_pending(probe.get())) {
        return std::nullopt;
    }
    return read_once(probe.get());
}

}  // namespace kvtest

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

}  // namespace kvtest

// A game that lets the fleet module take SIGTERM: it prints its request port,
// serves "GET id", and returns 0 once the module's drain is over. Argument:
// the drain's limit in milliseconds.

#include <cstdio>
#include <cstdlib>

#include "kestrelvaunty/fleet/fleet.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/reply.hpp"

namespace kv = kestrelvaunty;

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    kv::ini_server();
    kv::add_handler("GET", "id", kvtest::id_handler);
    if (kv::launch_tcp_server(0) == 0) {
        return 2;
    }
    kv::FleetOptions options;
    options.health_period_ms = 200;
    options.drain_resource = "fin";
    options.drain_object = [](kv::JsonEncoder* notice) { kv::add_string(notice, "raison", "arrêt du serveur"); };
    options.drain_ms = std::atoi(argv[1]);
    if (kv::fleet_attach(options) != 1) {
        return 2;
    }
    std::printf("%d\n", kv::bound_tcp_port());
    std::fflush(stdout);
    const int drained = kv::fleet_wait();
    kv::fleet_detach();
    return drained == 1 ? 0 : 3;
}

// How long shutdown_server takes with no client: every port of the library
// open (discovery, game ports, and the web port when it is built), no one
// connected, then the stop timed from the call to its return. Every waiting
// thread must be woken at once, so the figure is a wake-up and a join, not
// a timer running out.
//
//   bench_stop [--reps N]        (200)
//
// Prints the median, the 90th percentile and the worst stop in
// milliseconds. Ports are chosen by the system (port 0) on 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "kestrelvaunty/kestrelvaunty.hpp"

namespace kv = kestrelvaunty;

int main(int argc, char** argv)
{
    int reps = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) {
            reps = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    kv::set_bind_address("127.0.0.1");
    std::vector<double> stops;
    for (int rep = 0; rep < reps; rep++) {
        kv::ini_server();
        bool opened = kv::launch_udp_server(0) == 1 && kv::launch_tcp_server(0) == 1;
#ifdef KESTRELVAUNTY_WEB
        opened = opened && kv::launch_web_server(0) == 1;
#endif
        if (!opened) {
            std::fprintf(stderr, "bench_stop: the ports could not be opened\n");
            return 1;
        }
        // Long enough for every thread to be in its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = std::chrono::steady_clock::now();
        kv::shutdown_server();
        stops.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        kv::arraylist_clean(&kv::get);
        kv::arraylist_clean(&kv::post);
    }
    std::sort(stops.begin(), stops.end());
    std::printf("shutdown_server with no client (%s), %d stops: median %.3f ms, p90 %.3f ms, worst %.3f ms\n",
#ifdef KESTRELVAUNTY_WEB
                "discovery, game ports, web port",
#else
                "discovery, game ports",
#endif
                reps, kvbench::median(stops), stops[static_cast<size_t>(static_cast<double>(reps - 1) * 0.9)],
                stops.back());
    return 0;
}

#pragma once
// Launching the library's servers on ports that are free, for tests.

namespace kvtest {

// launch_tcp_server on a free port pair, trying other pairs on a collision;
// the request port, or 0 when every attempt failed. Reports of failed
// attempts are kept off the test's standard error.
int launch_game_ports();
// launch_udp_server likewise; the port, or 0.
int launch_discovery();

}  // namespace kvtest

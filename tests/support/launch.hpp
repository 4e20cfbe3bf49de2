#pragma once
// Launching the library's servers on ports that are free, for tests.

#include <optional>
#include <string>

namespace kvtest {

// The search a discovery client sends and the responder's answer, as the
// tests expect them on the wire: written out here, not taken from the
// library, so that a change of those bytes fails the tests.
inline const std::string discovery_phrase = "looking for kestrelvaunty servers";
inline const std::string discovery_reply = "i'm a kestrelvaunty server";

// launch_tcp_server on a free port pair, trying other pairs on a collision;
// the request port, or 0 when every attempt failed. Reports of failed
// attempts are kept off the test's standard error.
int launch_game_ports();
// launch_udp_server likewise; the port, or 0.
int launch_discovery();

// What the responder on `port` answers to `datagram`, or nothing. A search
// sent after it from another socket is answered only once `datagram` has been
// handled (one at a time, in order), so no answer means none will come.
std::optional<std::string> discovery_answer(int port, const std::string& datagram);

}  // namespace kvtest

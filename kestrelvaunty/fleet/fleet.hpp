#pragma once
// Running a game in an Agones fleet: the game server talks to the SDK server
// that Agones starts beside it in its pod, over that server's REST interface
// on http://localhost:$AGONES_SDK_HTTP_PORT. Built as its own library
// (CMake target kestrelvaunty::fleet, option KESTRELVAUNTY_FLEET), so that a
// game that does not use it links none of it.
//
// fleet_attach wires the lifecycle to what the server already knows:
// - Ready once every port the game launched is listening;
// - a health ping every period, from a thread of its own (a blocked handler
//   or a slow client cannot delay it);
// - the players counted from the join and leave events (a counter, and
//   optionally a list of client ids), beside the application's own handlers;
// - on SIGTERM, which Agones sends before it deletes the pod, a drain: no
//   new client, every player notified, then shutdown_server.
// Calls to the SDK server leave from the module's threads, never from a
// client thread. A call that fails for want of the SDK server (refused,
// timed out, answered 5xx) is tried again with a back-off of at most two
// seconds until it goes through: the SDK server may start after the game.
// Such failures are reported once per outage (once they have lasted
// retry_ms); a call the SDK server rejects (4xx) is reported once per path
// and dropped. Neither changes anything else: the game serves its players
// as before.
//
// Without AGONES_SDK_HTTP_PORT in the environment the module stays
// inactive: fleet_attach starts nothing, and no call is ever made.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kestrelvaunty/json/json_encoder.hpp"

namespace kestrelvaunty {

// The ports Ready waits for (FleetOptions::ready_ports).
enum FleetPort : unsigned {
    fleet_port_tcp = 1,  // bound_tcp_port() and the notification port after it
    fleet_port_udp = 2,  // bound_udp_port()
    fleet_port_web = 4,  // get_web_port()
};

// The SDK server's port when Agones does not say (its documented default).
constexpr int fleet_default_sdk_port = 9358;

struct FleetOptions {
    // The SDK server's port; 0 takes AGONES_SDK_HTTP_PORT (the module stays
    // inactive without it). A game told to join a fleet without the
    // variable sets fleet_default_sdk_port here.
    int sdk_port = 0;
    // Milliseconds between two health pings. The Fleet's
    // health.periodSeconds must leave room for a late one (deploy/agones).
    int health_period_ms = 2000;
    // FleetPort flags that must all be listening before Ready; 0: the ports
    // launched when fleet_attach is called (the TCP pair when none is yet).
    unsigned ready_ports = 0;
    // The Agones counter moved by one at each join and leave (empty: none),
    // and the list that gets each client's id while it is in (empty: none).
    std::string players_counter = "players";
    std::string players_list;
    // On SIGTERM, when the application has not set a disposition of its own
    // (it is still SIG_DFL): drain, then fleet_wait returns. An application
    // that waits for the signal itself calls fleet_drain instead.
    bool drain_on_sigterm = true;
    // The drain's notice to every player, "<method> <resource>\n<object>\n"
    // (no notice when the resource is empty); `drain_object` fills the
    // object (none: {}).
    std::string drain_method = "POST";
    std::string drain_resource;
    std::function<void(JsonEncoder*)> drain_object;
    // How long the players get to leave after the notice before
    // shutdown_server cuts them off; well within the pod's grace period
    // (terminationGracePeriodSeconds, 30 s unless set).
    int drain_ms = 20000;
    // Limit of one exchange with the SDK server (connect to answer), and how
    // long calls may fail before the outage is reported.
    int call_timeout_ms = 2000;
    int retry_ms = 5000;
};

// Starts the module: 1 when attached, 0 when inactive (no
// AGONES_SDK_HTTP_PORT, or one that is not a port: reported), -1 when it is
// attached already or a thread could not start (reported).
int fleet_attach(const FleetOptions& options = {});
// Whether fleet_attach has attached the module (and fleet_detach not yet).
bool fleet_active();
// Stops the module's threads and removes its listeners and its SIGTERM
// handler; calls still queued are dropped. Does not stop the game.
void fleet_detach();

// Asks Agones to shut the game server down (POST /shutdown), as a game does
// when its match is over; queued behind the calls before it. 1 when queued,
// 0 when inactive. Agones then sends SIGTERM, and the drain follows.
int fleet_shutdown();
// The drain, on the calling thread: no new clients, the notice to every
// player, at most drain_ms for them to leave, POST /shutdown, then
// shutdown_server. Returns when done (at once when another drain is
// running, once that one is done). Not from a handler or a join or leave
// callback (shutdown_server waits for those threads). 1 when drained, 0
// when inactive.
int fleet_drain();
// Waits until a drain has ended (1) or the module is detached (0); at once
// 0 when inactive. A game whose SIGTERM the module takes waits here.
int fleet_wait();

// The other calls of the SDK, queued in order like fleet_shutdown (1 when
// queued, 0 when inactive or for an argument that the call cannot carry).
int fleet_allocate();                                                        // POST /allocate
int fleet_reserve(int seconds);                                              // POST /reserve
int fleet_set_label(const std::string& key, const std::string& value);       // PUT /metadata/label
int fleet_set_annotation(const std::string& key, const std::string& value);  // PUT /metadata/annotation
int fleet_counter_add(const std::string& name, int64_t diff);                // PATCH /v1beta1/counters/{name}
int fleet_list_add(const std::string& name, const std::string& value);       // .../lists/{name}:addValue
int fleet_list_remove(const std::string& name, const std::string& value);    // .../lists/{name}:removeValue

// Reads, on the calling thread (tried again for at most retry_ms): the
// GameServer's JSON as the SDK server gives it (GET /gameserver: its status
// has the address and ports players use), and a counter's count (GET
// /v1beta1/counters/{name}). nullopt when inactive or without an answer.
std::optional<std::string> fleet_gameserver();
std::optional<int64_t> fleet_counter(const std::string& name);

}  // namespace kestrelvaunty

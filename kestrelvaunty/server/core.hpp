#pragma once
// The server core's own state and what its files call of one another.
// Internal to the library (the web endpoint uses the join limits, the
// refusal reports and start_client from here); the public interface is
// kestrelvaunty_server.hpp.
//
// The core, by file:
// - threads.cpp: the threads that launches start, the stopping flag,
//   shutdown_server;
// - settings.cpp: what the application sets (time limits, join limits, the
//   bind address, whether clients are taken);
// - discovery.cpp: the UDP discovery thread;
// - game_ports.cpp: binding P / P + 1, the accept thread, the pairing
//   reports;
// - dispatch.cpp: the handler tables, the application's callbacks, join
//   and leave, the client thread and its requests, how a departure is told;
// - tcp_connection.cpp: a TCP pair as a GameConnection (its records,
//   descriptors and output queues, a late pairing token);
// - output.cpp: responses and notifications.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <netinet/in.h>
#include <pthread.h>

#include "kestrelvaunty/net/game_connection.hpp"
#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "kestrelvaunty/server/pairing.hpp"

namespace kestrelvaunty::core {

// Largest request or datagram read at once. Buffers hold one byte more, a NUL
// that no read overwrites, so a full read still ends as a text.
constexpr size_t read_size = wire::read_size;

// Three failed requests in a row end a client.
constexpr int max_failures = 3;

constexpr int highest_port = 65535;

// --- Settings (settings.cpp) ------------------------------------------------

// What the application has set. Read as one snapshot and changed under one
// lock, as the web endpoint keeps its own settings: a reader sees every
// value of a call such as set_join_limits, or none.
struct Settings {
    int send_timeout_ms = 5000;
    int pairing_timeout_ms = 3000;
    // 0 in the join limits: the default; 0 as the idle limit: none.
    int pending_per_address = 0;
    int pending_total = 0;
    int clients_per_address = 0;
    int clients_total = 0;
    int idle_timeout_ms = 0;
    // set_accepting_clients: false while the game takes nobody new.
    bool accepting_clients = true;
    // set_departure_reports: DEPARTURES_AS_FAILURES, _ONE_LINE or _SILENT.
    int departure_reports = DEPARTURES_AS_FAILURES;
    // Where launches bind (network byte order): every local IPv4 address
    // unless set_bind_address chose one.
    in_addr_t bind_address = htonl(INADDR_ANY);
};

Settings settings();

// --- Threads and stopping (threads.cpp) -------------------------------------

// The threads that this process's launches started and the endpoints they
// own, so that shutdown_server can wake them, join them and close what they
// held. Listener threads (discovery, accept) and client threads are counted
// apart: the listeners must be gone before the registry is emptied, or a
// client accepted meanwhile would escape it.
struct Threads {
    std::mutex lock;
    std::condition_variable ended;
    int listeners = 0;
    int clients = 0;
    std::vector<pthread_t> listener_threads;  // joined by shutdown_server
    // Client threads that a stop has ended (or is about to: thread_ended),
    // for shutdown_server to join. One whose client left while the server
    // runs detaches itself.
    std::vector<pthread_t> ended_clients;
    std::vector<Server*> discovery;
    std::vector<ServerPair*> game_ports;
    std::vector<void (*)()> shutdown_hooks;
};
extern Threads& threads;
extern std::atomic<bool> stopping;
// True in a client thread whose handler (or join or leave event) called
// shutdown_server: its client has gone with the others, and the thread
// ends as every client thread ends at a stop.
extern constinit thread_local bool stopped_from_here;

inline bool stop_requested()
{
    return stopping.load() || stopped_from_here;
}

enum class Role { listener, client };

// Starts a joinable thread and counts it; false on failure.
bool start_thread(Role role, void* (*entry)(void*), void* arg);
// Called by every counted thread as it returns.
void thread_ended(Role role);

// --- Ports (game_ports.cpp) -------------------------------------------------

// Ports of the last successful launches, 0 when none is open.
extern std::atomic<int> bound_tcp;
extern std::atomic<int> bound_udp;

// Binds through the endpoint's own slot, or to the address chosen by
// set_bind_address. Same contract as the slot: a failure releases it.
int bind_endpoint(Server* s, int port);

// --- Dispatch (dispatch.cpp) ------------------------------------------------

// Makes a client of a connection and starts its thread: every transport's
// clients start here (the accept thread's pairs, the web endpoint's
// players, serve_client). The client's id, or -1: the connection has then
// been closed (not recorded, or its thread could not start). `address`:
// the peer's, in network byte order, for the per-address caps.
int start_client(std::unique_ptr<GameConnection> connection, uint32_t address);

// The client that the calling client thread serves and holds for its whole
// life, or null in any other thread (see send_client).
extern constinit thread_local Client* served_client;

// --- Accepting -------------------------------------------------------------

// Accept failures such as descriptor exhaustion persist until something is
// released. Waiting longer after each failure in a row (10 ms doubling up
// to 1 s) keeps an accept loop (the game ports', the web endpoint's) from
// spinning and flooding the report stream meanwhile; the first success
// starts again from the shortest wait.
class AcceptBackoff {
public:
    // How long to wait after this failure.
    std::chrono::milliseconds failed()
    {
        const std::chrono::milliseconds wait = delay_;
        delay_ = std::min(delay_ * 2, longest);
        return wait;
    }
    void succeeded() { delay_ = shortest; }

private:
    static constexpr std::chrono::milliseconds shortest{10};
    static constexpr std::chrono::milliseconds longest{1000};
    std::chrono::milliseconds delay_ = shortest;
};

}  // namespace kestrelvaunty::core

namespace kestrelvaunty::detail {

// The join limits in force (set_join_limits, and the pairing limit of
// set_server_timeouts). settings.cpp.
JoinLimits current_join_limits();

// The idle limit of set_idle_timeout in milliseconds, 0 when off.
// settings.cpp.
int idle_limit_ms();

// Reports a connection refused at a join limit as the accept thread does,
// once per burst of refusals of that kind (ReportBurst), as JoinDesk does;
// thread-safe. game_ports.cpp.
void report_refusal(JoinDrop why);

}  // namespace kestrelvaunty::detail

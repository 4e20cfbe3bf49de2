// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/core.hpp"
#include "kestrelvaunty/server/tcp_connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>

#include "kestrelvaunty/net/connection.hpp"
#include "kestrelvaunty/net/peer.hpp"
#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

namespace core {

// Ports of the last successful launches, 0 when none is open.
std::atomic<int> bound_tcp{0};
std::atomic<int> bound_udp{0};

// Binds through the endpoint's own slot, or to the address chosen by
// set_bind_address. Same contract as the slot: a failure releases it.
int bind_endpoint(Server* s, int port)
{
    const in_addr address{settings().bind_address};
    if (address.s_addr == htonl(INADDR_ANY)) {
        return s->bind(s, port);
    }
    return s->type == SERV_TCP ? server_bind_tcp_on(s, address, port) : server_bind_on(s, address, port);
}

}  // namespace core

using namespace core;

namespace {

// A port P for a pair of the library's own choice, outside the system's
// ephemeral range (where outgoing connections take their ports): from 1024
// up to the range, or above it. The range is the system's
// (ip_local_port_range), Linux's default when it cannot be read.
int port_outside_ephemeral_range(std::mt19937& random)
{
    int low = 32768;
    int high = 60999;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d %d", &low, &high) != 2 || low < 1024 || high < low) {
            low = 32768;
            high = 60999;
        }
        std::fclose(range);
    }
    const int below = std::max(0, low - 1 - 1024);  // P + 1 stays below the range
    const int above = std::max(0, highest_port - wire::notification_port_offset - high);
    if (below + above == 0) {
        return 0;
    }
    const int k = std::uniform_int_distribution<int>(0, below + above - 1)(random);
    return k < below ? 1024 + k : high + 1 + (k - below);
}

// Port 0 for the game ports asks for any free pair P, P + 1. The system
// chooses P alone, and P + 1 may be taken (or P be 65535), so another P is
// tried then, for as long as a bounded search allows. On Linux a bind to
// port 0 gets odd ports and outgoing connections take even ones first, so
// on a machine whose outgoing connections (TIME-WAIT included) hold most of
// the ephemeral range, every P + 1 the system's choice implies can be held:
// every other try is therefore a pair of the library's own outside that
// range. A bound socket keeps its port, so a try that bound the request
// endpoint takes a new one; the notification endpoint stays unbound after a
// failed try and is used again. False when no pair was found; `request` is
// then null or still to be closed.
bool bind_free_pair(Server*& request, Server* notification)
{
    constexpr int attempts = 512;
    constexpr auto search_time = std::chrono::seconds(1);
    const auto give_up = std::chrono::steady_clock::now() + search_time;
    const in_addr address{settings().bind_address};
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < attempts && std::chrono::steady_clock::now() < give_up; attempt++) {
        int chosen = 0;
        if (attempt % 2 == 1) {
            chosen = port_outside_ephemeral_range(random);
            if (chosen == 0 || server_try_bind_tcp(request, address, chosen) == 0) {
                chosen = -1;  // taken: a new request endpoint below, as after any failed try
            }
        } else if (bind_endpoint(request, 0) == 0) {
            request = nullptr;  // released by the failed bind
            return false;
        } else {
            chosen = server_local_port(request);
        }
        if (chosen > 0 && chosen <= highest_port - wire::notification_port_offset &&
            server_try_bind_tcp(notification, address, chosen + wire::notification_port_offset) == 1) {
            return true;
        }
        server_close(request);
        request = server_create_tcp();
        if (request == nullptr) {
            return false;
        }
    }
    serrno = SERR_BIND;
    return false;
}

// Options of every accepted connection: a bounded send, so that a client
// that stops reading cannot stall its senders; keep-alive, so that a
// vanished host ends its client's reads; and no Nagle delay, since every
// message leaves whole in one write and a second small one (a handler that
// answers twice, notifications in a burst) must not wait for the peer's
// delayed acknowledgement. An option that cannot be set has been reported;
// the client is served without it.
void tune_connection(int fd)
{
    ConnectionOptions options;
    options.send_timeout_ms = settings().send_timeout_ms;
    server_tune_connection(fd, options);
}

// The idle limit, on a request connection: each read waits a third of it at
// most, and a read that times out is a failed request, so a client that
// sends nothing for the whole limit is ended by the three-failures rule.
void limit_idle_reads(int fd)
{
    const int idle = settings().idle_timeout_ms;
    if (idle <= 0) {
        return;
    }
    server_limit_reads(fd, (idle + max_failures - 1) / max_failures);
}

}  // namespace

int launch_tcp_server(int port)
{
    // The notification port P + 1 must exist too.
    if (port < 0 || port > highest_port - wire::notification_port_offset) {
        KV_REPORT_MESSAGE(
            "Port TCP invalide : de 0 (choisi par le système) à 65534, les notifications prenant le port suivant");
        return 0;
    }
    Server* request = server_create_tcp();
    Server* notification = request != nullptr ? server_create_tcp() : nullptr;
    if (notification == nullptr) {
        KV_REPORT_SOCKET("Impossible de créer les serveurs TCP");
        if (request != nullptr) {
            server_close(request);
        }
        return 0;
    }
    // A failed bind releases its own endpoint; the other one is closed here
    // so that no port stays bound without a thread accepting on it.
    if (port == 0) {
        if (!bind_free_pair(request, notification)) {
            KV_REPORT_SOCKET("Impossible de bind les serveurs TCP");
            server_close(request);
            server_close(notification);
            return 0;
        }
    } else if (bind_endpoint(request, port) == 0) {
        KV_REPORT_SOCKET("Impossible de bind les serveurs TCP");
        server_close(notification);
        return 0;
    } else if (bind_endpoint(notification, port + wire::notification_port_offset) == 0) {
        KV_REPORT_SOCKET("Impossible de bind les serveurs TCP");
        server_close(request);
        return 0;
    }
    const int bound = server_local_port(request);
    auto* pair = static_cast<ServerPair*>(std::malloc(sizeof(ServerPair)));
    if (pair != nullptr) {
        pair->request = request;
        pair->notification = notification;
        std::lock_guard<std::mutex> guard(threads.lock);
        threads.game_ports.push_back(pair);
    }
    if (pair == nullptr || !start_thread(Role::listener, tcp_thread, pair)) {
        KV_REPORT_MESSAGE("Impossible de créer le thread TCP");
        if (pair != nullptr) {
            std::lock_guard<std::mutex> guard(threads.lock);
            threads.game_ports.pop_back();
        }
        server_close(request);
        server_close(notification);
        std::free(pair);
        return 0;
    }
    bound_tcp = bound;
    return 1;
}

namespace {

using detail::JoinClock;
using detail::JoinDesk;
using detail::JoinKind;

// Accepts taken in a row before the waiting connections are looked at
// again (their deadlines, their peers leaving).
constexpr int max_accepts_per_wait = 64;

// What one accept thread holds: its two listening endpoints and the
// connections accepted on them that do not form a client yet.
struct AcceptSide {
    Server* request;
    Server* notification;
    JoinDesk desk;
    AcceptBackoff backoff;
};

// A connection that the accept side gives up is closed as every accepted
// connection is (a failure is reported).
void close_accepted(int fd)
{
    Server accepted = server_tcp_connection(fd);
    server_close_client(&accepted);
}

void report_drop(detail::JoinDrop why)
{
    switch (why) {
    case detail::JoinDrop::peer_gone:
        break;
    case detail::JoinDrop::request_expired:
        KV_REPORT_MESSAGE_LIMITED("Connexion de notification non reçue à temps, connexion de requête fermée");
        break;
    case detail::JoinDrop::notification_expired:
        KV_REPORT_MESSAGE_LIMITED("Connexion de requête non reçue à temps, connexion de notification fermée");
        break;
    case detail::JoinDrop::pending_per_address:
        KV_REPORT_MESSAGE_LIMITED("Trop de connexions en attente depuis une même adresse, connexion fermée");
        break;
    case detail::JoinDrop::pending_total:
        KV_REPORT_MESSAGE_LIMITED("Trop de connexions en attente, connexion fermée");
        break;
    case detail::JoinDrop::clients_per_address:
        KV_REPORT_MESSAGE_LIMITED("Trop de clients depuis une même adresse, connexion fermée");
        break;
    case detail::JoinDrop::clients_total:
        KV_REPORT_MESSAGE_LIMITED("Trop de clients, connexion fermée");
        break;
    }
}

}  // namespace

namespace detail {

void report_refusal(JoinDrop why)
{
    // Trivially destructible (see ReportBurst): a thread still refusing
    // while the process exits finds it whole.
    static ReportBurst bursts[join_drop_kinds];
    if (bursts[static_cast<int>(why)].first()) {
        report_drop(why);
    }
}

}  // namespace detail

namespace {

void make_client(AcceptSide& side, const JoinDesk::Pair& pair)
{
    core::consume_token_line(pair.request_fd, pair.request_token_length);
    core::consume_token_line(pair.notification_fd, pair.notification_token_length);
    // The connections as their listening endpoints hold them right after
    // their accepts.
    Server request = *side.request;
    Server notification = *side.notification;
    request.client_fd = pair.request_fd;
    notification.client_fd = pair.notification_fd;
    tune_connection(pair.request_fd);
    tune_connection(pair.notification_fd);
    limit_idle_reads(pair.request_fd);
    // Paired under limits read before set_accepting_clients(0): refused
    // there, too late (the connection closes).
    core::start_client(core::make_tcp_connection(request, notification, detail::ClientCounts::tcp_client_descriptors),
                       pair.address);
}

// Carries out what the desk has decided: closes what it dropped, makes
// clients of what it paired.
void settle(AcceptSide& side)
{
    for (const JoinDesk::Drop& d : side.desk.take_drops()) {
        if (d.report) {
            report_drop(d.why);
        }
        close_accepted(d.fd);
    }
    for (const JoinDesk::Pair& p : side.desk.take_pairs()) {
        make_client(side, p);
    }
}

// Accepts one connection and hands it to the desk. False when the accept
// failed (reported, and waited after). `requests_waiting`: whether the
// request port had connections waiting when it was last looked at.
bool accept_one(AcceptSide& side, JoinKind kind, bool requests_waiting)
{
    Server* listening = kind == JoinKind::request ? side.request : side.notification;
    if (listening->accept(listening) == 0) {
        // A shortage of descriptors lasts as long as peers keep coming: one
        // report per burst.
        static detail::ReportBurst accept_shortage{detail::ReportBurst::shortage_gap};
        if (accept_shortage.first()) {
            KV_REPORT_SOCKET("Impossible d'etablir la connexion TCP");
        }
        std::this_thread::sleep_for(side.backoff.failed());
        return false;
    }
    side.backoff.succeeded();
    const int fd = listening->client_fd;
    uint32_t address = 0;
    if (peer_ipv4(fd, &address) == 0) {
        // Reset while it waited in the backlog: nobody to pair.
        server_close_client(listening);
        return true;
    }
    if (kind == JoinKind::request) {
        side.desk.add_request(fd, address, JoinClock::now());
    } else {
        // Its request connection, if it is not taken yet, is among those
        // waiting now: it was queued first.
        const int queued = requests_waiting ? listen_backlog(side.request->socket_fd) : 0;
        side.desk.add_notification(fd, address, JoinClock::now(), queued);
    }
    settle(side);
    return true;
}

// The two listening ports, to be polled. The notification port is listed
// before the request port: poll looks at them in that order, and a client's
// request connection is queued before its notification connection, so when
// a notification connection is seen waiting, its request connection is seen
// too, unless it has been taken already. When both ports hold connections,
// they are taken in turn, a request connection first: taking every request
// connection first would pile up the waiting ones of a busy address past its
// cap. A notification connection whose request connection is still in the
// backlog then gets it as soon as it is taken (see JoinDesk).
std::vector<pollfd> listening(const AcceptSide& side)
{
    return std::vector<pollfd>{{side.notification->socket_fd, POLLIN, 0}, {side.request->socket_fd, POLLIN, 0}};
}

// Takes the connections waiting on the two ports, in turn, at most
// max_accepts_per_wait of them, looking again after each accept.
void accept_waiting(AcceptSide& side, bool notification_ready, bool request_ready)
{
    JoinKind last = JoinKind::notification;
    for (int taken = 0; (request_ready || notification_ready) && taken < max_accepts_per_wait; taken++) {
        const JoinKind kind = request_ready && (!notification_ready || last == JoinKind::notification)
                                  ? JoinKind::request
                                  : JoinKind::notification;
        if (stopping.load() || !accept_one(side, kind, request_ready)) {
            break;
        }
        last = kind;
        std::vector<pollfd> again = listening(side);
        wait_descriptors(again.data(), again.size(), 0);
        notification_ready = again[0].revents != 0;
        request_ready = again[1].revents != 0;
    }
}

int milliseconds_until(const std::optional<JoinClock::time_point>& deadline)
{
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - JoinClock::now()).count();
    return left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

void* tcp_thread(void* arg)
{
    auto* pair = static_cast<ServerPair*>(arg);
    AcceptSide side{pair->request, pair->notification, JoinDesk(peek_peer, detail::client_counts(), peek_token), {}};
    std::vector<pollfd> polled;
    for (;;) {
        side.desk.set_limits(detail::current_join_limits());
        polled = listening(side);
        side.desk.watch(polled);
        // Waiting in poll rather than in accept lets shutdown_server wake the
        // thread without a failed accept to report.
        if (wait_descriptors(polled.data(), polled.size(), milliseconds_until(side.desk.next_deadline())) < 0) {
            std::this_thread::sleep_for(side.backoff.failed());
            continue;
        }
        if (stopping.load()) {
            break;
        }
        // Again, for what the wait brought: set_accepting_clients may have
        // changed them meanwhile.
        side.desk.set_limits(detail::current_join_limits());
        const JoinClock::time_point now = JoinClock::now();
        side.desk.watched(polled, 2, now);
        side.desk.expire(now);
        settle(side);
        accept_waiting(side, polled[0].revents != 0, polled[1].revents != 0);
    }
    for (const int fd : side.desk.release_all()) {
        close_accepted(fd);
    }
    thread_ended(Role::listener);
    return nullptr;
}

int bound_tcp_port()
{
    return bound_tcp.load();
}

}  // namespace kestrelvaunty

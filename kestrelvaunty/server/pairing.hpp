#pragma once
// How the accept thread of the game ports puts a client's two connections
// together. Internal to the server core. The rules are written once, in
// docs/protocol.md, "Pairing the two connections"; in short: a request
// connection on P and a notification connection on P + 1 pair only within
// one IPv4 address, by their token line "PAIR <32 hex digits>" when they
// carry one (see WaitingLines below), by order otherwise, the oldest
// waiting request connection first, one that waited `late_request` alone
// before the next of its address came being passed by; a connection waits
// with its own deadline, leaves at once when its peer goes, and caps bound
// what one address, and everyone together, can hold.
//
// The desk itself touches no socket except through the probe that it is
// given (peek_peer in the server), and takes the time from its caller, so
// that its rules can be tried without a network or a clock. It closes
// nothing either: connections that leave it come back to the caller as
// pairs, to become clients, or as drops, to be closed (and reported when
// `report` says so).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include "kestrelvaunty/net/peer.hpp"

namespace kestrelvaunty::detail {

using JoinClock = std::chrono::steady_clock;

struct JoinLimits {
    int pending_per_address;  // waiting request connections of one address (and waiting notification ones alike)
    int pending_total;        // every waiting connection of one pair of ports
    int clients_per_address;  // live clients of one address, in the whole process
    int clients_total;        // live clients in the whole process
    std::chrono::milliseconds pairing;       // a request connection's deadline, a notification one's grace
    std::chrono::milliseconds late_request;  // see the header comment and take_request
    long client_descriptors;                 // descriptors that live clients hold together, in the whole process
    int web_waiting;                         // connections of the web port that are not players (yet)
};

// The limits in force, from the values set by the application (0: default).
// The descriptor budget (descriptor_budget) is shared out as
// docs/protocol.md, "The join desk's limits", says: a quarter for the
// waiting connections of the game ports (the ceiling of pending_total's
// default), an eighth for the web port's connections that are not players,
// five eighths for live clients, which client_descriptors bounds whatever
// clients_total says; clients_total's default is that share in TCP pairs.
JoinLimits resolve_join_limits(int pending_per_address, int pending_total, int clients_per_address, int clients_total,
                               int pairing_ms);

enum class JoinKind { request, notification };

// Why a connection leaves the desk without becoming (half of) a client.
enum class JoinDrop {
    peer_gone,             // closed or reset by its peer while it waited
    request_expired,       // a request connection whose notification connection did not come in time
    notification_expired,  // a notification connection whose request connection did not come in time
    pending_per_address,   // refused (or, for pending_total, pushed out) at a cap
    pending_total,
    clients_per_address,
    clients_total,
};
constexpr int join_drop_kinds = 7;

// Live clients by peer address, for the client caps. One for the process,
// shared by every accept thread; thread-safe.
class ClientCounts {
public:
    // A client that holds `descriptors` descriptors.
    void joined(int id, uint32_t address, int descriptors = tcp_client_descriptors);
    // The client has ended (its thread returns); unknown ids are ignored.
    void left(int id);
    int of(uint32_t address) const;
    int total() const;
    long descriptors() const;

    static constexpr int tcp_client_descriptors = 2;

private:
    struct Joined {
        uint32_t address;
        int descriptors;
    };
    mutable std::mutex lock_;
    std::unordered_map<int, Joined> of_id_;
    std::unordered_map<uint32_t, int> count_of_;
    long descriptors_ = 0;
};

ClientCounts& client_counts();

// For a transport that takes its connections itself (the web endpoint): the
// cap, if any, that refuses one more client of `address` that would hold
// `descriptors`, or nullopt.
std::optional<JoinDrop> client_cap_of(const JoinLimits& limits, uint32_t address, int descriptors);

// Failures of one kind closer together than this make one burst, which is
// reported once.
constexpr std::chrono::milliseconds report_burst_gap{1000};

// One report per burst of a failure that may repeat as fast as peers come
// (a shortage of descriptors or threads, a refusal): first() is true for
// the first call of a burst, and calls less than `gap` after the one before
// belong to it. Thread-safe.
class ReportBurst {
public:
    // The gap for shortages of descriptors or threads, which last while
    // peers keep coming: twice the longest wait between failed accepts.
    static constexpr std::chrono::milliseconds shortage_gap{2000};

    explicit ReportBurst(std::chrono::milliseconds gap = report_burst_gap) : gap_(gap) {}
    bool first(JoinClock::time_point now = JoinClock::now());

private:
    const std::chrono::milliseconds gap_;
    std::mutex lock_;
    std::optional<JoinClock::time_point> last_;
};
// No destructor runs at exit, so a thread that reports after main has
// returned (an application that never stopped the server) is safe.
static_assert(std::is_trivially_destructible_v<ReportBurst>);

class JoinDesk {
public:
    using Probe = PeerState (*)(int fd);
    using TokenProbe = TokenPeek (*)(int fd);

    struct Pair {
        int request_fd;
        int notification_fd;
        uint32_t address;
        // The bytes of each connection's token line, to be consumed before
        // the client is served (0: none).
        size_t request_token_length = 0;
        size_t notification_token_length = 0;
    };
    struct Drop {
        int fd;
        JoinKind kind;
        JoinDrop why;
        bool report;  // expiries always; refusals once per burst; peers that left never
    };

    // `tokens` reads the connections' pairing tokens (peek_token in the
    // server); without it every connection is taken as tokenless.
    JoinDesk(Probe probe, const ClientCounts& counts, TokenProbe tokens = nullptr);
    JoinDesk(const JoinDesk&) = delete;
    JoinDesk& operator=(const JoinDesk&) = delete;

    // The limits for what comes next (connections already waiting keep
    // their deadlines).
    void set_limits(const JoinLimits& limits) { limits_ = limits; }

    // A connection just accepted on the request port, or on the
    // notification port, from `address` (network byte order).
    // `requests_queued`: how many connections waited in the backlog of the
    // request port right after this notification connection was accepted
    // (-1: not known, taken as a full backlog).
    void add_request(int fd, uint32_t address, JoinClock::time_point now);
    void add_notification(int fd, uint32_t address, JoinClock::time_point now, int requests_queued);

    // The waiting connections to poll, appended to `fds`; then, after the
    // poll, what it found for them (the same entries, from `first`).
    void watch(std::vector<pollfd>& fds) const;
    void watched(const std::vector<pollfd>& fds, size_t first, JoinClock::time_point now);

    // Drops what has passed its deadline and makes the late pairs that are
    // due.
    void expire(JoinClock::time_point now);
    // When expire has something to do next; nullopt while nothing waits.
    std::optional<JoinClock::time_point> next_deadline() const;

    // What the calls above decided, in order, since the last take.
    std::vector<Pair> take_pairs();
    std::vector<Drop> take_drops();

    // Every waiting connection, handed back for closing; the desk is empty.
    std::vector<int> release_all();

    size_t waiting() const { return waiting_; }

private:
    struct Waiting {
        int fd;
        JoinClock::time_point since;
        JoinClock::time_point deadline;
        bool sent;  // the peer has sent bytes: it is there, no need to watch for input
        int early;  // a notification connection: request connections still to be taken that are older
        TokenPeek::Kind token_kind = TokenPeek::Kind::unknown;
        std::string token;
        size_t token_length = 0;
        JoinClock::time_point decide_by{};  // an undecided notification connection: taken as tokenless then
    };
    // Tokenless connections (and request connections whose first bytes
    // have not come yet) pair by order; connections with a token only by
    // their token; a notification connection with nothing yet is
    // undecided while request connections with a token wait: it may be
    // one of theirs, its line on its way.
    struct WaitingLines {
        std::deque<Waiting> requests;
        std::deque<Waiting> notifications;
        std::deque<Waiting> tokened_requests;
        std::deque<Waiting> tokened_notifications;
        std::deque<Waiting> undecided;
        size_t size() const
        {
            return requests.size() + notifications.size() + tokened_requests.size() + tokened_notifications.size() +
                   undecided.size();
        }
    };

    void add_request_only(int fd, uint32_t address, JoinClock::time_point now);
    void taken_from_backlog(JoinClock::time_point now);
    void try_decide(uint32_t address, JoinClock::time_point now);
    Waiting entry(int fd, JoinClock::time_point now, int early) const;
    void classify(Waiting& w) const;
    void hold(std::deque<Waiting>& line, const Waiting& w, uint32_t address);
    void add_tokened(JoinKind kind, Waiting w, uint32_t address, JoinClock::time_point now);
    // Request connections whose token line has come since move to their
    // line, and pairs of the same token are made.
    void reclassify(uint32_t address, JoinClock::time_point now);
    void match_tokens(uint32_t address, JoinClock::time_point now);
    // Moves the entries whose token line has come; whether any moved.
    bool move_tokened(std::deque<Waiting>& from, std::deque<Waiting>& to) const;
    void decide_tokenless(const Waiting& notification, uint32_t address, JoinClock::time_point now);
    bool may_take_by_order(WaitingLines& queue, const Waiting& notification, JoinClock::time_point now) const;
    std::optional<Waiting> take_early(uint32_t address);
    bool admit(int fd, JoinKind kind, uint32_t address, JoinClock::time_point now, bool in_total = true);
    bool make_room(uint32_t address, JoinClock::time_point now);
    void pair(const Waiting& request, const Waiting& notification, uint32_t address, JoinClock::time_point now);
    std::optional<JoinDrop> client_cap(uint32_t address) const;
    // Pops the oldest entry whose peer is still there, dropping the others.
    std::optional<Waiting> take_live(std::deque<Waiting>& line, JoinKind kind);
    // The request connection that a notification connection of the same
    // address takes: the oldest live one that no later one passed by.
    std::optional<Waiting> take_request(std::deque<Waiting>& line);
    void drop(int fd, JoinKind kind, JoinDrop why, bool report);
    void refuse(int fd, JoinKind kind, JoinDrop why, JoinClock::time_point now);
    void untrack(int fd);
    void erase_if_empty(uint32_t address);

    Probe probe_;
    TokenProbe tokens_;
    const ClientCounts& counts_;
    JoinLimits limits_;
    std::unordered_map<uint32_t, WaitingLines> queues_;
    std::unordered_map<int, uint32_t> address_of_;
    size_t waiting_ = 0;
    size_t early_ = 0;  // notification connections that may have their request connection in the backlog, at most
    ReportBurst refusal_bursts_[join_drop_kinds];
    std::vector<Pair> pairs_;
    std::vector<Drop> drops_;
};

}  // namespace kestrelvaunty::detail

#include "kestrelvaunty/server/pairing.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <sys/resource.h>

#include "kestrelvaunty/server/kestrelvaunty_server.hpp"

namespace kestrelvaunty::detail {

namespace {

// How long a request connection that came after a waiting notification
// connection of its address gives its own notification connection to
// follow, at most: far more than a client's two connects apart, even over a
// slow link, and still well inside the default pairing limit.
constexpr std::chrono::milliseconds late_request_wait{500};

// The descriptors that the process may give to clients and waiting
// connections: the soft descriptor limit less a reserve for everything else
// that it opens (its log, its files, the listening sockets, a library's
// own), an eighth of the limit and never less than 64.
long descriptor_budget()
{
    rlimit limit{};
    long soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        soft = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 24) ? (1L << 24)
                                                                              : static_cast<long>(limit.rlim_cur);
    }
    const long reserve = std::max(64L, soft / 8);
    return std::max(soft - reserve, 8L);
}

// How long a request connection that has sent nothing yet may still be a
// client's whose token line is on its way (the gap between its connect and
// its first write): a notification connection without a token does not
// take it by order meanwhile. A tokenless client's own first request ends
// the wait as soon as it comes.
constexpr std::chrono::milliseconds token_gap{50};

}  // namespace

JoinLimits resolve_join_limits(int pending_per_address, int pending_total, int clients_per_address, int clients_total,
                               int pairing_ms)
{
    JoinLimits limits{};
    limits.pending_per_address = pending_per_address > 0 ? pending_per_address : default_pending_per_address;
    limits.clients_per_address = clients_per_address > 0 ? clients_per_address : default_clients_per_address;
    const long budget = descriptor_budget();
    if (pending_total <= 0) {
        pending_total = static_cast<int>(std::min<long>(default_pending_total, std::max(budget / 4, 1L)));
    }
    limits.client_descriptors = std::max(budget * 5 / 8, 2L);
    if (clients_total <= 0) {
        clients_total =
            static_cast<int>(std::max(limits.client_descriptors / ClientCounts::tcp_client_descriptors, 1L));
    }
    limits.web_waiting = static_cast<int>(std::max(budget / 8, 1L));
    limits.pending_total = pending_total;
    limits.clients_total = clients_total;
    limits.pairing = std::chrono::milliseconds(pairing_ms);
    limits.late_request = std::min(late_request_wait, limits.pairing);
    return limits;
}

// --- Live clients by address ----------------------------------------------

void ClientCounts::joined(int id, uint32_t address, int descriptors)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (of_id_.emplace(id, Joined{address, descriptors}).second) {
        count_of_[address]++;
        descriptors_ += descriptors;
    }
}

void ClientCounts::left(int id)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = of_id_.find(id);
    if (it == of_id_.end()) {
        return;
    }
    const auto count = count_of_.find(it->second.address);
    if (--count->second == 0) {
        count_of_.erase(count);
    }
    descriptors_ -= it->second.descriptors;
    of_id_.erase(it);
}

int ClientCounts::of(uint32_t address) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = count_of_.find(address);
    return it == count_of_.end() ? 0 : it->second;
}

int ClientCounts::total() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(of_id_.size());
}

long ClientCounts::descriptors() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return descriptors_;
}

ClientCounts& client_counts()
{
    // Never destroyed: detached client threads may still end while the
    // process runs its exit-time destructors.
    static ClientCounts& counts = *new ClientCounts;
    return counts;
}

std::optional<JoinDrop> client_cap_of(const JoinLimits& limits, uint32_t address, int descriptors)
{
    const ClientCounts& counts = client_counts();
    if (counts.of(address) >= limits.clients_per_address) {
        return JoinDrop::clients_per_address;
    }
    if (counts.total() >= limits.clients_total || counts.descriptors() + descriptors > limits.client_descriptors) {
        return JoinDrop::clients_total;
    }
    return std::nullopt;
}

// --- Bursts of reports --------------------------------------------------------

bool ReportBurst::first(JoinClock::time_point now)
{
    std::lock_guard<std::mutex> guard(lock_);
    const bool first = !last_ || now - *last_ >= gap_;
    last_ = now;
    return first;
}

// --- The desk ----------------------------------------------------------------

JoinDesk::JoinDesk(Probe probe, const ClientCounts& counts, TokenProbe tokens)
    : probe_(probe), tokens_(tokens), counts_(counts), limits_(resolve_join_limits(0, 0, 0, 0, 3000))
{
}

JoinDesk::Waiting JoinDesk::entry(int fd, JoinClock::time_point now, int early) const
{
    Waiting w{fd, now, now + limits_.pairing, false, early, TokenPeek::Kind::unknown, {}, 0, {}};
    classify(w);
    return w;
}

void JoinDesk::classify(Waiting& w) const
{
    if (w.token_kind != TokenPeek::Kind::unknown) {
        return;  // what a connection's first bytes said stays said
    }
    if (tokens_ == nullptr) {
        w.token_kind = TokenPeek::Kind::none;
        return;
    }
    TokenPeek peek = tokens_(w.fd);
    w.token_kind = peek.kind;
    w.token = std::move(peek.token);
    w.token_length = peek.length;
}

void JoinDesk::add_request(int fd, uint32_t address, JoinClock::time_point now)
{
    add_request_only(fd, address, now);
    taken_from_backlog(now);
}

void JoinDesk::add_request_only(int fd, uint32_t address, JoinClock::time_point now)
{
    Waiting request = entry(fd, now, 0);
    if (request.token_kind == TokenPeek::Kind::token) {
        add_tokened(JoinKind::request, std::move(request), address, now);
        return;
    }
    if (const std::optional<Waiting> notification = take_early(address)) {
        erase_if_empty(address);
        pair(request, *notification, address, now);
        return;
    }
    if (const std::optional<JoinDrop> cap = client_cap(address)) {
        refuse(fd, JoinKind::request, *cap, now);
        return;
    }
    if (!admit(fd, JoinKind::request, address, now)) {
        return;
    }
    hold(queues_[address].requests, request, address);
}

// A request connection has been taken from the backlog: undecided
// notification connections that were accepted while it waited there count
// it; one whose older request connections have all been taken, none of
// its address with a token, is tokenless.
void JoinDesk::taken_from_backlog(JoinClock::time_point now)
{
    std::vector<uint32_t> addresses;
    for (auto& [address, queue] : queues_) {
        for (Waiting& w : queue.undecided) {
            w.early = w.early > 0 ? w.early - 1 : 0;
        }
        if (!queue.undecided.empty()) {
            addresses.push_back(address);
        }
    }
    for (const uint32_t address : addresses) {
        try_decide(address, now);
    }
}

// Decides the undecided notification connections of an address that can
// be: one whose token line has come goes to its line; one without a token
// pairs by order once no request connection of its address waits with a
// token, none older waits in the backlog, and the request connection it
// would take has shown bytes or waited past the token gap; or once it has
// waited late_request.
void JoinDesk::try_decide(uint32_t address, JoinClock::time_point now)
{
    auto it = queues_.find(address);
    if (it == queues_.end()) {
        return;
    }
    bool matched = false;
    while (!it->second.undecided.empty()) {
        WaitingLines& queue = it->second;
        Waiting& w = queue.undecided.front();
        classify(w);
        if (w.token_kind == TokenPeek::Kind::token) {
            queue.tokened_notifications.push_back(w);
            queue.undecided.pop_front();
            matched = true;
            continue;
        }
        if (w.decide_by > now && !may_take_by_order(queue, w, now)) {
            break;
        }
        const Waiting notification = w;
        queue.undecided.pop_front();
        decide_tokenless(notification, address, now);
        it = queues_.find(address);
        if (it == queues_.end()) {
            return;
        }
    }
    if (matched) {
        match_tokens(address, now);
    }
}

bool JoinDesk::may_take_by_order(WaitingLines& queue, const Waiting& notification, JoinClock::time_point now) const
{
    // Nothing yet from it: it may be the notification connection of a
    // request connection that waits with a token, or of one still in the
    // backlog. Bytes that are no token line say that it is not.
    const bool silent = notification.token_kind == TokenPeek::Kind::unknown;
    if (notification.early > 0 || (silent && !queue.tokened_requests.empty())) {
        return false;
    }
    for (Waiting& r : queue.requests) {
        classify(r);
    }
    // The one take_request would choose is among those still fresh when
    // any is: the oldest fresh one without bytes holds the decision back.
    for (const Waiting& r : queue.requests) {
        const bool fresh =
            !r.sent && r.token_kind == TokenPeek::Kind::unknown && now < r.since + std::min(token_gap, limits_.pairing);
        if (fresh || r.token_kind == TokenPeek::Kind::token) {
            return false;
        }
    }
    return true;
}

// A request connection has been taken from the backlog: every waiting
// notification connection that was accepted while it waited there counts
// it, and the oldest of them from its address, if any, is its partner.
std::optional<JoinDesk::Waiting> JoinDesk::take_early(uint32_t address)
{
    if (early_ == 0) {
        return std::nullopt;
    }
    std::optional<Waiting> partner;
    size_t still_early = 0;
    for (auto& [from, queue] : queues_) {
        for (auto it = queue.notifications.begin(); it != queue.notifications.end();) {
            if (it->early <= 0) {
                ++it;
                continue;
            }
            it->early--;
            if (from == address && !partner && queue.tokened_requests.empty() && probe_(it->fd) != PeerState::gone) {
                partner = *it;
                untrack(it->fd);
                it = queue.notifications.erase(it);
                continue;
            }
            still_early += it->early > 0 ? 1 : 0;
            ++it;
        }
    }
    early_ = still_early;
    return partner;
}

void JoinDesk::add_notification(int fd, uint32_t address, JoinClock::time_point now, int requests_queued)
{
    // A stray that connected and closed at once must not take anyone.
    if (probe_(fd) == PeerState::gone) {
        drop(fd, JoinKind::notification, JoinDrop::peer_gone, false);
        return;
    }
    // Unknown: as many as a full backlog holds.
    const int early = requests_queued >= 0 ? requests_queued : 128;
    Waiting notification = entry(fd, now, early);
    if (notification.token_kind == TokenPeek::Kind::token) {
        add_tokened(JoinKind::notification, std::move(notification), address, now);
        return;
    }
    reclassify(address, now);
    const auto it = queues_.find(address);
    // Behind undecided ones of its address too: it must not take the
    // request connection that one of them is waiting for.
    if (tokens_ != nullptr && notification.token_kind != TokenPeek::Kind::token &&
        (early > 0 || (it != queues_.end() &&
                       (!it->second.undecided.empty() || !may_take_by_order(it->second, notification, now))))) {
        // Its own token line may be on its way, its request connection
        // among those waiting with a token or still in the backlog: it
        // pairs by order only once it has shown none, or once the older
        // request connections have been taken and none has a token, or
        // after late_request.
        if (const std::optional<JoinDrop> cap = client_cap(address)) {
            refuse(fd, JoinKind::notification, *cap, now);
            return;
        }
        // With a request connection of its address waiting it is half of a
        // pair about to be made, and takes no place of the total, as it
        // would not have without tokens.
        const bool half_of_pair =
            it != queues_.end() && (!it->second.requests.empty() || !it->second.tokened_requests.empty());
        if (!admit(fd, JoinKind::notification, address, now, !half_of_pair)) {
            return;
        }
        notification.decide_by = now + limits_.late_request;
        hold(queues_[address].undecided, notification, address);
        try_decide(address, now);
        return;
    }
    if (it != queues_.end()) {
        if (const std::optional<Waiting> request = take_request(it->second.requests)) {
            erase_if_empty(address);
            pair(*request, notification, address, now);
            return;
        }
    }
    // Every request connection of the address may have gone meanwhile.
    erase_if_empty(address);
    if (const std::optional<JoinDrop> cap = client_cap(address)) {
        refuse(fd, JoinKind::notification, *cap, now);
        return;
    }
    if (!admit(fd, JoinKind::notification, address, now)) {
        return;
    }
    hold(queues_[address].notifications, notification, address);
    early_ += early > 0 ? 1 : 0;
}

// A connection with a token pairs with the waiting connection of the other
// kind that carries the same token, from its own address, or waits for it.
void JoinDesk::add_tokened(JoinKind kind, Waiting w, uint32_t address, JoinClock::time_point now)
{
    reclassify(address, now);
    const auto it = queues_.find(address);
    if (it != queues_.end()) {
        std::deque<Waiting>& others =
            kind == JoinKind::request ? it->second.tokened_notifications : it->second.tokened_requests;
        const auto same =
            std::find_if(others.begin(), others.end(), [&w](const Waiting& o) { return o.token == w.token; });
        if (same != others.end()) {
            const Waiting other = *same;
            others.erase(same);
            untrack(other.fd);
            erase_if_empty(address);
            if (kind == JoinKind::request) {
                pair(w, other, address, now);
            } else {
                pair(other, w, address, now);
            }
            return;
        }
    }
    if (const std::optional<JoinDrop> cap = client_cap(address)) {
        refuse(w.fd, kind, *cap, now);
        return;
    }
    if (!admit(w.fd, kind, address, now)) {
        return;
    }
    w.early = 0;
    WaitingLines& queue = queues_[address];
    hold(kind == JoinKind::request ? queue.tokened_requests : queue.tokened_notifications, w, address);
    if (kind == JoinKind::request) {
        // Notification connections that waited undecided may be its own.
        match_tokens(address, now);
    }
}

void JoinDesk::reclassify(uint32_t address, JoinClock::time_point now)
{
    const auto it = queues_.find(address);
    if (it == queues_.end()) {
        return;
    }
    WaitingLines& queue = it->second;
    const bool requests_moved = move_tokened(queue.requests, queue.tokened_requests);
    if (move_tokened(queue.notifications, queue.tokened_notifications) || requests_moved) {
        match_tokens(address, now);
    }
}

bool JoinDesk::move_tokened(std::deque<Waiting>& from, std::deque<Waiting>& to) const
{
    bool moved = false;
    for (auto w = from.begin(); w != from.end();) {
        classify(*w);
        if (w->token_kind == TokenPeek::Kind::token) {
            to.push_back(*w);
            w = from.erase(w);
            moved = true;
        } else {
            ++w;
        }
    }
    return moved;
}

// Pairs the waiting connections of an address that carry the same token;
// undecided notification connections whose line has come are decided.
void JoinDesk::match_tokens(uint32_t address, JoinClock::time_point now)
{
    const auto it = queues_.find(address);
    if (it == queues_.end()) {
        return;
    }
    WaitingLines& queue = it->second;
    move_tokened(queue.undecided, queue.tokened_notifications);
    std::vector<std::pair<Waiting, Waiting>> matched;
    for (auto r = queue.tokened_requests.begin(); r != queue.tokened_requests.end();) {
        const auto n = std::find_if(queue.tokened_notifications.begin(), queue.tokened_notifications.end(),
                                    [&r](const Waiting& o) { return o.token == r->token; });
        if (n == queue.tokened_notifications.end()) {
            ++r;
            continue;
        }
        matched.emplace_back(*r, *n);
        untrack(r->fd);
        untrack(n->fd);
        queue.tokened_notifications.erase(n);
        r = queue.tokened_requests.erase(r);
    }
    for (const auto& [request, notification] : matched) {
        pair(request, notification, address, now);
    }
    if (!queue.undecided.empty()) {
        try_decide(address, now);
    }
    erase_if_empty(address);
}

// An undecided notification connection has shown no token: it pairs by
// order as any tokenless one, having waited already.
void JoinDesk::decide_tokenless(const Waiting& notification, uint32_t address, JoinClock::time_point now)
{
    const auto it = queues_.find(address);
    if (it == queues_.end()) {
        return;
    }
    if (const std::optional<Waiting> request = take_request(it->second.requests)) {
        untrack(notification.fd);
        pair(*request, notification, address, now);
        return;
    }
    it->second.notifications.push_back(notification);
    it->second.notifications.back().early = 0;
}

void JoinDesk::hold(std::deque<Waiting>& line, const Waiting& w, uint32_t address)
{
    line.push_back(w);
    address_of_[w.fd] = address;
    waiting_++;
}

// The pending caps, for a connection about to wait: false when it has been
// refused.
bool JoinDesk::admit(int fd, JoinKind kind, uint32_t address, JoinClock::time_point now, bool in_total)
{
    const auto it = queues_.find(address);
    size_t of_kind = 0;
    if (it != queues_.end()) {
        const WaitingLines& q = it->second;
        of_kind = kind == JoinKind::request
                      ? q.requests.size() + q.tokened_requests.size()
                      : q.notifications.size() + q.tokened_notifications.size() + q.undecided.size();
    }
    if (of_kind >= static_cast<size_t>(limits_.pending_per_address)) {
        refuse(fd, kind, JoinDrop::pending_per_address, now);
        return false;
    }
    if (in_total && waiting_ >= static_cast<size_t>(limits_.pending_total) && !make_room(address, now)) {
        refuse(fd, kind, JoinDrop::pending_total, now);
        return false;
    }
    return true;
}

// With every waiting place taken, a newcomer from an address that holds
// fewer places than the busiest one pushes out that address's oldest
// waiting connection, so that many addresses together cannot lock out one
// more. False when the newcomer's own address is (one of) the busiest.
bool JoinDesk::make_room(uint32_t address, JoinClock::time_point now)
{
    const auto own = queues_.find(address);
    const size_t own_size = own == queues_.end() ? 0 : own->second.size();
    auto busiest = queues_.end();
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
        if (busiest == queues_.end() || it->second.size() > busiest->second.size()) {
            busiest = it;
        }
    }
    if (busiest == queues_.end() || busiest->second.size() <= own_size + 1) {
        return false;
    }
    WaitingLines& queue = busiest->second;
    std::deque<Waiting>* oldest = nullptr;
    JoinKind kind = JoinKind::request;
    for (auto [line, line_kind] :
         {std::pair{&queue.requests, JoinKind::request}, std::pair{&queue.tokened_requests, JoinKind::request},
          std::pair{&queue.notifications, JoinKind::notification},
          std::pair{&queue.tokened_notifications, JoinKind::notification},
          std::pair{&queue.undecided, JoinKind::notification}}) {
        if (!line->empty() && (oldest == nullptr || line->front().since < oldest->front().since)) {
            oldest = line;
            kind = line_kind;
        }
    }
    const int fd = oldest->front().fd;
    oldest->pop_front();
    untrack(fd);
    erase_if_empty(busiest->first);
    refuse(fd, kind, JoinDrop::pending_total, now);
    return true;
}

void JoinDesk::pair(const Waiting& request, const Waiting& notification, uint32_t address, JoinClock::time_point now)
{
    if (const std::optional<JoinDrop> cap = client_cap(address)) {
        refuse(request.fd, JoinKind::request, *cap, now);
        refuse(notification.fd, JoinKind::notification, *cap, now);
        return;
    }
    const bool tokened = request.token_kind == TokenPeek::Kind::token;
    pairs_.push_back(Pair{request.fd, notification.fd, address, tokened ? request.token_length : 0,
                          tokened ? notification.token_length : 0});
}

std::optional<JoinDrop> JoinDesk::client_cap(uint32_t address) const
{
    // Pairs not yet taken by the caller are clients about to be.
    int of_address = counts_.of(address);
    for (const Pair& p : pairs_) {
        of_address += p.address == address ? 1 : 0;
    }
    if (of_address >= limits_.clients_per_address) {
        return JoinDrop::clients_per_address;
    }
    const long pending_descriptors = static_cast<long>(pairs_.size() + 1) * ClientCounts::tcp_client_descriptors;
    if (counts_.total() + static_cast<int>(pairs_.size()) >= limits_.clients_total ||
        counts_.descriptors() + pending_descriptors > limits_.client_descriptors) {
        return JoinDrop::clients_total;
    }
    return std::nullopt;
}

std::optional<JoinDesk::Waiting> JoinDesk::take_live(std::deque<Waiting>& line, JoinKind kind)
{
    while (!line.empty()) {
        const Waiting entry = line.front();
        line.pop_front();
        untrack(entry.fd);
        // Looked at again here, whatever the last poll said: a peer that
        // closed since then must not take a live connection with it.
        if (probe_(entry.fd) == PeerState::gone) {
            drop(entry.fd, kind, JoinDrop::peer_gone, false);
            continue;
        }
        return entry;
    }
    return std::nullopt;
}

std::optional<JoinDesk::Waiting> JoinDesk::take_request(std::deque<Waiting>& line)
{
    // Peers that left first, so that only live connections are compared.
    // One whose token line has come since it was filed is not for taking
    // by order; it moves to its line at the next reclassify.
    for (auto it = line.begin(); it != line.end();) {
        if (it->token_kind == TokenPeek::Kind::token) {
            ++it;
            continue;
        }
        if (probe_(it->fd) == PeerState::gone) {
            const int fd = it->fd;
            it = line.erase(it);
            untrack(fd);
            drop(fd, JoinKind::request, JoinDrop::peer_gone, false);
        } else {
            ++it;
        }
    }
    // A request connection that waited `late_request` alone before the next
    // one of its address came has been passed by: its own notification
    // connection would have followed by then, as every well-behaved
    // client's does. A notification connection arriving now belongs to a
    // later client, which must not be crossed with it. The passed one keeps
    // its place, for a late partner of its own, until its deadline.
    auto chosen = line.begin();
    while (chosen != line.end() && std::next(chosen) != line.end() &&
           std::next(chosen)->since - chosen->since >= limits_.late_request) {
        ++chosen;
    }
    while (chosen != line.end() && chosen->token_kind == TokenPeek::Kind::token) {
        ++chosen;
    }
    if (chosen == line.end()) {
        return std::nullopt;
    }
    const Waiting entry = *chosen;
    line.erase(chosen);
    untrack(entry.fd);
    return entry;
}

void JoinDesk::watch(std::vector<pollfd>& fds) const
{
    for (const auto& [address, queue] : queues_) {
        for (const std::deque<Waiting>* line : {&queue.requests, &queue.notifications, &queue.tokened_requests,
                                                &queue.tokened_notifications, &queue.undecided}) {
            for (const Waiting& w : *line) {
                // Once a peer has sent bytes, input would wake every poll:
                // then only its close is watched for. Errors and resets are
                // reported without being asked for.
                fds.push_back(pollfd{w.fd, static_cast<short>(w.sent ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
            }
        }
    }
}

void JoinDesk::watched(const std::vector<pollfd>& fds, size_t first, JoinClock::time_point now)
{
    std::vector<uint32_t> sent_from;
    for (size_t i = first; i < fds.size(); i++) {
        if (fds[i].revents == 0) {
            continue;
        }
        const auto where = address_of_.find(fds[i].fd);
        if (where == address_of_.end()) {
            continue;
        }
        const uint32_t address = where->second;
        WaitingLines& queue = queues_[address];
        for (auto [line, kind] :
             {std::pair{&queue.requests, JoinKind::request}, std::pair{&queue.notifications, JoinKind::notification},
              std::pair{&queue.tokened_requests, JoinKind::request},
              std::pair{&queue.tokened_notifications, JoinKind::notification},
              std::pair{&queue.undecided, JoinKind::notification}}) {
            const auto entry =
                std::find_if(line->begin(), line->end(), [fd = fds[i].fd](const Waiting& w) { return w.fd == fd; });
            if (entry == line->end()) {
                continue;
            }
            // POLLHUP or POLLERR on a connection: reset by its peer;
            // POLLRDHUP after bytes: closed behind them.
            const bool reset = (fds[i].revents & (POLLHUP | POLLERR)) != 0;
            const bool closed = entry->sent && (fds[i].revents & POLLRDHUP) != 0;
            const PeerState state = reset || closed ? PeerState::gone : probe_(entry->fd);
            if (state == PeerState::sent) {
                entry->sent = true;
                sent_from.push_back(address);
            } else if (state == PeerState::gone) {
                const int fd = entry->fd;
                line->erase(entry);
                untrack(fd);
                drop(fd, kind, JoinDrop::peer_gone, false);
            }
            break;
        }
        erase_if_empty(address);
    }
    // Bytes that came may be token lines.
    for (const uint32_t address : sent_from) {
        reclassify(address, now);
        match_tokens(address, now);
        try_decide(address, now);
    }
}

void JoinDesk::expire(JoinClock::time_point now)
{
    std::vector<uint32_t> emptied;
    std::vector<uint32_t> undecided;
    for (auto& [address, queue] : queues_) {
        for (auto [line, kind, why] :
             {std::tuple{&queue.requests, JoinKind::request, JoinDrop::request_expired},
              std::tuple{&queue.notifications, JoinKind::notification, JoinDrop::notification_expired},
              std::tuple{&queue.tokened_requests, JoinKind::request, JoinDrop::request_expired},
              std::tuple{&queue.tokened_notifications, JoinKind::notification, JoinDrop::notification_expired},
              std::tuple{&queue.undecided, JoinKind::notification, JoinDrop::notification_expired}}) {
            for (auto it = line->begin(); it != line->end();) {
                if (it->deadline > now) {
                    ++it;
                    continue;
                }
                const int fd = it->fd;
                it = line->erase(it);
                untrack(fd);
                drop(fd, kind, why, true);
            }
        }
        if (!queue.undecided.empty()) {
            undecided.push_back(address);
        }
        // A request connection that no notification connection of its own
        // followed takes the one that came before it.
        while (queue.tokened_requests.empty() && !queue.requests.empty() && !queue.notifications.empty() &&
               queue.requests.front().since + limits_.late_request <= now) {
            const std::optional<Waiting> notification = take_live(queue.notifications, JoinKind::notification);
            if (!notification) {
                break;
            }
            const std::optional<Waiting> request = take_live(queue.requests, JoinKind::request);
            if (!request) {
                // Nobody to take it after all: it goes on waiting, first in line.
                queue.notifications.push_front(*notification);
                address_of_[notification->fd] = address;
                waiting_++;
                break;
            }
            pair(*request, *notification, address, now);
        }
    }
    for (const uint32_t address : undecided) {
        try_decide(address, now);
    }
    for (auto& [address, queue] : queues_) {
        if (queue.size() == 0) {
            emptied.push_back(address);
        }
    }
    for (const uint32_t address : emptied) {
        queues_.erase(address);
    }
}

std::optional<JoinClock::time_point> JoinDesk::next_deadline() const
{
    std::optional<JoinClock::time_point> next;
    const auto consider = [&next](JoinClock::time_point t) {
        if (!next || t < *next) {
            next = t;
        }
    };
    for (const auto& [address, queue] : queues_) {
        // Deadlines grow with arrival in each line, so the first is the
        // earliest.
        for (const std::deque<Waiting>* line : {&queue.requests, &queue.notifications, &queue.tokened_requests,
                                                &queue.tokened_notifications, &queue.undecided}) {
            if (!line->empty()) {
                consider(line->front().deadline);
            }
        }
        if (!queue.undecided.empty()) {
            consider(queue.undecided.front().decide_by);
            // The end of a fresh request connection's gap, while it lasts.
            const JoinClock::time_point now = JoinClock::now();
            for (const Waiting& r : queue.requests) {
                const JoinClock::time_point gap_end = r.since + std::min(token_gap, limits_.pairing);
                if (!r.sent && gap_end > now) {
                    consider(gap_end);
                }
            }
        }
        if (!queue.requests.empty() && !queue.notifications.empty()) {
            consider(queue.requests.front().since + limits_.late_request);
        }
    }
    return next;
}

std::vector<JoinDesk::Pair> JoinDesk::take_pairs()
{
    return std::exchange(pairs_, {});
}

std::vector<JoinDesk::Drop> JoinDesk::take_drops()
{
    return std::exchange(drops_, {});
}

std::vector<int> JoinDesk::release_all()
{
    std::vector<int> fds;
    for (const auto& [address, queue] : queues_) {
        for (const std::deque<Waiting>* line : {&queue.requests, &queue.notifications, &queue.tokened_requests,
                                                &queue.tokened_notifications, &queue.undecided}) {
            for (const Waiting& w : *line) {
                fds.push_back(w.fd);
            }
        }
    }
    queues_.clear();
    address_of_.clear();
    waiting_ = 0;
    early_ = 0;
    return fds;
}

void JoinDesk::drop(int fd, JoinKind kind, JoinDrop why, bool report)
{
    drops_.push_back(Drop{fd, kind, why, report});
}

void JoinDesk::refuse(int fd, JoinKind kind, JoinDrop why, JoinClock::time_point now)
{
    drop(fd, kind, why, refusal_bursts_[static_cast<int>(why)].first(now));
}

void JoinDesk::untrack(int fd)
{
    if (address_of_.erase(fd) != 0) {
        waiting_--;
    }
}

void JoinDesk::erase_if_empty(uint32_t address)
{
    const auto it = queues_.find(address);
    if (it != queues_.end() && it->second.size() == 0) {
        queues_.erase(it);
    }
}

}  // namespace kestrelvaunty::detail

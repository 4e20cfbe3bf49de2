// The accept side's pairing rules, without a network or a clock: the desk is
// given made-up descriptors, a probe that says what each peer does, and the
// time.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <poll.h>
#include <sys/resource.h>

#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "kestrelvaunty/server/pairing.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;
using kv::PeerState;
using kv::detail::ClientCounts;
using kv::detail::JoinClock;
using kv::detail::JoinDesk;
using kv::detail::JoinDrop;
using kv::detail::JoinKind;
using kv::detail::JoinLimits;

namespace {

// What each made-up peer does; absent: waiting.
std::map<int, PeerState> peers;

PeerState fake_probe(int fd)
{
    const auto it = peers.find(fd);
    return it == peers.end() ? PeerState::waiting : it->second;
}

constexpr uint32_t A = 0x0100007f;  // 127.0.0.1
constexpr uint32_t B = 0x0200007f;  // 127.0.0.2
constexpr uint32_t C = 0x0300007f;

struct Taken {
    std::vector<JoinDesk::Pair> pairs;
    std::vector<JoinDesk::Drop> drops;
};

class DeskTest : public ::testing::Test {
protected:
    DeskTest() : desk(fake_probe, counts)
    {
        peers.clear();
        limits = JoinLimits{16, 1024, 64, 1000, 3000ms, 500ms, 1L << 20, 1024};
        desk.set_limits(limits);
    }

    Taken take() { return Taken{desk.take_pairs(), desk.take_drops()}; }

    static void expect_pairs(const Taken& t, const std::vector<std::pair<int, int>>& expected)
    {
        ASSERT_EQ(t.pairs.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(t.pairs[i].request_fd, expected[i].first) << i;
            EXPECT_EQ(t.pairs[i].notification_fd, expected[i].second) << i;
        }
    }

    static void expect_drops(const Taken& t, const std::vector<std::tuple<int, JoinDrop, bool>>& expected)
    {
        ASSERT_EQ(t.drops.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(t.drops[i].fd, std::get<0>(expected[i])) << i;
            EXPECT_EQ(t.drops[i].why, std::get<1>(expected[i])) << i;
            EXPECT_EQ(t.drops[i].report, std::get<2>(expected[i])) << i;
        }
    }

    ClientCounts counts;
    JoinDesk desk;
    JoinLimits limits{};
    const JoinClock::time_point t0 = JoinClock::now();
};

}  // namespace

TEST_F(DeskTest, NotificationTakesTheOldestLiveRequestOfItsOwnAddressOnly)
{
    desk.add_request(10, A, t0);
    desk.add_request(11, B, t0 + 1ms);
    desk.add_request(12, A, t0 + 2ms);
    desk.add_request(13, A, t0 + 3ms);
    desk.add_notification(20, B, t0 + 4ms, 0);
    desk.add_notification(21, A, t0 + 5ms, 0);
    expect_pairs(take(), {{11, 20}, {10, 21}});
    // 12 has closed meanwhile: it is passed over and dropped, quietly.
    peers[12] = PeerState::gone;
    desk.add_notification(22, A, t0 + 6ms, 0);
    Taken t = take();
    expect_pairs(t, {{13, 22}});
    expect_drops(t, {{12, JoinDrop::peer_gone, false}});
    EXPECT_EQ(desk.waiting(), 0u);
}

TEST_F(DeskTest, NotificationFromAnotherAddressNeverTakesAWaitingRequest)
{
    desk.add_request(10, A, t0);
    desk.add_notification(20, C, t0 + 1ms, 0);
    Taken t = take();
    EXPECT_TRUE(t.pairs.empty());
    EXPECT_TRUE(t.drops.empty());
    EXPECT_EQ(desk.waiting(), 2u);
    // Each goes at its own deadline, reported.
    desk.expire(t0 + 3000ms);
    expect_drops(take(), {{10, JoinDrop::request_expired, true}});
    desk.expire(t0 + 3001ms);
    expect_drops(take(), {{20, JoinDrop::notification_expired, true}});
    EXPECT_FALSE(desk.next_deadline().has_value());
}

TEST_F(DeskTest, NotificationWhosePeerHasGoneIsDroppedBeforeItTakesAnyone)
{
    desk.add_request(10, A, t0);
    peers[20] = PeerState::gone;
    desk.add_notification(20, A, t0 + 1ms, 0);
    Taken t = take();
    EXPECT_TRUE(t.pairs.empty());
    expect_drops(t, {{20, JoinDrop::peer_gone, false}});
    desk.add_notification(21, A, t0 + 2ms, 0);
    expect_pairs(take(), {{10, 21}});
}

TEST_F(DeskTest, PollResultsDropPeersThatLeaveAndStopWatchingOnesThatSpoke)
{
    desk.add_request(10, A, t0);
    desk.add_request(11, A, t0);
    desk.add_request(12, A, t0);
    std::vector<pollfd> fds;
    desk.watch(fds);
    ASSERT_EQ(fds.size(), 3u);
    for (pollfd& p : fds) {
        EXPECT_EQ(p.events, POLLIN | POLLRDHUP);
        p.revents = p.fd == 10 ? POLLIN | POLLRDHUP : p.fd == 11 ? POLLHUP | POLLERR : POLLIN;
    }
    peers[10] = PeerState::gone;  // an orderly close
    peers[12] = PeerState::sent;  // a request sent before the second connect
    desk.watched(fds, 0, t0 + 1ms);
    Taken t = take();
    expect_drops(t, {{10, JoinDrop::peer_gone, false}, {11, JoinDrop::peer_gone, false}});
    fds.clear();
    desk.watch(fds);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(fds[0].fd, 12);
    EXPECT_EQ(fds[0].events, POLLRDHUP);  // no longer told of input, still of its close
    desk.add_notification(20, A, t0 + 2ms, 0);
    expect_pairs(take(), {{12, 20}});
}

TEST_F(DeskTest, PeerThatSpokeAndThenClosedIsDroppedBeforeItTakesAnyone)
{
    desk.add_request(10, A, t0);
    std::vector<pollfd> fds;
    desk.watch(fds);
    fds[0].revents = POLLIN;
    peers[10] = PeerState::sent;
    desk.watched(fds, 0, t0 + 1ms);
    fds.clear();
    desk.watch(fds);
    ASSERT_EQ(fds.size(), 1u);
    // Its close behind the bytes, which the probe would still call sent.
    fds[0].revents = POLLRDHUP;
    desk.watched(fds, 0, t0 + 2ms);
    expect_drops(take(), {{10, JoinDrop::peer_gone, false}});
    desk.add_request(11, A, t0 + 3ms);
    desk.add_notification(20, A, t0 + 4ms, 0);
    expect_pairs(take(), {{11, 20}});
}

TEST_F(DeskTest, RequestThatWaitedAloneIsPassedByALaterClientOfItsAddress)
{
    // 10 never sends its notification connection; 11 comes when 10 has
    // waited alone for longer than late_request: 11's client must not be
    // crossed with 10. Requests closer together still pair first come,
    // first paired (two clients' connects interleaved).
    desk.add_request(10, A, t0);
    desk.add_request(11, A, t0 + 600ms);
    desk.add_request(12, A, t0 + 700ms);
    desk.add_notification(20, A, t0 + 701ms, 0);
    desk.add_notification(21, A, t0 + 702ms, 0);
    expect_pairs(take(), {{11, 20}, {12, 21}});
    // 10 keeps its place for a late partner of its own, then expires.
    desk.add_notification(22, A, t0 + 1000ms, 0);
    expect_pairs(take(), {{10, 22}});
    desk.add_request(13, A, t0 + 1100ms);
    desk.add_request(14, A, t0 + 2000ms);
    desk.expire(t0 + 4100ms);
    expect_drops(take(), {{13, JoinDrop::request_expired, true}});
    desk.add_notification(23, A, t0 + 4200ms, 0);
    expect_pairs(take(), {{14, 23}});
}

TEST_F(DeskTest, RequestAfterAStrayNotificationPrefersItsOwn)
{
    desk.add_notification(20, A, t0, 0);  // a stray, held open
    desk.add_request(10, A, t0 + 100ms);
    EXPECT_EQ(desk.next_deadline(), t0 + 600ms);
    desk.expire(t0 + 599ms);
    EXPECT_TRUE(take().pairs.empty());
    desk.add_notification(21, A, t0 + 100ms + 1ms, 0);  // its own
    expect_pairs(take(), {{10, 21}});
    // The stray goes at its deadline.
    desk.expire(t0 + 3000ms);
    expect_drops(take(), {{20, JoinDrop::notification_expired, true}});
}

TEST_F(DeskTest, NotificationWhoseRequestIsStillQueuedGetsItAsSoonAsItIsTaken)
{
    // Two request connections were still queued when 20 was accepted.
    desk.add_notification(20, A, t0, 2);
    desk.add_request(10, B, t0 + 1ms);
    desk.add_request(11, A, t0 + 2ms);
    expect_pairs(take(), {{11, 20}});
    // Only the queued ones: a request connection that came later waits for
    // a notification connection of its own.
    desk.add_notification(21, A, t0 + 3ms, 1);
    desk.add_request(12, B, t0 + 4ms);
    desk.add_request(13, A, t0 + 5ms);
    EXPECT_TRUE(take().pairs.empty());
    desk.add_notification(22, A, t0 + 6ms, 0);
    expect_pairs(take(), {{13, 22}});
    desk.add_notification(23, B, t0 + 7ms, 0);
    expect_pairs(take(), {{10, 23}});
    EXPECT_EQ(desk.waiting(), 2u);  // 12 and the stray 21
}

TEST_F(DeskTest, LateRequestTakesTheNotificationThatCameBeforeIt)
{
    desk.add_notification(20, A, t0, 0);
    desk.add_notification(21, A, t0 + 1ms, 0);
    desk.add_request(10, A, t0 + 1000ms);
    desk.expire(t0 + 1499ms);
    EXPECT_TRUE(take().pairs.empty());
    peers[20] = PeerState::gone;
    desk.expire(t0 + 1500ms);
    Taken t = take();
    expect_pairs(t, {{10, 21}});
    expect_drops(t, {{20, JoinDrop::peer_gone, false}});
    EXPECT_EQ(desk.waiting(), 0u);
}

TEST_F(DeskTest, PendingCapPerAddressRefusesAndReportsOncePerBurst)
{
    for (int i = 0; i < 16; i++) {
        desk.add_request(100 + i, A, t0);
        desk.add_notification(200 + i, B, t0, 0);
    }
    EXPECT_TRUE(take().drops.empty());
    desk.add_request(116, A, t0);
    desk.add_request(117, A, t0 + 900ms);
    desk.add_notification(216, B, t0 + 950ms, 0);  // the same cap, the same burst
    desk.add_request(118, A, t0 + 1900ms);         // less than a second after the last
    desk.add_request(119, A, t0 + 2950ms);         // more than a second after
    desk.add_request(300, C, t0 + 2950ms);         // another address still waits
    expect_drops(take(), {{116, JoinDrop::pending_per_address, true},
                          {117, JoinDrop::pending_per_address, false},
                          {216, JoinDrop::pending_per_address, false},
                          {118, JoinDrop::pending_per_address, false},
                          {119, JoinDrop::pending_per_address, true}});
    EXPECT_EQ(desk.waiting(), 33u);
}

TEST_F(DeskTest, FullDeskMakesRoomForAnAddressThatHoldsLess)
{
    limits.pending_total = 5;
    desk.set_limits(limits);
    desk.add_request(10, A, t0);
    desk.add_request(11, A, t0 + 1ms);
    desk.add_notification(12, A, t0 + 2ms, 0);
    expect_pairs(take(), {{10, 12}});
    desk.add_request(13, A, t0 + 3ms);
    desk.add_request(14, A, t0 + 4ms);
    desk.add_request(20, B, t0 + 5ms);
    desk.add_request(21, B, t0 + 6ms);
    EXPECT_EQ(desk.waiting(), 5u);
    // Full. C holds nothing: A's oldest (11) makes room.
    desk.add_request(30, C, t0 + 7ms);
    expect_drops(take(), {{11, JoinDrop::pending_total, true}});
    // A itself is the busiest: its newcomer is refused.
    desk.add_request(15, A, t0 + 8ms);
    expect_drops(take(), {{15, JoinDrop::pending_total, false}});
    EXPECT_EQ(desk.waiting(), 5u);
}

TEST_F(DeskTest, ClientCapsRefuseAtOnceBeforeAnythingWaits)
{
    limits.clients_per_address = 2;
    limits.clients_total = 3;
    desk.set_limits(limits);
    counts.joined(0, A);
    counts.joined(1, A);
    desk.add_request(10, A, t0);
    desk.add_notification(11, A, t0, 0);
    expect_drops(take(), {{10, JoinDrop::clients_per_address, true}, {11, JoinDrop::clients_per_address, false}});
    desk.add_request(20, B, t0);
    desk.add_notification(21, B, t0, 0);
    expect_pairs(take(), {{20, 21}});
    counts.joined(2, B);
    desk.add_request(30, C, t0);
    expect_drops(take(), {{30, JoinDrop::clients_total, true}});
    counts.left(0);
    desk.add_request(31, C, t0 + 1ms);
    EXPECT_TRUE(take().drops.empty());
    EXPECT_EQ(counts.of(A), 1);
    EXPECT_EQ(counts.total(), 2);
}

TEST_F(DeskTest, ClientsCountTheDescriptorsTheyHold)
{
    // Room for 10 descriptors of clients: a browser player's 6 and a TCP
    // pair's 2 leave room for one more pair, and no more.
    limits.client_descriptors = 10;
    desk.set_limits(limits);
    counts.joined(0, A, 6);
    counts.joined(1, B);
    EXPECT_EQ(counts.descriptors(), 8);
    desk.add_request(10, C, t0);
    desk.add_notification(11, C, t0, 0);
    // The pair not yet taken by the caller counts already.
    desk.add_request(20, C, t0);
    const Taken first = take();
    expect_pairs(first, {{10, 11}});
    expect_drops(first, {{20, JoinDrop::clients_total, true}});
    counts.joined(2, C);
    counts.left(0);
    counts.left(1);
    EXPECT_EQ(counts.descriptors(), 2);
    desk.add_request(21, C, t0 + 1ms);
    EXPECT_TRUE(take().drops.empty());
    // The web endpoint's check, against the process's counts (none here).
    limits.client_descriptors = 5;
    EXPECT_EQ(kv::detail::client_cap_of(limits, C, 6), JoinDrop::clients_total);
    EXPECT_EQ(kv::detail::client_cap_of(limits, C, 2), std::nullopt);
}

TEST_F(DeskTest, ReleaseAllHandsBackEveryWaitingConnection)
{
    desk.add_request(10, A, t0);
    desk.add_notification(20, B, t0, 0);
    std::vector<int> fds = desk.release_all();
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<int>{10, 20}));
    EXPECT_EQ(desk.waiting(), 0u);
    EXPECT_FALSE(desk.next_deadline().has_value());
}

// --- Pairing tokens --------------------------------------------------------------

// The token line each made-up connection has sent so far; absent: nothing.
std::map<int, std::string> lines;

kv::TokenPeek fake_tokens(int fd)
{
    const auto it = lines.find(fd);
    return it == lines.end() ? kv::TokenPeek{} : kv::token_of(it->second.data(), it->second.size());
}

std::string token_line(char digit)
{
    return "PAIR " + std::string(32, digit) + "\n";
}

// The desk as the server builds it, reading tokens.
class TokenDeskTest : public DeskTest {
protected:
    TokenDeskTest() : tokened(fake_probe, counts, fake_tokens)
    {
        lines.clear();
        tokened.set_limits(limits);
    }

    Taken take_tokened() { return Taken{tokened.take_pairs(), tokened.take_drops()}; }

    // What a poll would say of `fd` having received bytes.
    void bytes_came(int fd, const std::string& line, JoinClock::time_point now)
    {
        lines[fd] = line;
        peers[fd] = PeerState::sent;
        std::vector<pollfd> fds;
        tokened.watch(fds);
        for (pollfd& p : fds) {
            p.revents = p.fd == fd ? POLLIN : 0;
        }
        tokened.watched(fds, 0, now);
    }

    JoinDesk tokened;
};

TEST(PairToken, TheLineIsReadByteByByteAndExactly)
{
    struct Case {
        std::string bytes;
        kv::TokenPeek::Kind kind;
        size_t length;
    };
    const std::string digits = "0123456789abcdefABCDEF0123456789";
    const Case cases[] = {
        {"", kv::TokenPeek::Kind::unknown, 0},
        {"PA", kv::TokenPeek::Kind::unknown, 0},
        {"PAIR " + digits, kv::TokenPeek::Kind::unknown, 0},
        {"PAIR " + digits + "\n", kv::TokenPeek::Kind::token, 38},
        {"PAIR " + digits + "\nGET id", kv::TokenPeek::Kind::token, 38},
        {"PAIR " + digits + "   \n", kv::TokenPeek::Kind::token, 41},
        {"GET id", kv::TokenPeek::Kind::none, 0},
        {"POST x\n{}", kv::TokenPeek::Kind::none, 0},
        {"PAIR " + digits.substr(1) + "\n", kv::TokenPeek::Kind::none, 0},  // 31 digits
        {"PAIR " + digits + "0\n", kv::TokenPeek::Kind::none, 0},           // 33
        {"PAIR " + digits.substr(0, 31) + "g\n", kv::TokenPeek::Kind::none, 0},
        {"PAIR " + digits + "\r\n", kv::TokenPeek::Kind::none, 0},
        {"pair " + digits + "\n", kv::TokenPeek::Kind::none, 0},
        {"PAIR " + digits + std::string(2048, ' ') + "\n", kv::TokenPeek::Kind::none, 0},  // past one read
    };
    for (const Case& c : cases) {
        const kv::TokenPeek peek = kv::token_of(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(peek.kind, c.kind) << c.bytes.substr(0, 60);
        EXPECT_EQ(peek.length, c.length) << c.bytes.substr(0, 60);
        if (c.kind == kv::TokenPeek::Kind::token) {
            EXPECT_EQ(peek.token, digits);
        }
    }
}

TEST_F(TokenDeskTest, TokenlessClientsPairAsSoonAsTheirFirstRequestComes)
{
    // A request connection that has sent nothing may be a client's whose
    // token line is on its way: its first request decides.
    tokened.add_request(10, A, t0);
    tokened.add_notification(11, A, t0 + 1ms, 0);
    EXPECT_TRUE(take_tokened().pairs.empty());
    bytes_came(10, "GET id", t0 + 2ms);
    expect_pairs(take_tokened(), {{10, 11}});
    // One that sent before its notification connection came: at once.
    lines[20] = "GET id";
    tokened.add_request(20, A, t0 + 3ms);
    tokened.add_notification(21, A, t0 + 4ms, 0);
    expect_pairs(take_tokened(), {{20, 21}});
    // One that sends nothing (a listener): once the token gap has passed.
    tokened.add_request(30, A, t0 + 10ms);
    tokened.add_notification(31, A, t0 + 11ms, 0);
    tokened.expire(t0 + 59ms);
    EXPECT_TRUE(take_tokened().pairs.empty());
    ASSERT_TRUE(tokened.next_deadline().has_value());
    tokened.expire(t0 + 61ms);
    expect_pairs(take_tokened(), {{30, 31}});
    // Its request connection still in the backlog: paired as soon as it is taken.
    tokened.add_notification(41, A, t0 + 62ms, 1);
    EXPECT_TRUE(take_tokened().pairs.empty());
    lines[40] = "GET id";
    tokened.add_request(40, A, t0 + 63ms);
    expect_pairs(take_tokened(), {{40, 41}});
    EXPECT_EQ(tokened.waiting(), 0u);
}

TEST_F(TokenDeskTest, ANotificationNeverOvertakesAnUndecidedOneOfItsAddress)
{
    lines[10] = "GET id";
    tokened.add_request(10, A, t0);
    // Undecided: a request connection (of another address) is still in the
    // backlog, and may be older than its own.
    tokened.add_notification(11, A, t0 + 1ms, 1);
    // A later client's notification connection must not take 10 meanwhile.
    tokened.add_notification(21, A, t0 + 2ms, 0);
    EXPECT_TRUE(take_tokened().pairs.empty());
    lines[30] = "GET id";
    tokened.add_request(30, B, t0 + 3ms);
    expect_pairs(take_tokened(), {{10, 11}});
    // Its own request connection, come late, takes it as any late one does.
    lines[20] = "GET id";
    tokened.add_request(20, A, t0 + 4ms);
    tokened.expire(t0 + 504ms);
    expect_pairs(take_tokened(), {{20, 21}});
}

TEST_F(TokenDeskTest, AStrayNotificationBetweenAVictimsConnectsTakesNothing)
{
    lines[10] = token_line('a');
    tokened.add_request(10, A, t0);
    // The stray: nothing sent, from the victim's address.
    tokened.add_notification(30, A, t0 + 1ms, 0);
    EXPECT_TRUE(take_tokened().pairs.empty());
    // The victim's own, its line not there yet when accepted.
    tokened.add_notification(11, A, t0 + 2ms, 0);
    EXPECT_TRUE(take_tokened().pairs.empty());
    bytes_came(11, token_line('a'), t0 + 3ms);
    Taken t = take_tokened();
    expect_pairs(t, {{10, 11}});
    EXPECT_EQ(t.pairs[0].request_token_length, 38u);
    EXPECT_EQ(t.pairs[0].notification_token_length, 38u);
    // The stray, tokenless once it has waited, has nobody to take.
    tokened.expire(t0 + 600ms);
    EXPECT_TRUE(take_tokened().pairs.empty());
    tokened.expire(t0 + 3001ms);
    expect_drops(take_tokened(), {{30, JoinDrop::notification_expired, true}});
}

TEST_F(TokenDeskTest, AStrayWithAnotherTokenOrARequestOfItsOwnTakesNoVictim)
{
    lines[10] = token_line('a');
    tokened.add_request(10, A, t0);
    lines[30] = token_line('b');
    tokened.add_notification(30, A, t0 + 1ms, 0);
    // A stray request connection, tokenless, and the victim's notification
    // accepted before its request connection (still in the backlog).
    tokened.add_request(31, A, t0 + 2ms);
    lines[21] = token_line('c');
    tokened.add_notification(21, A, t0 + 3ms, 1);
    EXPECT_TRUE(take_tokened().pairs.empty());
    lines[20] = token_line('c');
    tokened.add_request(20, A, t0 + 4ms);
    lines[11] = token_line('a');
    tokened.add_notification(11, A, t0 + 5ms, 0);
    expect_pairs(take_tokened(), {{20, 21}, {10, 11}});
}

TEST_F(TokenDeskTest, AnUndecidedNotificationWithoutALinePairsByOrderAfterTheWait)
{
    lines[10] = token_line('a');
    tokened.add_request(10, A, t0);
    tokened.add_request(20, A, t0 + 1ms);  // tokenless, of the same address
    tokened.add_notification(21, A, t0 + 2ms, 0);
    EXPECT_TRUE(take_tokened().pairs.empty());
    tokened.expire(t0 + 400ms);
    EXPECT_TRUE(take_tokened().pairs.empty());
    tokened.expire(t0 + 503ms);
    expect_pairs(take_tokened(), {{20, 21}});
    // Bytes that are no token line say it is nobody's with a token; it
    // pairs once the request connection has shown its own.
    tokened.add_request(30, A, t0 + 504ms);
    tokened.add_notification(31, A, t0 + 505ms, 0);
    bytes_came(31, "hello", t0 + 506ms);
    EXPECT_TRUE(take_tokened().pairs.empty());
    bytes_came(30, "GET whoami", t0 + 507ms);
    expect_pairs(take_tokened(), {{30, 31}});
}

TEST(JoinLimits, DefaultsAndTheDescriptorShare)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const JoinLimits d = kv::detail::resolve_join_limits(0, 0, 0, 0, 3000);
    // 1024 less a reserve of 128: 896 descriptors, a quarter of them for
    // waiting connections, an eighth for the web port's, five eighths held
    // by clients (two each for TCP pairs).
    EXPECT_EQ(d.pending_per_address, kv::default_pending_per_address);
    EXPECT_EQ(d.pending_total, 224);
    EXPECT_EQ(d.web_waiting, 112);
    EXPECT_EQ(d.client_descriptors, 560);
    EXPECT_EQ(d.clients_per_address, kv::default_clients_per_address);
    EXPECT_EQ(d.clients_total, 280);
    EXPECT_EQ(d.pending_total + d.web_waiting + d.client_descriptors, 896);
    EXPECT_EQ(d.pairing, 3000ms);
    EXPECT_EQ(d.late_request, 500ms);
    const JoinLimits set = kv::detail::resolve_join_limits(3, 5, 7, 9, 200);
    EXPECT_EQ(set.pending_per_address, 3);
    EXPECT_EQ(set.pending_total, 5);
    EXPECT_EQ(set.clients_per_address, 7);
    EXPECT_EQ(set.clients_total, 9);
    EXPECT_EQ(set.late_request, 200ms);  // never past the pairing limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_cur >= 20000) {
        EXPECT_EQ(kv::detail::resolve_join_limits(0, 0, 0, 0, 3000).pending_total, kv::default_pending_total);
    }
}

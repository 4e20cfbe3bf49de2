// The output side of a connection (net/outbound) on its own, over socket
// pairs: what a post gives, queued bytes arriving whole and in order, the
// limits and the budget, the writer thread's life, lingering and paired
// connections, and shutdowns racing posts.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/net/outbound.hpp"
#include "support/capture.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;
using kvtest::Fd;

namespace {

// Both ends of a stream socket pair; ours sends through an Outbound, and
// its buffer holds little so that a peer that does not read is behind
// after a few kilobytes.
struct Pair {
    Fd ours;
    Fd peer;
    kv::Outbound* out = nullptr;

    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = Fd(fds[0]);
            peer = Fd(fds[1]);
            const int small = 4096;
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            out = kv::outbound_open(fds[0]);
        }
    }
    ~Pair()
    {
        if (out != nullptr) {
            kv::outbound_close(out);
        }
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    int post(const std::string& bytes) { return kv::outbound_post(out, bytes.data(), bytes.size()); }
};

// Message `i` of a stream: its number and letters that shift with it, so
// that a piece out of place never matches.
std::string message(int i, size_t length)
{
    std::string text = std::to_string(i) + ":";
    for (size_t k = 0; text.size() + 1 < length; k++) {
        text.push_back(static_cast<char>('a' + (static_cast<size_t>(i) + k) % 26));
    }
    return text + "\n";
}

class OutboundTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kv::outbound_set_limits(kv::OUTBOUND_DEFAULT_SOFT_LIMIT, kv::OUTBOUND_DEFAULT_SOFT_MS,
                                kv::OUTBOUND_DEFAULT_LIMIT);
        kv::outbound_set_budget(0);
        kv::outbound_stop_writer();
    }
};

}  // namespace

// --- What a post gives ---------------------------------------------------------------

TEST_F(OutboundTest, APostIsWrittenQueuedOrCutAndNothingIsTakenAfterACut)
{
    kv::outbound_set_limit(64 * 1024);
    Pair p;
    ASSERT_NE(p.out, nullptr);
    EXPECT_EQ(p.post("small\n"), kv::OUTBOUND_WRITTEN);
    EXPECT_EQ(kv::outbound_pending(p.out), 0u);
    // More than the socket takes: the rest waits.
    EXPECT_EQ(p.post(std::string(32 * 1024, 'q')), kv::OUTBOUND_QUEUED);
    EXPECT_GT(kv::outbound_pending(p.out), 0u);
    EXPECT_GT(kv::outbound_held_total(), 0u);
    // Past the hard limit: the connection is cut, its queue dropped.
    EXPECT_EQ(p.post(std::string(64 * 1024, 'c')), kv::OUTBOUND_CUT);
    EXPECT_EQ(kv::outbound_pending(p.out), 0u);
    EXPECT_EQ(kv::outbound_held_total(), 0u);
    EXPECT_EQ(p.post("late\n"), kv::OUTBOUND_FAILED);
    // The peer reads what was written, then the end.
    EXPECT_TRUE(kvtest::wait_closed(p.peer.get()));
}

TEST_F(OutboundTest, APeerThatHasGoneMakesTheSendFailWithOneReport)
{
    Pair p;
    p.peer.reset();
    kvtest::FdCapture errors(2);
    EXPECT_EQ(p.post("to nobody\n"), kv::OUTBOUND_FAILED);
    EXPECT_EQ(p.post("again\n"), kv::OUTBOUND_FAILED);
    EXPECT_EQ(kvtest::occurrences(errors.finish(), "Impossible d'envoyer les données : Broken pipe\n"), 1);
}

TEST_F(OutboundTest, QueuedMessagesFromManyThreadsArriveWholeAndInOrderOfEachSender)
{
    Pair p;
    constexpr int senders = 4;
    constexpr int each = 200;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; s++) {
        threads.emplace_back([&p, s] {
            for (int i = 0; i < each; i++) {
                p.post(message(s * each + i, 300 + static_cast<size_t>(s) * 500));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    size_t total = 0;
    for (int s = 0; s < senders; s++) {
        for (int i = 0; i < each; i++) {
            total += message(s * each + i, 300 + static_cast<size_t>(s) * 500).size();
        }
    }
    const std::string got = kvtest::read_exactly(p.peer.get(), total, 10000ms);
    ASSERT_EQ(got.size(), total);
    std::vector<int> next(senders, 0);
    for (size_t at = 0; at < got.size();) {
        const size_t end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const int n = std::stoi(got.substr(at, got.find(':', at) - at));
        const int s = n / each;
        ASSERT_EQ(n, s * each + next[static_cast<size_t>(s)]) << "at byte " << at;
        ASSERT_EQ(got.substr(at, end + 1 - at), message(n, 300 + static_cast<size_t>(s) * 500));
        next[static_cast<size_t>(s)]++;
        at = end + 1;
    }
    EXPECT_TRUE(kvtest::eventually([] { return kv::outbound_held_total() == 0; }));
}

// --- The writer thread -----------------------------------------------------------------

TEST_F(OutboundTest, TheWriterStartsForAQueueEndsWhenIdleAndStartsAgain)
{
    kv::outbound_stop_writer();
    for (int round = 0; round < 2; round++) {
        Pair p;
        EXPECT_EQ(kvtest::threads_named("kv-writer"), 0) << "round " << round;
        ASSERT_EQ(p.post(std::string(32 * 1024, 'w')), kv::OUTBOUND_QUEUED);
        EXPECT_EQ(kvtest::threads_named("kv-writer"), 1) << "round " << round;
        EXPECT_EQ(kvtest::read_exactly(p.peer.get(), 32 * 1024), std::string(32 * 1024, 'w'));
        // Nothing queued any more: the writer ends by itself.
        EXPECT_TRUE(kvtest::eventually([] { return kvtest::threads_named("kv-writer") == 0; }, 5000ms))
            << "round " << round;
    }
}

// --- Limits and budget ----------------------------------------------------------------

TEST_F(OutboundTest, AQueueAboveItsSoftLimitIsCutOnlyOnceItHasStayedThere)
{
    kv::outbound_set_limits(16 * 1024, 200, 0);
    Pair kept;
    Pair stays;
    ASSERT_EQ(kept.post(std::string(48 * 1024, 'k')), kv::OUTBOUND_QUEUED);
    ASSERT_EQ(stays.post(std::string(48 * 1024, 's')), kv::OUTBOUND_QUEUED);
    kvtest::FdCapture errors(2);
    // One reads at once and comes back under the limit; the other never does.
    EXPECT_EQ(kvtest::read_exactly(kept.peer.get(), 48 * 1024), std::string(48 * 1024, 'k'));
    // An empty post tells an open connection from a cut one, and writes nothing.
    EXPECT_TRUE(kvtest::eventually([&] { return kv::outbound_post(stays.out, "", 0) == kv::OUTBOUND_FAILED; }, 5000ms));
    EXPECT_EQ(kv::outbound_pending(stays.out), 0u);
    EXPECT_EQ(kept.post("still here\n"), kv::OUTBOUND_WRITTEN);
    EXPECT_EQ(kvtest::occurrences(errors.finish(),
                                  "Envois en attente au-delà de la limite douce trop longtemps, client déconnecté\n"),
              1);
}

TEST_F(OutboundTest, PastTheBudgetTheLargestQueueIsCutFirst)
{
    Pair small;
    Pair large;
    ASSERT_EQ(small.post(std::string(20 * 1024, 's')), kv::OUTBOUND_QUEUED);
    ASSERT_EQ(large.post(std::string(60 * 1024, 'l')), kv::OUTBOUND_QUEUED);
    const size_t held = kv::outbound_held_total();
    kvtest::FdCapture errors(2);
    kv::outbound_set_budget(held - 1);
    ASSERT_EQ(small.post("x\n"), kv::OUTBOUND_QUEUED);  // a post makes the budget look
    EXPECT_TRUE(kvtest::wait_closed(large.peer.get()));
    EXPECT_EQ(large.post("y\n"), kv::OUTBOUND_FAILED);
    EXPECT_EQ(small.post("z\n"), kv::OUTBOUND_QUEUED);
    EXPECT_LE(kv::outbound_held_total(), held - 1);
    EXPECT_EQ(kvtest::occurrences(errors.finish(),
                                  "Envois en attente au-delà du budget mémoire, client le plus chargé déconnecté\n"),
              1);
}

// --- Ends: pairs, lingering, refusals, shutdowns ---------------------------------------------

TEST_F(OutboundTest, CuttingOneOfAPairShutsTheOtherDownAndDropsItsQueue)
{
    kv::outbound_set_limit(64 * 1024);
    Pair a;
    Pair b;
    kv::outbound_pair(a.out, b.out);
    ASSERT_EQ(b.post(std::string(32 * 1024, 'b')), kv::OUTBOUND_QUEUED);
    EXPECT_EQ(a.post(std::string(128 * 1024, 'a')), kv::OUTBOUND_CUT);
    EXPECT_EQ(kv::outbound_pending(b.out), 0u);
    EXPECT_EQ(b.post("after\n"), kv::OUTBOUND_FAILED);
    EXPECT_TRUE(kvtest::wait_closed(b.peer.get()));
}

TEST_F(OutboundTest, AConnectionThatStopsTakingPostsStillWritesWhatItHeldThenEnds)
{
    Pair p;
    const std::string held(32 * 1024, 'h');
    ASSERT_EQ(p.post(held), kv::OUTBOUND_QUEUED);
    kv::outbound_stop_posts(p.out);
    EXPECT_EQ(p.post("refused\n"), kv::OUTBOUND_FAILED);
    EXPECT_EQ(kvtest::read_exactly(p.peer.get(), held.size()), held);
    EXPECT_TRUE(kvtest::wait_closed(p.peer.get()));
}

TEST_F(OutboundTest, AClosedConnectionLingersUntilItsQueueIsWrittenAndClosesItsDescriptor)
{
    kv::outbound_set_linger(2000);
    Pair p;
    const std::string last(32 * 1024, 'z');
    ASSERT_EQ(p.post(last), kv::OUTBOUND_QUEUED);
    ASSERT_TRUE(kv::outbound_close_lingering(p.out));
    p.out = nullptr;
    const int fd = p.ours.release();  // the Outbound's to close now
    EXPECT_EQ(kvtest::read_exactly(p.peer.get(), last.size()), last);
    EXPECT_TRUE(kvtest::wait_closed(p.peer.get()));
    EXPECT_TRUE(kvtest::eventually([fd] { return !kvtest::is_open(fd); }));
    kv::outbound_set_linger(5000);
}

TEST_F(OutboundTest, ALingeringConnectionIsClosedAtItsDeadlineAndAnEmptyOneAtOnce)
{
    kv::outbound_set_linger(300);
    {
        Pair idle;
        EXPECT_FALSE(kv::outbound_close_lingering(idle.out));  // nothing queued: the caller closes
        idle.out = nullptr;
    }
    Pair p;
    ASSERT_EQ(p.post(std::string(64 * 1024, 'd')), kv::OUTBOUND_QUEUED);
    ASSERT_TRUE(kv::outbound_close_lingering(p.out));
    p.out = nullptr;
    const int fd = p.ours.release();
    // The peer reads nothing: the queue is dropped at the deadline.
    EXPECT_TRUE(kvtest::eventually([fd] { return !kvtest::is_open(fd); }, 5000ms));
    EXPECT_EQ(kv::outbound_held_total(), 0u);
    kv::outbound_set_linger(5000);
}

TEST_F(OutboundTest, ShutdownsRacingPostsEndTheConnectionWithoutATornMessage)
{
    Pair p;
    std::atomic<bool> go{false};
    std::atomic<int> after_failure{0};
    std::thread poster([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        bool failed = false;
        for (int i = 0; i < 2000; i++) {
            const int r = p.post(message(i, 1000));
            if (failed && r != kv::OUTBOUND_FAILED) {
                after_failure++;
            }
            failed = failed || r == kv::OUTBOUND_FAILED;
        }
    });
    kvtest::FdCapture errors(2);
    go = true;
    // The peer reads a while, then the connection is shut down under the poster.
    const std::string start = kvtest::read_exactly(p.peer.get(), 100 * 1000);
    kv::outbound_shutdown(p.out);
    poster.join();
    std::string got = start;
    for (std::optional<std::string> more; (more = kvtest::read_once(p.peer.get(), 500ms)) && !more->empty();) {
        got += *more;
    }
    errors.finish();
    EXPECT_EQ(after_failure.load(), 0);
    // Whole messages in order, and possibly the head of one cut by the shutdown.
    size_t at = 0;
    for (int i = 0; at < got.size(); i++) {
        const std::string expected = message(i, 1000);
        if (got.size() - at < expected.size()) {
            EXPECT_EQ(got.substr(at), expected.substr(0, got.size() - at));
            break;
        }
        ASSERT_EQ(got.substr(at, expected.size()), expected) << "message " << i;
        at += expected.size();
    }
}

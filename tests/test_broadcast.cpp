// Notifications to many clients over real loopback sockets, when some of
// them read slowly, never read or reset: notify_all keeps going and never
// waits, every reader gets every message whole and in order, a client whose
// queue passes its limit is cut off, and concurrent senders never splice
// their messages (notifications and responses alike).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/player.hpp"
#include "support/process.hpp"
#include "support/reply.hpp"
#include "support/text.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;
using kvtest::Fd;
using kvtest::Player;
using kvtest::occurrences;
using kvtest::open_descriptors;
using kvtest::threads_named;
using kvtest::threads_running;

namespace {

using Clock = std::chrono::steady_clock;

const char cut_report[] = "Notifications en attente au-delà de la limite, client déconnecté";

// --- Messages that can be checked byte for byte ---------------------------------

// The padding of message `seq` from sender `sender`: letters that change with
// both and along the text, so that a piece of another message, or the same
// message shifted, never matches.
std::string pad(int sender, int seq, size_t length)
{
    std::string text(length, 'a');
    for (size_t i = 0; i < length; i++) {
        text[i] = static_cast<char>('a' + (static_cast<size_t>(sender) * 7 + static_cast<size_t>(seq) * 3 + i) % 26);
    }
    return text;
}

kv::JsonEncoder encoder_for(int sender, int seq, size_t length)
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_integer(&e, "from", sender);
    kv::add_integer(&e, "seq", seq);
    kv::add_string(&e, "pad", pad(sender, seq, length).c_str());
    return e;
}

std::string object_for(int sender, int seq, size_t length)
{
    return "{\"from\": " + std::to_string(sender) + ", \"seq\": " + std::to_string(seq) + ", \"pad\": \"" +
           pad(sender, seq, length) + "\"}\n";
}

// What notify_client and notify_all write for that message.
std::string notification_for(int sender, int seq, size_t length)
{
    return "POST r" + std::to_string(sender) + "\n" + object_for(sender, seq, length);
}

int notify_all_of(int sender, int seq, size_t length)
{
    kv::JsonEncoder e = encoder_for(sender, seq, length);
    const int result = kv::notify_all("POST", ("r" + std::to_string(sender)).c_str(), &e);
    kv::clean_json_encoder(&e);
    return result;
}

int notify_one(kv::Client* client, int sender, int seq, size_t length)
{
    kv::JsonEncoder e = encoder_for(sender, seq, length);
    const int result = kv::notify_client(client, "POST", ("r" + std::to_string(sender)).c_str(), &e);
    kv::clean_json_encoder(&e);
    return result;
}

// Checks a stream of messages from several senders, each sending its own in
// order: every message must be the next one expected of its sender, whole,
// and every sender's `count[sender]` messages must be there. `header` says
// whether each object comes after a notification's "POST r<sender>" line.
// Empty when all is well, else what went wrong first.
std::string check_stream(const std::string& bytes, const std::map<int, int>& count, const std::map<int, size_t>& length,
                         bool header)
{
    std::map<int, int> next;
    size_t at = 0;
    int messages = 0;
    static const std::regex sender_of("\\{\"from\": ([0-9]+), ");
    while (at < bytes.size()) {
        const size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            return "a message cut short at byte " + std::to_string(at);
        }
        std::string line = bytes.substr(at, end + 1 - at);
        std::smatch m;
        int sender = -1;
        size_t body_at = at;
        if (header) {
            if (line.rfind("POST r", 0) != 0) {
                return "no notification header at byte " + std::to_string(at) + ": " + line.substr(0, 80);
            }
            sender = std::stoi(line.substr(6));
            body_at = end + 1;
        } else {
            const std::string start = line.substr(0, 32);
            if (!std::regex_search(start, m, sender_of) || m.position(0) != 0) {
                return "no sender at byte " + std::to_string(at) + ": " + line.substr(0, 80);
            }
            sender = std::stoi(m[1]);
        }
        if (count.count(sender) == 0) {
            return "a message from unknown sender " + std::to_string(sender) + " at byte " + std::to_string(at);
        }
        const int seq = next[sender]++;
        const std::string expected = (header ? "POST r" + std::to_string(sender) + "\n" : std::string()) +
                                     object_for(sender, seq, length.at(sender));
        if (bytes.compare(at, expected.size(), expected) != 0) {
            return "message " + std::to_string(seq) + " of sender " + std::to_string(sender) + " at byte " +
                   std::to_string(at) + " is not whole: " + bytes.substr(body_at, 80);
        }
        at += expected.size();
        messages++;
    }
    for (const auto& [sender, n] : count) {
        if (next[sender] != n) {
            return "sender " + std::to_string(sender) + ": " + std::to_string(next[sender]) + " messages of " +
                   std::to_string(n);
        }
    }
    return "";
}

// --- Clients ------------------------------------------------------------------------

// Buffers of a reader that absorb a whole burst even while its thread waits
// for the processor, and of a client made to fall behind at once.
constexpr int roomy = 1 << 20;
constexpr int tiny = 4096;

// kvtest::join with the receive buffers of both connections set first (0:
// the system's), so that the window each offers follows it.
Player join(int port, int notification_buffer = roomy, int request_buffer = 0)
{
    Player p;
    p.request = kvtest::connect_tcp(port, request_buffer);
    p.notification = kvtest::connect_tcp(port + 1, notification_buffer);
    p.id = kvtest::ask_id(p.request.get(), 5000ms);
    return p;
}

// Makes the server's side of a client's connection hold little, so that a
// client that stops reading is behind after a few kilobytes.
void shrink_server_buffer(int fd)
{
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
}

// A client whose notification connection holds little on both sides: one
// that does not read is behind after a few kilobytes.
Player join_small(int port)
{
    Player p = join(port, tiny);
    if (p.id >= 0) {
        shrink_server_buffer(kvtest::HeldClient(p.id)->notification->client_fd);
    }
    return p;
}

int buffer_size(int fd, int option)
{
    int value = 0;
    socklen_t len = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, option, &value, &len);
    return value;
}

// Reads a connection on a thread of its own until stopped or closed: at most
// `chunk` bytes per read, with `pause` after each read (a slow reader), or
// as fast as it can.
class Receiver {
public:
    explicit Receiver(int fd, size_t chunk = 1 << 16, std::chrono::microseconds pause = 0us)
        : fd_(fd), chunk_(chunk), pause_(pause), thread_([this] { run(); })
    {
    }
    ~Receiver() { stop(); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    size_t size() const { return size_.load(); }
    bool closed() const { return closed_.load(); }
    // Waits until `bytes` have come, the connection closed, or the time-out.
    bool wait_for(size_t bytes, std::chrono::milliseconds timeout = 20000ms) const
    {
        return kvtest::eventually([&] { return size() >= bytes || closed(); }, timeout) && size() >= bytes;
    }
    // Ends the thread and returns everything read.
    std::string stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard<std::mutex> guard(lock_);
        return bytes_;
    }

private:
    void run()
    {
        std::vector<char> buffer(chunk_);
        while (!stopping_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                closed_ = true;
                return;
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                bytes_.append(buffer.data(), static_cast<size_t>(n));
            }
            size_ += static_cast<size_t>(n);
            if (pause_.count() > 0) {
                std::this_thread::sleep_for(pause_);
            }
        }
    }

    int fd_;
    size_t chunk_;
    std::chrono::microseconds pause_;
    std::mutex lock_;
    std::string bytes_;
    std::atomic<size_t> size_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Responses of the handler "GET burst": sender 0, alternately 60 kB and
// 40-byte objects, as fast as send_client takes them.
constexpr int burst_responses = 24;
std::atomic<int> burst_sent{0};

size_t response_length(int sender, int seq)
{
    return (sender + seq) % 2 == 0 ? 60000 : 4;
}

class BroadcastTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::ini_server();
        kv::add_handler("GET", "id", kvtest::id_handler);
        kv::add_handler("GET", "burst", [](int id, kv::JsonParser*) {
            for (int seq = 0; seq < burst_responses; seq++) {
                kv::JsonEncoder e = encoder_for(0, seq, response_length(0, seq));
                if (kv::send_client(id, &e) == 1) {
                    burst_sent++;
                }
                kv::clean_json_encoder(&e);
            }
            return 1;
        });
        port = kvtest::launch_game_ports();
        ASSERT_GT(port, 0);
    }

    void TearDown() override
    {
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture quiet_out(1);
        kv::shutdown_server();
        kv::set_server_timeouts(5000, 3000);
        kv::set_notification_queue_limit(kv::OUTBOUND_DEFAULT_LIMIT);
    }

    int port = 0;
};

}  // namespace

// --- A client that never reads among readers ------------------------------------------

struct NeverReaderCase {
    const char* label;
    int readers;    // clients that read, besides the never-reader
    int position;   // the never-reader's place among them
    size_t length;  // padding of each notification
    size_t limit;   // queue limit
};

void PrintTo(const NeverReaderCase& c, std::ostream* os)
{
    *os << c.label;
}

class NeverReaderTest : public BroadcastTest, public ::testing::WithParamInterface<NeverReaderCase> {};

TEST_P(NeverReaderTest, IsCutOffAtTheLimitWhileEveryReaderGetsEverything)
{
    const NeverReaderCase& c = GetParam();
    kv::set_server_timeouts(3000, 0);
    kv::set_notification_queue_limit(c.limit);
    std::vector<Player> players;
    for (int i = 0; i <= c.readers; i++) {
        players.push_back(join(port, i == c.position ? tiny : roomy));
        ASSERT_GE(players.back().id, 0);
    }
    Player& never = players[static_cast<size_t>(c.position)];
    const int server_fd = kvtest::HeldClient(never.id)->notification->client_fd;
    shrink_server_buffer(server_fd);
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i <= c.readers; i++) {
        receivers.push_back(
            i == c.position ? nullptr : std::make_unique<Receiver>(players[static_cast<size_t>(i)].notification.get()));
    }

    // The never-reader can hold its socket buffers and the limit: twice that
    // makes a burst that is sure to cut it off, and more calls follow.
    const size_t message = notification_for(0, 0, c.length).size();
    const size_t room = c.limit + static_cast<size_t>(buffer_size(server_fd, SO_SNDBUF)) +
                        static_cast<size_t>(buffer_size(never.notification.get(), SO_RCVBUF)) + message;
    const int calls = static_cast<int>(2 * room / message) + 20;
    const int newcomer_at = calls / 2;

    kvtest::HeldClient held_never(never.id);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    std::vector<int> results;
    auto slowest = Clock::duration::zero();
    Player newcomer;
    std::unique_ptr<Receiver> newcomer_receiver;
    for (int seq = 0; seq < calls; seq++) {
        if (seq == newcomer_at) {
            newcomer = join(port);
            ASSERT_GE(newcomer.id, 0);
            newcomer_receiver = std::make_unique<Receiver>(newcomer.notification.get());
        }
        const auto start = Clock::now();
        results.push_back(notify_all_of(0, seq, c.length));
        slowest = std::max(slowest, Clock::now() - start);
    }

    // Every reader, the newcomer included, gets every message of its time.
    for (int i = 0; i <= c.readers; i++) {
        if (i == c.position) {
            continue;
        }
        Receiver& r = *receivers[static_cast<size_t>(i)];
        std::string expected;
        for (int seq = 0; seq < calls; seq++) {
            expected += notification_for(0, seq, c.length);
        }
        EXPECT_TRUE(r.wait_for(expected.size())) << "reader " << i << " got " << r.size() << " of " << expected.size();
        EXPECT_TRUE(r.stop() == expected) << "reader " << i;
    }
    std::string newcomer_expected;
    for (int seq = newcomer_at; seq < calls; seq++) {
        newcomer_expected += notification_for(0, seq, c.length);
    }
    EXPECT_TRUE(newcomer_receiver->wait_for(newcomer_expected.size()));
    EXPECT_TRUE(newcomer_receiver->stop() == newcomer_expected);

    // No call waited for the never-reader: the send limit is 3 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 1500);

    // The never-reader was cut off once the queue was full, not before.
    int first_failure = -1;
    for (int i = 0; i < calls && first_failure < 0; i++) {
        if (results[static_cast<size_t>(i)] == 0) {
            first_failure = i;
        }
    }
    ASSERT_GE(first_failure, 0);
    size_t taken = 0;
    for (int seq = 0; seq < first_failure; seq++) {
        taken += notification_for(0, seq, c.length).size();
    }
    EXPECT_GE(taken + message, c.limit);
    EXPECT_LE(taken, room);
    EXPECT_EQ(notify_one(held_never.get(), 0, 0, 1), 0);  // and from then on

    // It leaves by the three-failures rule; notify_all succeeds again.
    EXPECT_TRUE(kvtest::wait_closed(never.request.get(), 5000ms));
    EXPECT_TRUE(kvtest::eventually([&] { return kv::get_client(never.id) == nullptr; }));
    EXPECT_TRUE(kvtest::eventually([&] { return out.peek() == "Fin client (timeout)\n"; }));
    out.finish();
    const std::string reports = errors.finish();
    EXPECT_EQ(occurrences(reports, cut_report), 1) << reports.substr(0, 2000);
    EXPECT_TRUE(std::regex_search(
        reports, std::regex(std::string("kestrelvaunty_server\\.cpp ligne [0-9]+, ") + cut_report + "\n")));
    int failed = 0;
    for (const int r : results) {
        failed += r == 0 ? 1 : 0;
    }
    EXPECT_EQ(occurrences(reports, "Impossible de notifier le client\n"), failed + 1) << reports.substr(0, 2000);
    kvtest::FdCapture quiet(2);
    EXPECT_EQ(notify_all_of(0, 0, 1), 1);
}

INSTANTIATE_TEST_SUITE_P(Broadcasts, NeverReaderTest,
                         ::testing::Values(NeverReaderCase{"SmallMessagesNeverReaderFirst", 3, 0, 100, 16 * 1024},
                                           NeverReaderCase{"MediumMessagesNeverReaderInTheMiddle", 4, 2, 1500,
                                                           32 * 1024},
                                           NeverReaderCase{"LargeMessagesNeverReaderLast", 3, 3, 12000, 64 * 1024},
                                           NeverReaderCase{"MessagesLargerThanTheLimit", 2, 1, 24000, 16 * 1024}),
                         [](const ::testing::TestParamInfo<NeverReaderCase>& info) { return info.param.label; });

// --- A reader that is slow but keeps up ----------------------------------------------

TEST_F(BroadcastTest, SlowReaderThatKeepsUpGetsEverythingAndIsNotCutOff)
{
    const size_t threads_before = threads_running();
    Player slow = join_small(port);
    ASSERT_GE(slow.id, 0);
    // About 4 MB/s, in reads of 4 KiB.
    Receiver reader(slow.notification.get(), 4096, 1000us);
    kvtest::FdCapture errors(2);
    // Bursts of 64 KiB every 40 ms, 1.6 MB/s on average: the queue fills in
    // each burst and drains before the next, far below the 1 MiB limit.
    constexpr int bursts = 15;
    constexpr int per_burst = 8;
    constexpr size_t length = 8000;
    size_t most_queued = 0;
    std::string expected;
    int seq = 0;
    for (int b = 0; b < bursts; b++) {
        for (int i = 0; i < per_burst; i++, seq++) {
            ASSERT_EQ(notify_all_of(0, seq, length), 1);
            expected += notification_for(0, seq, length);
        }
        most_queued =
            std::max(most_queued, kv::outbound_pending(kv::client_notification_out(kvtest::HeldClient(slow.id).get())));
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_GT(most_queued, 0u);  // the queue was used
    EXPECT_TRUE(reader.wait_for(expected.size()));
    EXPECT_TRUE(reader.stop() == expected);
    EXPECT_NE(kv::get_client(slow.id), nullptr);
    EXPECT_EQ(errors.finish(), "");
    // Once every queue has drained, the writer thread ends by itself.
    EXPECT_TRUE(kvtest::eventually([&] { return threads_running() <= threads_before + 1; }, 5000ms))
        << threads_running() << " threads, " << threads_before << " before the client's own";
}

// --- A client that resets ------------------------------------------------------------------

class ResetClientTest : public BroadcastTest, public ::testing::WithParamInterface<int> {};

TEST_P(ResetClientTest, LaterClientsAreNotifiedAndTheResultIsZero)
{
    const int position = GetParam();
    std::vector<Player> players;
    for (int i = 0; i < 3; i++) {
        players.push_back(join(port));
        ASSERT_GE(players.back().id, 0);
    }
    Player& reset = players[static_cast<size_t>(position)];
    kvtest::HeldClient held(reset.id);
    // Its notification connection ends with a reset; its request connection
    // stays open, so its thread keeps it registered.
    const linger abort_now = {1, 0};
    ::setsockopt(reset.notification.get(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    reset.notification.reset();
    ASSERT_TRUE(kvtest::eventually([&] {
        pollfd p{held->notification->client_fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }));

    kvtest::FdCapture errors(2);
    EXPECT_EQ(notify_all_of(0, 0, 10), 0);
    EXPECT_EQ(notify_all_of(0, 1, 10), 0);  // and so on while it stays
    const std::string reports = errors.finish();
    for (int i = 0; i < 3; i++) {
        if (i != position) {
            const std::string expected = notification_for(0, 0, 10) + notification_for(0, 1, 10);
            EXPECT_EQ(kvtest::read_exactly(players[static_cast<size_t>(i)].notification.get(), expected.size()),
                      expected)
                << "client " << i;
        }
    }
    EXPECT_EQ(occurrences(reports, "Impossible de notifier le client\n"), 2) << reports;
    EXPECT_TRUE(std::regex_search(
        reports, std::regex("Impossible d'envoyer les données : (Broken pipe|Connection reset by peer)\n")))
        << reports;
    EXPECT_NE(kv::get_client(reset.id), nullptr);  // a failed notification removes nothing
}

INSTANTIATE_TEST_SUITE_P(Broadcasts, ResetClientTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "First" : info.param == 1 ? "InTheMiddle" : "Last");
                         });

// --- Senders at once ----------------------------------------------------------------------

TEST_F(BroadcastTest, ConcurrentNotificationsToSlowReadersNeverSplice)
{
    // Room for everything in the queue: this is about order, not the limit.
    kv::set_notification_queue_limit(64u << 20);
    constexpr int clients = 3;
    constexpr int senders = 8;
    std::vector<Player> players;
    for (int i = 0; i < clients; i++) {
        players.push_back(join_small(port));
        ASSERT_GE(players.back().id, 0);
    }
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (Player& p : players) {
        receivers.push_back(std::make_unique<Receiver>(p.notification.get(), 4096, 1000us));
    }
    // Senders 0 to 3 send messages of 60 kB, 4 to 7 of 40 bytes; the even
    // ones through notify_all, the odd ones through notify_client to each
    // client in turn.
    std::map<int, int> count;
    std::map<int, size_t> length;
    for (int s = 0; s < senders; s++) {
        count[s] = s < 4 ? 6 : 150;
        length[s] = s < 4 ? 60000 : 5;
    }
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; s++) {
        threads.emplace_back([&, s] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int seq = 0; seq < count[s]; seq++) {
                if (s % 2 == 0) {
                    failures += notify_all_of(s, seq, length[s]) == 1 ? 0 : 1;
                } else {
                    for (const Player& p : players) {
                        failures += notify_one(kvtest::HeldClient(p.id).get(), s, seq, length[s]) == 1 ? 0 : 1;
                    }
                }
            }
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    size_t total = 0;
    for (int s = 0; s < senders; s++) {
        total += static_cast<size_t>(count[s]) * notification_for(s, 0, length[s]).size();
    }
    // Sequence numbers of up to three digits make some messages longer.
    for (int s = 0; s < senders; s++) {
        for (int seq = 10; seq < count[s]; seq++) {
            total += std::to_string(seq).size() - 1;
        }
    }
    for (int i = 0; i < clients; i++) {
        Receiver& r = *receivers[static_cast<size_t>(i)];
        EXPECT_TRUE(r.wait_for(total)) << "client " << i << " got " << r.size() << " of " << total;
        EXPECT_EQ(check_stream(r.stop(), count, length, true), "") << "client " << i;
    }
}

TEST_F(BroadcastTest, ResponsesFromAHandlerAndAnotherThreadNeverSplice)
{
    Player p = join(port, roomy, tiny);
    ASSERT_GE(p.id, 0);
    shrink_server_buffer(kvtest::HeldClient(p.id)->request->client_fd);
    burst_sent = 0;
    Receiver reader(p.request.get(), 4096, 1000us);
    // The handler (sender 0) answers on the client's own thread while three
    // application threads (senders 1 to 3) answer the same client.
    std::map<int, int> count = {{0, burst_responses}};
    std::map<int, size_t> length;
    std::atomic<int> failures{0};
    ASSERT_TRUE(kvtest::send_all(p.request.get(), "GET burst"));
    std::vector<std::thread> threads;
    for (int s = 1; s <= 3; s++) {
        count[s] = 24;
        threads.emplace_back([&, s] {
            for (int seq = 0; seq < 24; seq++) {
                kv::JsonEncoder e = encoder_for(s, seq, response_length(s, seq));
                failures += kv::send_client(p.id, &e) == 1 ? 0 : 1;
                kv::clean_json_encoder(&e);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(kvtest::eventually([] { return burst_sent.load() == burst_responses; }, 20000ms));
    EXPECT_EQ(failures.load(), 0);
    size_t total = 0;
    for (const auto& [s, n] : count) {
        for (int seq = 0; seq < n; seq++) {
            total += object_for(s, seq, response_length(s, seq)).size();
        }
    }
    EXPECT_TRUE(reader.wait_for(total)) << reader.size() << " of " << total;
    // Lengths alternate within each sender: check against the exact ones.
    const std::string bytes = reader.stop();
    std::map<int, int> next;
    size_t at = 0;
    std::string problem;
    while (at < bytes.size() && problem.empty()) {
        const int sender = bytes.compare(at, 9, "{\"from\": ") == 0 ? bytes[at + 9] - '0' : -1;
        if (count.count(sender) == 0) {
            problem = "no sender at byte " + std::to_string(at) + ": " + bytes.substr(at, 60);
            break;
        }
        const int seq = next[sender]++;
        const std::string expected = object_for(sender, seq, response_length(sender, seq));
        if (bytes.compare(at, expected.size(), expected) != 0) {
            problem = "response " + std::to_string(seq) + " of sender " + std::to_string(sender) + " at byte " +
                      std::to_string(at) + " is not whole";
        }
        at += expected.size();
    }
    EXPECT_EQ(problem, "");
    for (const auto& [s, n] : count) {
        EXPECT_EQ(next[s], n) << "sender " << s;
    }
}

TEST_F(BroadcastTest, CuttingOffAClientDropsItsQueuedResponsesAndWaitsForNothing)
{
    kv::set_notification_queue_limit(64 * 1024);  // both queues' hard limit
    Player p = join(port, tiny, tiny);
    ASSERT_GE(p.id, 0);
    kvtest::HeldClient held(p.id);
    shrink_server_buffer(held->request->client_fd);
    shrink_server_buffer(held->notification->client_fd);
    kvtest::FdCapture errors(2);

    // The client reads nothing: responses queue behind its full socket,
    // and none waits for it.
    auto slowest = Clock::duration::zero();
    for (int seq = 0; seq < 200 && kv::outbound_pending(kv::client_request_out(held.get())) == 0; seq++) {
        kv::JsonEncoder e = encoder_for(1, seq, 4000);
        const auto start = Clock::now();
        ASSERT_EQ(kv::send_client(p.id, &e), 1);
        slowest = std::max(slowest, Clock::now() - start);
        kv::clean_json_encoder(&e);
    }
    ASSERT_GT(kv::outbound_pending(kv::client_request_out(held.get())), 0u) << "the responses never queued";

    // Broadcasts fill its notification queue and cut it off; its request
    // connection goes with it, queued responses dropped.
    int cut_at = -1;
    for (int seq = 0; seq < 200 && cut_at < 0; seq++) {
        const auto start = Clock::now();
        if (notify_all_of(0, seq, 8000) == 0) {
            cut_at = seq;
        }
        slowest = std::max(slowest, Clock::now() - start);
    }
    EXPECT_GE(cut_at, 0) << "the client was never cut off";
    EXPECT_EQ(kv::outbound_pending(kv::client_request_out(held.get())), 0u);
    kv::JsonEncoder late = encoder_for(1, 0, 10);
    EXPECT_EQ(kv::send_client(p.id, &late), 0);
    kv::clean_json_encoder(&late);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 1500);
    EXPECT_TRUE(kvtest::eventually([&] { return kv::get_client(p.id) == nullptr; }, 5000ms));
    errors.finish();
}

// --- Memory: soft and hard limits, and the budget of all queued output -------------------------

namespace {

class OutputLimitTest : public BroadcastTest {
protected:
    void TearDown() override
    {
        BroadcastTest::TearDown();
        kv::set_output_limits(kv::OUTBOUND_DEFAULT_SOFT_LIMIT, kv::OUTBOUND_DEFAULT_SOFT_MS,
                              kv::OUTBOUND_DEFAULT_LIMIT);
        kv::set_output_budget(0);
    }
};

const char soft_report[] = "Envois en attente au-delà de la limite douce trop longtemps, client déconnecté";
const char budget_report[] = "Envois en attente au-delà du budget mémoire, client le plus chargé déconnecté";

}  // namespace

TEST_F(OutputLimitTest, ABurstOfTwelveMegabytesToReadersThatKeepReadingCutsNoneOfThem)
{
    constexpr int readers = 4;
    constexpr int messages = 200;
    constexpr size_t length = 60000;  // 12 MB to each reader
    std::vector<Player> players;
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < readers; i++) {
        players.push_back(join_small(port));
        ASSERT_GE(players.back().id, 0);
        receivers.push_back(std::make_unique<Receiver>(players.back().notification.get()));
    }
    kvtest::FdCapture errors(2);
    std::string expected;
    for (int seq = 0; seq < messages; seq++) {
        ASSERT_EQ(notify_all_of(0, seq, length), 1) << "message " << seq;
        expected += notification_for(0, seq, length);
    }
    for (int i = 0; i < readers; i++) {
        EXPECT_TRUE(receivers[static_cast<size_t>(i)]->wait_for(expected.size(), 30000ms)) << "reader " << i;
        EXPECT_TRUE(receivers[static_cast<size_t>(i)]->stop() == expected) << "reader " << i;
        EXPECT_NE(kv::get_client(players[static_cast<size_t>(i)].id), nullptr) << "reader " << i;
    }
    EXPECT_EQ(errors.finish(), "");
}

struct LagCase {
    const char* label;
    int soft_ms;  // 0: the default
    int lag_ms;   // how long the client reads nothing; < 0: never reads
    bool cut;
};

void PrintTo(const LagCase& c, std::ostream* os)
{
    *os << c.label;
}

class LagTest : public OutputLimitTest, public ::testing::WithParamInterface<LagCase> {};

TEST_P(LagTest, AboveTheSoftLimitOnlyAClientThatStaysThereIsCut)
{
    const LagCase& c = GetParam();
    kv::set_output_limits(256 * 1024, c.soft_ms, 0);
    Player p = join_small(port);
    ASSERT_GE(p.id, 0);
    kvtest::FdCapture errors(2);
    kvtest::FdCapture out(1);
    // 1.2 MB, far above the soft limit and far below the hard one.
    constexpr int messages = 20;
    constexpr size_t length = 60000;
    std::string expected;
    for (int seq = 0; seq < messages; seq++) {
        ASSERT_EQ(notify_all_of(0, seq, length), 1);
        expected += notification_for(0, seq, length);
    }
    ASSERT_GT(kv::outbound_pending(kv::client_notification_out(kvtest::HeldClient(p.id).get())), 256u * 1024);
    if (c.cut) {
        EXPECT_TRUE(kvtest::eventually([&] { return kv::get_client(p.id) == nullptr; }, 10000ms));
        EXPECT_TRUE(kvtest::wait_closed(p.request.get(), 5000ms));
        out.finish();
        EXPECT_EQ(occurrences(errors.finish(), soft_report), 1);
        return;
    }
    // The lag itself: the client is busy elsewhere for that long.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.lag_ms));
    Receiver reader(p.notification.get());
    EXPECT_TRUE(reader.wait_for(expected.size()));
    EXPECT_TRUE(reader.stop() == expected);
    EXPECT_NE(kv::get_client(p.id), nullptr);
    out.finish();
    EXPECT_EQ(errors.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, LagTest,
                         ::testing::Values(LagCase{"AReaderThatLagsForTwoSecondsIsKept", 0, 2000, false},
                                           LagCase{"ANeverReaderPastTheSoftTimeIsCut", 300, -1, true}),
                         [](const ::testing::TestParamInfo<LagCase>& info) { return info.param.label; });

TEST_F(OutputLimitTest, NeverReadersHoldNoMoreThanTheBudgetAndTheLargestGoesFirst)
{
    constexpr size_t budget = 4u << 20;
    kv::set_output_budget(budget);
    constexpr int clients = 12;
    constexpr size_t length = 20000;
    std::vector<Player> never;
    for (int i = 0; i < clients; i++) {
        never.push_back(join_small(port));
        ASSERT_GE(never.back().id, 0);
    }
    kvtest::FdCapture errors(2);
    kvtest::FdCapture out(1);
    // The first client gets a head start, so that it is the largest when
    // the budget is first passed.
    {
        kvtest::HeldClient first(never[0].id);
        for (int seq = 0; seq < 60; seq++) {
            ASSERT_EQ(notify_one(first.get(), 1, seq, length), 1);
        }
    }
    size_t most = 0;
    for (int seq = 0; seq < 400; seq++) {
        notify_all_of(0, seq, length);
        most = std::max(most, kv::outbound_held_total());
    }
    // What the queues held never passed the budget by more than the message
    // that took it past (the cut comes right after it).
    EXPECT_LE(most, budget + 2 * length) << most;
    EXPECT_LE(kv::outbound_held_total(), budget);
    EXPECT_TRUE(kvtest::eventually([&] { return kv::get_client(never[0].id) == nullptr; }));
    int left = 0;
    for (const Player& p : never) {
        left += kv::get_client(p.id) != nullptr ? 1 : 0;
    }
    EXPECT_LT(left, clients);
    out.finish();
    const std::string reports = errors.finish();
    // One line however many were cut in the burst (it takes well under 1 s
    // here, yet a loaded machine may stretch it).
    EXPECT_GE(occurrences(reports, budget_report), 1);
    EXPECT_LE(occurrences(reports, budget_report), 3);
}

// --- Queued output and the end of a client or of the server -----------------------------------

TEST_F(BroadcastTest, QueuedOutputNeverReachesTheNextClientGivenTheSameDescriptors)
{
    Player gone = join(port, tiny);
    ASSERT_GE(gone.id, 0);
    int old_fd;
    {
        kvtest::HeldClient held(gone.id);
        old_fd = held->notification->client_fd;
        shrink_server_buffer(old_fd);
        // Fill its buffers and leave bytes in its queue, where the writer
        // waits to write them.
        for (int seq = 0; seq < 200 && kv::outbound_pending(kv::client_notification_out(held.get())) == 0; seq++) {
            ASSERT_EQ(notify_one(held.get(), 9, seq, 4000), 1);
        }
        ASSERT_GT(kv::outbound_pending(kv::client_notification_out(held.get())), 0u);
    }
    // It leaves; its descriptors are closed and free again. Its own ends
    // are closed too, so that the next client's connections take the same
    // four numbers in the same order.
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    gone.request.reset();
    gone.notification.reset();
    ASSERT_TRUE(kvtest::eventually([&] { return kv::get_client(gone.id) == nullptr; }));
    Player next = join(port);
    ASSERT_GE(next.id, 0);
    EXPECT_EQ(kvtest::HeldClient(next.id)->notification->client_fd, old_fd);  // the same number, given again
    // Its first notification, then a second one: what arrives is exactly the
    // two, none of the gone client's queued bytes before or between them.
    EXPECT_EQ(notify_all_of(1, 0, 10), 1);
    EXPECT_EQ(notify_all_of(1, 1, 10), 1);
    const std::string expected = notification_for(1, 0, 10) + notification_for(1, 1, 10);
    EXPECT_EQ(kvtest::read_exactly(next.notification.get(), expected.size()), expected);
    EXPECT_TRUE(kvtest::nothing_pending(next.notification.get()));
    errors.finish();
    out.finish();
}

TEST_F(BroadcastTest, ShutdownWithQueuedOutputLeavesNoThreadAndNoDescriptor)
{
    kv::shutdown_server();
    // Threads of earlier tests' clients may still be on their way out.
    const size_t threads_before = threads_running();
    const size_t descriptors_before = open_descriptors();
    for (int cycle = 0; cycle < 3; cycle++) {
        port = kvtest::launch_game_ports();
        ASSERT_GT(port, 0);
        std::vector<Player> never;
        for (int i = 0; i < 3; i++) {
            never.push_back(join(port, tiny));
            ASSERT_GE(never.back().id, 0);
            kvtest::HeldClient held(never.back().id);
            shrink_server_buffer(held->notification->client_fd);
        }
        for (int seq = 0; seq < 100; seq++) {
            ASSERT_EQ(notify_all_of(0, seq, 2000), 1);
        }
        for (const Player& p : never) {
            EXPECT_GT(kv::outbound_pending(kv::client_notification_out(kvtest::HeldClient(p.id).get())), 0u);
        }
        EXPECT_EQ(threads_named("kv-writer"), 1);
        {
            kvtest::FdCapture quiet(2);
            kv::shutdown_server();
        }
        // The writer has been stopped and joined; client threads end right
        // after they have said so.
        EXPECT_EQ(threads_named("kv-writer"), 0) << "cycle " << cycle;
        EXPECT_TRUE(kvtest::eventually([&] { return threads_running() <= threads_before; })) << "cycle " << cycle;
        for (Player& p : never) {
            EXPECT_TRUE(kvtest::wait_closed(p.request.get()));
        }
        never.clear();
        EXPECT_EQ(open_descriptors(), descriptors_before) << "cycle " << cycle;
    }
    port = kvtest::launch_game_ports();  // for TearDown
    ASSERT_GT(port, 0);
}

// --- A group of clients -------------------------------------------------------------------

TEST_F(BroadcastTest, NotifyClientsReachesTheGroupGivenAndCountsIt)
{
    std::vector<Player> players;
    for (int i = 0; i < 3; i++) {
        players.push_back(join(port));
        ASSERT_GE(players.back().id, 0);
    }
    kvtest::HeldClient first(players[0].id);
    kvtest::HeldClient last(players[2].id);
    kv::Client* group[] = {first.get(), nullptr, last.get()};  // a null entry is passed over
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_integer(&e, "n", 1);
    EXPECT_EQ(kv::notify_clients(group, 3, "POST", "room", &e), 2);
    EXPECT_EQ(kvtest::read_line(players[0].notification.get()), "POST room\n");
    EXPECT_EQ(kvtest::read_line(players[0].notification.get()), "{\"n\": 1}\n");
    EXPECT_EQ(kvtest::read_line(players[2].notification.get()), "POST room\n");
    EXPECT_EQ(kvtest::read_line(players[2].notification.get()), "{\"n\": 1}\n");
    // The middle one was not in the group: the next message it gets is the
    // one to everyone.
    EXPECT_EQ(kv::notify_all("POST", "all", &e), 1);
    EXPECT_EQ(kvtest::read_line(players[1].notification.get()), "POST all\n");
    EXPECT_EQ(kv::notify_clients(group, 0, "POST", "room", &e), 0);
    // What send_client would refuse reaches nobody.
    kv::add_string(&e, "t", "two\nlines");
    EXPECT_EQ(kv::notify_clients(group, 3, "POST", "room", &e), 0);
    kv::clean_json_encoder(&e);
}

// Faults and shutdown: stopping the server, descriptor exhaustion, clients
// that stop reading or never pair, peers that reset, keep-alive, and reports
// written from many threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "kestrelvaunty/util/report.hpp"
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
using kvtest::threads_running;

namespace {

// Launches the game ports (and discovery when asked) on free ports.
int launch(bool with_discovery = false)
{
    // Set up once, before the attempts: a shutdown between two of them is followed by a new launch
    // without registering the handler again.
    kv::ini_server();
    kv::add_handler("GET", "id", kvtest::id_handler);
    for (int attempt = 0; attempt < 20; attempt++) {
        const int port = kvtest::launch_game_ports();
        // Discovery takes the same number as the TCP port, since UDP ports are counted apart. If
        // that one is taken, the game ports just opened are closed again before another pair is
        // tried.
        if (port > 0 && with_discovery && kv::launch_udp_server(port) != 1) {
            kv::shutdown_server();
            continue;
        }
        if (port > 0) {
            return port;
        }
    }
    // This failure is not fatal: the caller goes on with -1 unless it checks the port.
    ADD_FAILURE() << "no free port pair";
    return -1;
}

// Threads of the process that have not reached their end. A joined thread
// may stay in the task list a little longer, but the kernel has taken its
// memory map away before the join returned: such an entry has no virtual
// size (the 23rd field of its stat) and is not counted.
size_t live_threads()
{
    size_t n = 0;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::ifstream file(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) {
            continue;  // ended while it was read
        }
        std::istringstream fields(stat.substr(name_end + 1));
        std::string field;
        unsigned long long vsize = 0;
        for (int i = 3; i <= 23 && fields >> field; i++) {
            if (i == 23) {
                vsize = std::strtoull(field.c_str(), nullptr, 10);
            }
        }
        n += vsize > 0 ? 1 : 0;
    }
    return n;
}

// The server and its time limits belong to the whole process. TearDown also runs after a fatal
// assertion, so a test that stops halfway leaves neither a running server nor shortened limits to
// the next one.
class ReliabilityTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kvtest::FdCapture quiet(2);
        kv::shutdown_server();
        // Milliseconds: first the limit for sending to a client, then the one for its notification
        // connection to arrive.
        kv::set_server_timeouts(5000, 3000);
    }
};

}  // namespace

// --- Stopping ------------------------------------------------------------------

TEST_F(ReliabilityTest, LaunchStopCyclesLeaveNothingBehind)
{
    // A thread of the runtime comes with the process's first other thread
    // and stays (ThreadSanitizer's background thread): one of the test's
    // own, joined, starts it before the count.
    std::thread([] {}).join();
    const size_t tasks = live_threads();
    size_t descriptors = 0;
    int port = -1;
    for (int cycle = 0; cycle <= 100; cycle++) {
        // Cycle 0 opens what the library opens once and keeps.
        if (cycle == 1) {
            descriptors = open_descriptors();
        }
        // The same ports again each time: a stop frees them at once.
        if (port < 0) {
            port = launch(true);
            ASSERT_GT(port, 0);
        } else {
            ASSERT_EQ(kv::launch_tcp_server(port), 1) << "cycle " << cycle;
            ASSERT_EQ(kv::launch_udp_server(port), 1) << "cycle " << cycle;
        }
        std::vector<Player> players;
        for (int i = 0; i < 3; i++) {
            players.push_back(kvtest::join(port));
            ASSERT_GE(players.back().id, 0) << "cycle " << cycle;
        }
        kvtest::Fd searcher = kvtest::udp_socket();
        kvtest::send_datagram(searcher.get(), port, "look");
        EXPECT_EQ(kvtest::read_once(searcher.get()), kvtest::discovery_reply);

        kv::shutdown_server();
        ASSERT_EQ(live_threads(), tasks) << "cycle " << cycle;
        for (Player& p : players) {
            EXPECT_TRUE(kvtest::wait_closed(p.request.get()));
        }
    }
    EXPECT_EQ(kv::get_number_client(), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(ReliabilityTest, StopWakesAClientInTheMiddleOfNothing)
{
    const int port = launch();
    Player idle = kvtest::join(port);
    Fd half = kvtest::connect_tcp(port);  // request connection only
    kvtest::FdCapture out(1);
    kv::shutdown_server();
    EXPECT_TRUE(kvtest::wait_closed(idle.request.get()));
    EXPECT_TRUE(kvtest::wait_closed(idle.notification.get()));
    EXPECT_TRUE(kvtest::wait_closed(half.get()));
    EXPECT_EQ(out.finish(), "");              // a stop is no time-out of the client
    EXPECT_FALSE(kvtest::connect_tcp(port));  // the ports are closed
}

// A handler, or a join or leave event, may stop the server from its own
// client's thread, which cannot wait for itself: the stop returns, every
// other thread has been joined, and that thread ends once its handler has
// returned, as at any stop.
TEST_F(ReliabilityTest, StopFromAHandlerReturnsAndEndsEveryClient)
{
    enum class From { handler, leave_event };
    for (const From from : {From::handler, From::leave_event}) {
        SCOPED_TRACE(from == From::handler ? "handler" : "leave event");
        std::atomic<bool> stopped{false};
        std::atomic<bool> stop_on_leave{false};
        const int port = launch();
        kv::add_handler("GET", "stop", [&](int, kv::JsonParser*) {
            kv::shutdown_server();
            stopped = true;
            return 0;
        });
        kv::set_leave_handler([&](int) {
            if (stop_on_leave.exchange(false)) {
                kv::shutdown_server();
                stopped = true;
            }
        });
        Player other = kvtest::join(port);
        Player stopper = kvtest::join(port);
        ASSERT_GE(other.id, 0);
        ASSERT_GE(stopper.id, 0);
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture out(1);
        if (from == From::handler) {
            ASSERT_TRUE(kvtest::send_all(stopper.request.get(), "GET stop\n"));
        } else {
            stop_on_leave = true;
            kv::remove_client(stopper.id);
        }
        EXPECT_TRUE(kvtest::eventually([&] { return stopped.load(); }));
        EXPECT_TRUE(kvtest::wait_closed(other.request.get()));
        EXPECT_TRUE(kvtest::wait_closed(stopper.request.get()));
        EXPECT_TRUE(kvtest::eventually([] { return kv::get_number_client() == 0; }));
        EXPECT_FALSE(kvtest::connect_tcp(port));  // the ports are closed
        kv::shutdown_server();
        // No time-out of any client: but remove_client ends its client by
        // the three failed reads, as always.
        EXPECT_EQ(out.finish(), from == From::handler ? "" : "Fin client (timeout)\n");
        kv::set_leave_handler(nullptr);
        kv::arraylist_clean(&kv::get);  // the next launch starts new tables
        kv::arraylist_clean(&kv::post);
    }
}

// --- Accept failures -------------------------------------------------------------

TEST(AcceptFailures, DescriptorExhaustionBacksOffAndRecovers)
{
    const int port = kvtest::free_tcp_port_pair();
    kvtest::TempDir dir;
    const std::string log = (dir.path() / "stderr").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::close(quiet);
        kv::ini_server();
        kv::add_handler("GET", "id", kvtest::id_handler);
        if (kv::launch_tcp_server(port) != 1) {
            _exit(2);
        }
        // Room for one client's two connections, and no more.
        ::close(ready[0]);
        // Fill every free descriptor number under a low limit, then free
        // two: room for one client's two connections, and no more.
        const rlimit limit = {256, 256};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
            filler.push_back(fd);
        }
        for (int i = 0; i < 2 && !filler.empty(); i++) {
            ::close(filler.back());
            filler.pop_back();
        }
        (void)!::write(ready[1], "r", 1);
        ::sleep(30);
        _exit(0);
    }
    ::close(ready[1]);
    Fd launched(ready[0]);
    pollfd until_launched = {launched.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&until_launched, 1, 10000), 1);  // the child is ready
    auto read_log = [&] { return kvtest::read_file(log); };
    Player first = kvtest::join(port);
    ASSERT_GE(first.id, 0) << read_log();
    // The second client's request connection cannot be accepted.
    Fd second_request = kvtest::connect_tcp(port);
    Fd second_notification = kvtest::connect_tcp(port + 1);
    std::this_thread::sleep_for(1500ms);
    const std::string during = read_log();
    const int failures = occurrences(during, "Impossible d'etablir la connexion TCP");
    EXPECT_GE(failures, 1) << during;
    // Waits that double from 10 ms reach 1 s within 1.5 s: a handful of
    // reports, where a spinning thread would write thousands.
    EXPECT_LE(failures, 12) << during;
    EXPECT_NE(during.find("Too many open files"), std::string::npos) << during;

    // Once the first client leaves, its descriptors are free again.
    first.request.reset();
    first.notification.reset();
    EXPECT_GE(kvtest::ask_id(second_request.get()), 0) << read_log();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// --- Clients that hold others up ----------------------------------------------------

namespace {

// A text member of `bytes` bytes.
kv::JsonEncoder payload_of(size_t bytes)
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_string(&e, "payload", std::string(bytes, 'x').c_str());
    return e;
}

std::string payload_line(size_t bytes)
{
    return "{\"payload\": \"" + std::string(bytes, 'x') + "\"}\n";
}

using Clock = std::chrono::steady_clock;

// A player whose request connection holds little on either side, so that
// responses it does not read queue after a few kilobytes.
Player join_small(int port)
{
    Player p;
    p.request = kvtest::connect_tcp(port, 4096);
    p.notification = kvtest::connect_tcp(port + 1);
    p.id = kvtest::ask_id(p.request.get());
    if (p.id >= 0) {
        const int small = 4096;
        ::setsockopt(kvtest::HeldClient(p.id)->request->client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    return p;
}

long long ms_of(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

TEST_F(ReliabilityTest, ResponsesToAClientThatStopsReadingQueueWithoutWaitingUpToTheHardLimit)
{
    kv::set_output_limits(0, 0, 1u << 20);
    const int port = launch();
    Player stuck = kvtest::join(port);
    Player reader = kvtest::join(port);
    ASSERT_GE(stuck.id, 0);
    ASSERT_GE(reader.id, 0);
    // Responses of 64 KiB: a few fill the socket buffers of a client that
    // reads none of them, the rest queue up to the limit.
    kv::JsonEncoder big = payload_of(64 * 1024);
    kvtest::FdCapture errors(2);
    kvtest::FdCapture out(1);
    int failed_at = -1;
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < 400 && failed_at < 0; i++) {
        const auto start = Clock::now();
        if (kv::send_client(stuck.id, &big) == 0) {
            failed_at = i;
        }
        slowest = std::max(slowest, Clock::now() - start);
    }
    kv::clean_json_encoder(&big);
    EXPECT_GE(failed_at, 16);  // 1 MiB queued at least
    EXPECT_LT(ms_of(slowest), 1000);
    // Everyone else goes on being served; the stuck client is cut off.
    EXPECT_EQ(kvtest::ask_id(reader.request.get()), reader.id);
    EXPECT_TRUE(kvtest::eventually([&] { return kv::get_client(stuck.id) == nullptr; }));
    out.finish();
    const std::string reports = errors.finish();
    EXPECT_EQ(occurrences(reports, "Réponses en attente au-delà de la limite, client déconnecté\n"), 1) << reports;
    EXPECT_NE(reports.find("Impossible de repondre à la requete du client\n"), std::string::npos);
    kv::set_output_limits(kv::OUTBOUND_DEFAULT_SOFT_LIMIT, kv::OUTBOUND_DEFAULT_SOFT_MS, kv::OUTBOUND_DEFAULT_LIMIT);
}

TEST_F(ReliabilityTest, AnswersToAClientThatNeverReadsDoNotDelayAnotherPlayersMove)
{
    // A game that answers everyone while it holds its game lock: each move
    // tells the never-reader 64 KiB, then answers the mover.
    static std::mutex game;
    static std::atomic<int> watcher{-1};
    const int port = launch();
    kv::add_handler("GET", "move", [](int id, kv::JsonParser*) {
        std::lock_guard<std::mutex> guard(game);
        kv::JsonEncoder board = payload_of(64 * 1024);
        kv::send_client(watcher.load(), &board);
        kv::clean_json_encoder(&board);
        kv::JsonEncoder done = payload_of(2);
        const int sent = kv::send_client(id, &done);
        kv::clean_json_encoder(&done);
        return sent == 1 ? 1 : -1;
    });
    Player never = join_small(port);
    Player mover = kvtest::join(port);
    ASSERT_GE(never.id, 0);
    ASSERT_GE(mover.id, 0);
    watcher = never.id;
    // 12 moves queue 768 KiB for the never-reader, under its soft limit:
    // its socket buffers are full after the first few.
    auto slowest = Clock::duration::zero();
    for (int move = 0; move < 12; move++) {
        const auto start = Clock::now();
        ASSERT_TRUE(kvtest::send_all(mover.request.get(), "GET move"));
        ASSERT_EQ(kvtest::read_line(mover.request.get(), 10000ms), payload_line(2)) << "move " << move;
        slowest = std::max(slowest, Clock::now() - start);
    }
    // A bound for a loaded machine; the benchmark records the real figure.
    EXPECT_LT(ms_of(slowest), 1000);
    EXPECT_GT(kv::outbound_pending(kv::client_request_out(kvtest::HeldClient(never.id).get())), 0u);
    // The never-reader, once it reads, gets every answer whole.
    std::string expected;
    for (int move = 0; move < 12; move++) {
        expected += payload_line(64 * 1024);
    }
    EXPECT_EQ(kvtest::read_exactly(never.request.get(), expected.size(), 10000ms), expected);
}

TEST_F(ReliabilityTest, AQueuedResponseAndTheErrorReplyAfterItArriveInTheirOrder)
{
    const int port = launch();
    // A handler that answers at length, then fails: the error reply comes
    // after its answer, which waits in the queue behind a full socket.
    kv::add_handler("GET", "half", [](int id, kv::JsonParser*) {
        kv::JsonEncoder e = payload_of(256 * 1024);
        kv::send_client(id, &e);
        kv::clean_json_encoder(&e);
        return -1;
    });
    Player p = join_small(port);
    ASSERT_GE(p.id, 0);
    kvtest::FdCapture errors(2);
    ASSERT_TRUE(kvtest::send_all(p.request.get(), "GET half"));
    ASSERT_TRUE(kvtest::eventually(
        [&] { return kv::outbound_pending(kv::client_request_out(kvtest::HeldClient(p.id).get())) > 0; }));
    const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";
    const std::string expected = payload_line(256 * 1024) + error_reply;
    EXPECT_TRUE(kvtest::read_exactly(p.request.get(), expected.size(), 10000ms) == expected);
    // And the next request's answer after both.
    EXPECT_EQ(kvtest::ask_id(p.request.get()), p.id);
    errors.finish();
}

struct LastAnswerCase {
    const char* label;
    bool removed_by_handler;  // else by the three-failures rule, the client half-closing
    int wait_ms;              // how long the client waits before it reads
    bool all_arrive;
};

void PrintTo(const LastAnswerCase& c, std::ostream* os)
{
    *os << c.label;
}

class LastAnswerTest : public ReliabilityTest, public ::testing::WithParamInterface<LastAnswerCase> {};

TEST_P(LastAnswerTest, AClientRemovedRightAfterItsLastAnswersGetsThemWithinTheSendLimit)
{
    const LastAnswerCase& c = GetParam();
    constexpr int answers = 12;
    constexpr size_t length = 60 * 1024;  // 720 kB: far more than the socket buffers hold
    kv::set_server_timeouts(1000, 0);     // the linger time
    const int port = launch();
    kv::add_handler("GET", "bye", [](int id, kv::JsonParser*) {
        for (int i = 0; i < answers; i++) {
            kv::JsonEncoder e = payload_of(length);
            kv::send_client(id, &e);
            kv::clean_json_encoder(&e);
        }
        return 1;
    });
    kv::add_handler("GET", "kick", [](int id, kv::JsonParser*) {
        for (int i = 0; i < answers; i++) {
            kv::JsonEncoder e = payload_of(length);
            kv::send_client(id, &e);
            kv::clean_json_encoder(&e);
        }
        kv::remove_client(id);
        return 1;
    });
    Player p = join_small(port);
    ASSERT_GE(p.id, 0);
    kvtest::FdCapture errors(2);
    kvtest::FdCapture out(1);
    ASSERT_TRUE(kvtest::send_all(p.request.get(), c.removed_by_handler ? "GET kick" : "GET bye"));
    if (!c.removed_by_handler) {
        ASSERT_TRUE(kvtest::eventually(
            [&] { return kv::outbound_pending(kv::client_request_out(kvtest::HeldClient(p.id).get())) > 0; }));
        ::shutdown(p.request.get(), SHUT_WR);
    }
    ASSERT_TRUE(kvtest::eventually([&] { return kv::get_client(p.id) == nullptr; }));
    if (c.wait_ms > 0) {
        // The client reads nothing for that long (the scenario, not a wait
        // for the server).
        std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
    }
    std::string expected;
    for (int i = 0; i < answers; i++) {
        expected += payload_line(length);
    }
    const std::string got = kvtest::read_exactly(p.request.get(), expected.size(), 10000ms);
    if (c.all_arrive) {
        EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
        EXPECT_TRUE(kvtest::wait_closed(p.request.get()));
    } else {
        // Dropped at the end of the send limit: a whole prefix, then the end.
        EXPECT_LT(got.size(), expected.size());
        EXPECT_EQ(got, expected.substr(0, got.size()));
    }
    EXPECT_TRUE(kvtest::eventually([] { return kv::outbound_held_total() == 0; }));
    out.finish();
    errors.finish();
}

INSTANTIATE_TEST_SUITE_P(Reliability, LastAnswerTest,
                         ::testing::Values(LastAnswerCase{"RemovedByItsHandler", true, 0, true},
                                           LastAnswerCase{"RemovedByTheThreeFailuresRule", false, 0, true},
                                           LastAnswerCase{"ReadingOnlyAfterTheSendLimitGetsAPrefix", true, 2500,
                                                          false}),
                         [](const ::testing::TestParamInfo<LastAnswerCase>& info) { return info.param.label; });

TEST_F(ReliabilityTest, UnpairedRequestConnectionIsDroppedAfterTheLimit)
{
    kv::set_server_timeouts(0, 300);
    const int port = launch();
    kvtest::FdCapture errors(2);
    Fd lonely = kvtest::connect_tcp(port);
    EXPECT_TRUE(kvtest::wait_closed(lonely.get(), 3000ms));
    Player next = kvtest::join(port);
    EXPECT_GE(next.id, 0);
    EXPECT_TRUE(std::regex_search(
        errors.finish(), std::regex("kestrelvaunty_server\\.cpp ligne [0-9]+, Connexion de notification non reçue "
                                    "à temps, connexion de requête fermée\n")));
}

TEST_F(ReliabilityTest, PeersResettingWhileTheServerWritesLeaveItServing)
{
    const int port = launch();
    std::vector<Player> players;
    for (int i = 0; i < 8; i++) {
        players.push_back(kvtest::join(port));
    }
    kvtest::FdCapture errors(2);
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        kv::JsonEncoder e;
        kv::ini_encoder(&e);
        kv::add_string(&e, "etat", "ok");
        for (int i = 0; i < 2000 && !done.load(); i++) {
            kv::notify_all("POST", "tick", &e);
        }
        kv::clean_json_encoder(&e);
    });
    for (Player& p : players) {
        const linger reset = {1, 0};
        ::setsockopt(p.notification.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::setsockopt(p.request.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        p.notification.reset();
        p.request.reset();
        std::this_thread::sleep_for(5ms);
    }
    done = true;
    notifier.join();
    Player survivor = kvtest::join(port);
    EXPECT_GE(survivor.id, 0);
    const std::string reports = errors.finish();
    EXPECT_TRUE(std::regex_search(
        reports, std::regex("Impossible d'envoyer les données : (Broken pipe|Connection reset by peer)\n")))
        << reports.substr(0, 2000);
}

TEST_F(ReliabilityTest, AcceptedConnectionsUseKeepAliveASendLimitAndNoDelay)
{
    kv::set_server_timeouts(1500, 0);
    const int port = launch();
    Player p = kvtest::join(port);
    kvtest::HeldClient client(p.id);
    ASSERT_TRUE(client);
    for (int fd : {client->request->client_fd, client->notification->client_fd}) {
        int value = 0;
        socklen_t len = sizeof value;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
        EXPECT_EQ(value, 1);
        struct Option {
            int name;
            int expected;
        };
        // 30 s of silence, then 3 probes 10 s apart: about a minute in all.
        for (Option o :
             {Option{TCP_KEEPIDLE, 30}, Option{TCP_KEEPINTVL, 10}, Option{TCP_KEEPCNT, 3}, Option{TCP_NODELAY, 1}}) {
            ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, o.name, &value, &len), 0);
            EXPECT_EQ(value, o.expected);
        }
        timeval limit{};
        len = sizeof limit;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &len), 0);
        EXPECT_EQ(limit.tv_sec * 1000 + limit.tv_usec / 1000, 1500);
    }
}

// --- Reports from many threads ------------------------------------------------------

namespace {

// Writes `per_thread` reports from each of `count` threads at once.
void report_from_threads(int count, int per_thread)
{
    std::vector<std::thread> writers;
    std::atomic<bool> go{false};
    for (int t = 0; t < count; t++) {
        writers.emplace_back([&, t] {
            while (!go.load()) {
            }
            const std::string message =
                "rapport " + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t % 26));
            for (int i = 0; i < per_thread; i++) {
                KV_REPORT_MESSAGE(message.c_str());
                kv::add("ligne %d %s\n", t, message.c_str());
            }
        });
    }
    go = true;
    for (auto& w : writers) {
        w.join();
    }
}

void expect_whole_lines(const std::string& text, int expected_lines)
{
    const std::regex report("Erreur dans le fichier test_reliability\\.cpp ligne [0-9]+, rapport ([0-9]+) ([a-z])+");
    const std::regex added("ligne ([0-9]+) rapport ([0-9]+) ([a-z])+");
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("-----", 0) == 0) {
            continue;  // the log's header and closing lines
        }
        std::smatch m;
        const bool whole =
            (std::regex_match(line, m, report) && line.size() == line.find("rapport") + 8 + m[1].length() + 1 + 200) ||
            (std::regex_match(line, m, added) && m[1] == m[2]);
        EXPECT_TRUE(whole) << line;
        n++;
    }
    EXPECT_EQ(n, expected_lines);
}

}  // namespace

TEST(ConcurrentReports, LinesStayWholeOnStandardError)
{
    kvtest::FdCapture errors(2);
    report_from_threads(8, 200);
    // 8 threads, 200 turns and 2 lines a turn make 3200 lines.
    expect_whole_lines(errors.finish(), 8 * 200 * 2);
}

TEST(ConcurrentReports, LinesStayWholeInTheErrorLog)
{
    kvtest::TempDir dir;
    const std::string path = (dir.path() / "run.log").string();
    kvtest::FdCapture terminal(2);
    kv::error_finit(path.c_str());
    // Fatal, because without an active log the reports would not reach the file read below.
    ASSERT_EQ(kv::error.active, 1);
    report_from_threads(8, 200);
    // Closes the log before it is read; its header and closing lines are not counted.
    kv::end();
    // With the log active, nothing may reach standard error as well.
    EXPECT_EQ(terminal.finish(), "");
    expect_whole_lines(kvtest::read_file(path), 8 * 200 * 2);
}

// Faults and shutdown: stopping the server, descriptor exhaustion, clients
// that stop reading or never pair, peers that reset, keep-alive, and reports
// written from many threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    // Taken before the first launch, so that it counts no server thread.
    const size_t tasks_before = threads_running();
    size_t descriptors = 0;
    size_t tasks = 0;
    int port = -1;
    // Cycle 0 warms up what the runtime starts once (a sanitizer's own
    // thread); the figures after it are the ones that must come back.
    for (int cycle = 0; cycle <= 100; cycle++) {
        if (cycle == 1) {
            // A finished thread can stay in the count for a moment, hence the polling. The one
            // extra thread allowed is the runtime's own.
            ASSERT_TRUE(kvtest::eventually([&] { return threads_running() <= tasks_before + 1; }));
            tasks = threads_running();
            descriptors = open_descriptors();
        }
        // The same ports again each time: a stop frees them at once.
        if (port < 0) {
            port = launch(true);
            ASSERT_GT(port, 0);
        } else {
            // Launched directly on the known port, without a retry: a listening socket left over
            // from the last cycle would make this fail.
            ASSERT_EQ(kv::launch_tcp_server(port), 1) << "cycle " << cycle;
            ASSERT_EQ(kv::launch_udp_server(port), 1) << "cycle " << cycle;
        }
        // The players and the searcher live inside the loop, so their own descriptors are closed
        // before the next cycle and do not blur the final count.
        std::vector<Player> players;
        for (int i = 0; i < 3; i++) {
            players.push_back(kvtest::join(port));
            ASSERT_GE(players.back().id, 0) << "cycle " << cycle;
        }
        kvtest::Fd searcher = kvtest::udp_socket();
        kvtest::send_datagram(searcher.get(), port, "look");
        EXPECT_EQ(kvtest::read_once(searcher.get()), kvtest::discovery_reply);

        // The stop comes while three clients are still connected; each must then see its request
        // connection closed by the server.
        kv::shutdown_server();
        for (Player& p : players) {
            EXPECT_TRUE(kvtest::wait_closed(p.request.get()));
        }
    }
    // The figures from the start of cycle 1 are compared after cycle 100, so a leak of a single
    // descriptor per cycle would show as 100 too many.
    EXPECT_EQ(kv::get_number_client(), 0);
    EXPECT_TRUE(kvtest::eventually([&] { return threads_running() == tasks; })) << threads_running();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(ReliabilityTest, StopWakesAClientInTheMiddleOfNothing)
{
    const int port = launch();
    // One client is fully paired and the other has only its first connection, so the stop must
    // wake the server in both states.
    Player idle = kvtest::join(port);
    Fd half = kvtest::connect_tcp(port);  // request connection only
    // Starts before the stop, so that anything the server prints while closing the clients is
    // caught.
    kvtest::FdCapture out(1);
    kv::shutdown_server();
    EXPECT_TRUE(kvtest::wait_closed(idle.request.get()));
    EXPECT_TRUE(kvtest::wait_closed(idle.notification.get()));
    EXPECT_TRUE(kvtest::wait_closed(half.get()));
    EXPECT_EQ(out.finish(), "");  // a stop is no time-out of the client
    EXPECT_FALSE(kvtest::connect_tcp(port));  // the ports are closed
}

// --- Accept failures -------------------------------------------------------------

TEST(AcceptFailures, DescriptorExhaustionBacksOffAndRecovers)
{
    // The server runs in a child because the lowered descriptor limit holds for a whole process
    // and would cripple the tests themselves.
    const int port = kvtest::free_tcp_port_pair();
    kvtest::TempDir dir;
    const std::string log = (dir.path() / "stderr").string();
    // The child writes one byte here once its descriptors are used up; connecting earlier would
    // find free ones.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file, so that the parent can read the reports while the child is still running.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::close(quiet);
        // The launch comes before the limit is lowered: the listening sockets already have their
        // descriptors, and what runs short is accepting clients.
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
        // Ends when open fails for want of a free number under the limit.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
            filler.push_back(fd);
        }
        for (int i = 0; i < 2 && !filler.empty(); i++) {
            ::close(filler.back());
            filler.pop_back();
        }
        (void)!::write(ready[1], "r", 1);
        ::sleep(30);
        // A failed assertion in the parent returns before the kill; the child then ends by itself
        // after its 30 s.
        _exit(0);
    }
    ::close(ready[1]);
    Fd launched(ready[0]);
    pollfd until_launched = {launched.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&until_launched, 1, 10000), 1);  // the child is ready
    auto read_log = [&] { return kvtest::read_file(log); };
    Player first = kvtest::join(port);
    ASSERT_GE(first.id, 0);
    // The second client's request connection cannot be accepted.
    Fd second_request = kvtest::connect_tcp(port);
    // Connecting succeeds all the same, since the kernel completes the handshake and queues the
    // connection until the server accepts it.
    Fd second_notification = kvtest::connect_tcp(port + 1);
    std::this_thread::sleep_for(1500ms);
    const std::string during = read_log();
    // A thread that waits 10, 20, 40 and so on up to 640 ms between attempts reports at 0, 10, 30,
    // 70, 150, 310, 630 and 1270 ms: eight times within the 1500 ms.
    const int failures = occurrences(during, "Impossible d'etablir la connexion TCP");
    EXPECT_GE(failures, 1) << during;
    // Waits that double from 10 ms reach 1 s within 1.5 s: a handful of
    // reports, where a spinning thread would write thousands.
    EXPECT_LE(failures, 12) << during;
    EXPECT_NE(during.find("Too many open files"), std::string::npos) << during;

    // Once the first client leaves, its descriptors are free again.
    first.request.reset();
    first.notification.reset();
    // The answer comes over the connection that was waiting in the queue, so the accepting thread
    // has recovered without a new launch.
    EXPECT_GE(kvtest::ask_id(second_request.get()), 0) << read_log();
    ::kill(child, SIGKILL);
    // Waiting for the killed child keeps it from staying behind as a zombie; its status says
    // nothing of the test.
    int status = 0;
    ::waitpid(child, &status, 0);
}

// --- Clients that hold others up ----------------------------------------------------

TEST_F(ReliabilityTest, ClientThatStopsReadingBlocksItsResponsesForABoundedTime)
{
    // A send limit of 200 ms keeps the blocked send short. It is set before the launch so that the
    // accepted connections get it.
    kv::set_server_timeouts(200, 0);
    const int port = launch();
    Player stuck = kvtest::join(port);
    Player reader = kvtest::join(port);
    ASSERT_GE(stuck.id, 0);
    ASSERT_GE(reader.id, 0);
    // Responses of 64 KiB: a few fill the socket buffers of a client that
    // reads none of them.
    kv::JsonEncoder big;
    // The encoder must be initialised before anything is added. One encoder serves all the sends
    // and is cleaned only after the last.
    kv::ini_encoder(&big);
    kv::add_string(&big, "payload", std::string(64 * 1024, 'x').c_str());
    kvtest::FdCapture errors(2);
    int failed_at = -1;
    // The bound keeps a server that never fails from looping for ever: 400 responses of 64 KiB
    // make 25 MiB, far more than the socket buffers are expected to hold.
    for (int i = 0; i < 400 && failed_at < 0; i++) {
        // A send succeeds as long as the kernel can buffer it, even if the client reads nothing; 0
        // tells that the limit ran out.
        if (kv::send_client(stuck.id, &big) == 0) {
            failed_at = i;
        }
    }
    kv::clean_json_encoder(&big);
    EXPECT_GE(failed_at, 0);
    // Everyone else goes on being served.
    EXPECT_EQ(kvtest::ask_id(reader.request.get()), reader.id);
    const std::string reports = errors.finish();
    // "Resource temporarily unavailable" is the text of EAGAIN, the error of a send that reaches
    // its socket time limit.
    EXPECT_TRUE(std::regex_search(
        reports, std::regex("server_tcp\\.cpp ligne [0-9]+, Impossible d'envoyer les données : Resource temporarily unavailable\n")))
        << reports;
    EXPECT_NE(reports.find("Impossible de repondre à la requete du client\n"), std::string::npos);
}

TEST_F(ReliabilityTest, UnpairedRequestConnectionIsDroppedAfterTheLimit)
{
    kv::set_server_timeouts(0, 300);
    const int port = launch();
    kvtest::FdCapture errors(2);
    // Nothing connects to port + 1, so the pairing limit of 300 ms runs out; the wait below allows
    // ten times as long.
    Fd lonely = kvtest::connect_tcp(port);
    EXPECT_TRUE(kvtest::wait_closed(lonely.get(), 3000ms));
    // A complete client must still pair correctly after the half one was dropped.
    Player next = kvtest::join(port);
    EXPECT_GE(next.id, 0);
    EXPECT_TRUE(std::regex_search(errors.finish(),
                                  std::regex("kestrelvaunty_server\\.cpp ligne [0-9]+, Connexion de notification non reçue "
                                             "à temps, connexion de requête fermée\n")));
}

// The server shares the test's process, so a SIGPIPE left to its default action would end the
// whole run and not just lose a client.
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
        // Notifies without a pause until the resets are done, so that writes meet connections in
        // the middle of being reset; 2000 rounds is the upper bound.
        for (int i = 0; i < 2000 && !done.load(); i++) {
            kv::notify_all("POST", "tick", &e);
        }
        kv::clean_json_encoder(&e);
    });
    for (Player& p : players) {
        // Lingering switched on with a time of zero makes close send a reset instead of the normal
        // end of connection.
        const linger reset = {1, 0};
        ::setsockopt(p.notification.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::setsockopt(p.request.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        p.notification.reset();
        p.request.reset();
        std::this_thread::sleep_for(5ms);
    }
    done = true;
    // Joined before the reports are collected, so that the notifier writes none afterwards.
    notifier.join();
    Player survivor = kvtest::join(port);
    EXPECT_GE(survivor.id, 0);
    const std::string reports = errors.finish();
    // Which error appears depends on whether the write is the first to meet the reset or comes
    // after it, so either is accepted.
    EXPECT_TRUE(std::regex_search(reports, std::regex("Impossible d'envoyer les données : (Broken pipe|Connection reset by peer)\n")))
        << reports.substr(0, 2000);
}

TEST_F(ReliabilityTest, AcceptedConnectionsUseKeepAliveASendLimitAndNoDelay)
{
    kv::set_server_timeouts(1500, 0);
    const int port = launch();
    Player p = kvtest::join(port);
    // Socket options belong to one end of a connection, so they are read from the server's own
    // descriptors and not from the player's.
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
        for (Option o : {Option{TCP_KEEPIDLE, 30}, Option{TCP_KEEPINTVL, 10}, Option{TCP_KEEPCNT, 3}, Option{TCP_NODELAY, 1}}) {
            ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, o.name, &value, &len), 0);
            EXPECT_EQ(value, o.expected);
        }
        timeval limit{};
        // getsockopt takes the buffer size in len and writes the result size back, so it is set
        // again for the larger type.
        len = sizeof limit;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &len), 0);
        // The limit comes back in two parts: 1 s and 500000 µs give 1000 + 500 = 1500 ms.
        EXPECT_EQ(limit.tv_sec * 1000 + limit.tv_usec / 1000, 1500);
    }
}

// --- Reports from many threads ------------------------------------------------------

namespace {

// Writes `per_thread` reports from each of `count` threads at once.
void report_from_threads(int count, int per_thread)
{
    std::vector<std::thread> writers;
    // The threads spin on this flag until all are created, so that they start writing together and
    // compete from the first line.
    std::atomic<bool> go{false};
    for (int t = 0; t < count; t++) {
        writers.emplace_back([&, t] {
            while (!go.load()) {
            }
            // Thread 2 writes "rapport 2 " and 200 times the letter c.
            const std::string message = "rapport " + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t % 26));
            for (int i = 0; i < per_thread; i++) {
                // Each turn writes two lines by two routes, a report and a plain added line, which
                // is why callers expect count * per_thread * 2 lines.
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

// Checks each line by its shape and then the number of lines, so that a lost line or two run
// together are noticed as well as a mixed one.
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
        // A report must end exactly where its message does: for thread 3, "rapport " (8), the
        // digit (1), a space (1) and 200 letters make 210 characters from "rapport" on. An added
        // line must carry the same thread number in both places.
        const bool whole = (std::regex_match(line, m, report) && line.size() == line.find("rapport") + 8 + m[1].length() + 1 + 200) ||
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

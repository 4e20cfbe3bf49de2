// Joining the game ports when other connections misbehave: strays on either
// port, connections that close or reset while they wait, floods from one
// address, many addresses at once, the caps, the idle limit, and clients of
// the client library starting together on one host. 127.0.0.x addresses
// stand for separate hosts. After each hostile sequence real clients join,
// and each must get its own notifications, nobody else's, without waiting
// for the pairing limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "kestrelvaunty/remote/connect_lock.hpp"
#include "support/capture.hpp"
#include "support/held_client.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/remote_process.hpp"
#include "support/text.hpp"

namespace kv = kestrelvaunty;
namespace remote = kestrelvaunty::remote;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtest::connect_from;
using kvtest::Fd;
using kvtest::connect_from;

namespace {

// Long, so that a join that waits for it cannot pass unnoticed.
constexpr int long_pairing_ms = 20000;
// A join (connect to P -> its first notification) must end well inside it.
constexpr auto join_bound = 5s;
// Longer than the server gives a request connection alone before a later
// one of its address passes it by (half a second).
constexpr auto passed_by_after = 700ms;

// --- Connections from chosen addresses ----------------------------------------

std::string address(int last)
{
    return "127.0.0." + std::to_string(last);
}

// Closes with a reset rather than an orderly end.
void reset(Fd& fd)
{
    const linger now = {1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    fd.reset();
}

// Connections of this process's listening socket on `port` still waiting
// in its backlog (not accepted yet); -1 when no such socket.
int backlog(int port)
{
    int waiting = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in bound{};
        socklen_t bound_length = sizeof bound;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 || bound.sin_family != AF_INET ||
            ntohs(bound.sin_port) != port) {
            continue;
        }
        tcp_info info{};
        length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
            // For a listening socket, the length of its accept queue.
            waiting = std::max(waiting, 0) + static_cast<int>(info.tcpi_unacked);
        }
    }
    return waiting;
}

// True once the accept thread has taken every connection made so far to
// either port; it deals with each before it takes the next, so whatever
// connects afterwards comes after them.
bool server_took_everything(int port)
{
    return kvtest::eventually([port] { return backlog(port) == 0 && backlog(port + 1) == 0; }, 5000ms);
}

bool closed_by_peer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 &&
           (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0);
}

int count_closed(const std::vector<Fd>& fds)
{
    return static_cast<int>(std::count_if(fds.begin(), fds.end(), [](const Fd& f) { return closed_by_peer(f.get()); }));
}

// --- The server and its clients -------------------------------------------------

std::string id_object(int id)
{
    return "{\"id\": " + std::to_string(id) + "}";
}

// GET whoami: notifies the caller alone, on its notification connection,
// with its id, then answers the same object on its request connection.
int whoami(int id, kv::JsonParser*)
{
    kv::JsonEncoder e;
    kv::ini_encoder(&e);
    kv::add_integer(&e, "id", id);
    {
        kvtest::HeldClient self(id);
        kv::notify_client(self.get(), "POST", "you", &e);
    }
    kv::send_client(id, &e);
    kv::clean_json_encoder(&e);
    return 1;
}

// The id of an answer "{"id": N}\n", or -1. (No std::regex here: building
// one in several threads at once races inside the standard library.)
int id_of(const std::string& answer)
{
    const std::string head = "{\"id\": ";
    if (answer.size() < head.size() + 3 || answer.compare(0, head.size(), head) != 0 ||
        answer.compare(answer.size() - 2, 2, "}\n") != 0) {
        return -1;
    }
    const std::string digits = answer.substr(head.size(), answer.size() - head.size() - 2);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(digits);
}

int launch(int pairing_ms)
{
    kv::set_server_timeouts(0, pairing_ms);
    kv::ini_server();
    kv::add_handler("GET", "whoami", whoami);
    return kvtest::launch_game_ports();
}

struct Player {
    Fd request;
    Fd notification;
    int id = -1;
    std::string failure;  // empty when the join went as it must
    Clock::duration took{};
};

// Asks who the player is: the answer and the notification must name the
// same id ("crossed" in the failure otherwise).
void ask_who(Player& p)
{
    kvtest::send_all(p.request.get(), "GET whoami");
    const std::string answer = kvtest::read_line(p.request.get(), 10000ms);
    p.id = id_of(answer);
    if (p.id < 0) {
        p.failure = "no answer from the server: '" + answer + "'";
        return;
    }
    const std::string expected = "POST you\n" + id_object(p.id) + "\n";
    const std::string got = kvtest::read_exactly(p.notification.get(), expected.size(), 10000ms);
    if (got != expected) {
        p.failure = "crossed: client " + std::to_string(p.id) + " was notified '" + got + "'";
    }
}

// Joins as a well-behaved client from `source`: P, then P + 1, then asks who
// it is.
Player join_from(const std::string& source, int port)
{
    Player p;
    const auto start = Clock::now();
    p.request = connect_from(source, port);
    p.notification = connect_from(source, port + 1);
    if (!p.request || !p.notification) {
        p.failure = "connect failed from " + source;
        return p;
    }
    ask_who(p);
    p.took = Clock::now() - start;
    return p;
}

// Each player, notified by id, receives exactly its own message: a second
// round, sent after the first, comes right after it, so that nothing meant
// for another player came in between.
void expect_own_notifications(std::vector<Player>& players)
{
    kv::JsonEncoder e;
    for (const char* round : {"mine", "again"}) {
        for (Player& p : players) {
            kv::ini_encoder(&e);
            kv::add_integer(&e, "to", p.id);
            EXPECT_EQ(kv::notify_client(kvtest::HeldClient(p.id).get(), "POST", round, &e), 1) << p.id;
            kv::clean_json_encoder(&e);
        }
    }
    for (Player& p : players) {
        const std::string body = "{\"to\": " + std::to_string(p.id) + "}\n";
        const std::string expected = "POST mine\n" + body + "POST again\n" + body;
        EXPECT_EQ(kvtest::read_exactly(p.notification.get(), expected.size(), 5000ms), expected) << "client " << p.id;
        EXPECT_TRUE(kvtest::nothing_pending(p.notification.get())) << "client " << p.id;
    }
}

int count_reports(const std::string& text, const std::string& message)
{
    return kvtest::count_matches(text,
                                 "Erreur dans le fichier kestrelvaunty_server\\.cpp ligne [0-9]+, " + message + "\n");
}

const std::string request_late = "Connexion de notification non reçue à temps, connexion de requête fermée";
const std::string notification_late = "Connexion de requête non reçue à temps, connexion de notification fermée";
const std::string pending_address_full = "Trop de connexions en attente depuis une même adresse, connexion fermée";
const std::string pending_full = "Trop de connexions en attente, connexion fermée";
const std::string clients_address_full = "Trop de clients depuis une même adresse, connexion fermée";
const std::string clients_full = "Trop de clients, connexion fermée";

class JoiningTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kvtest::FdCapture quiet(2);
        kvtest::FdCapture quiet_out(1);
        kv::shutdown_server();
        // No client thread is left to call a handler.
        kv::arraylist_clean(&kv::get);
        kv::arraylist_clean(&kv::post);
        kv::set_server_timeouts(5000, 3000);
        kv::set_join_limits(-1, -1, -1, -1);
        kv::set_idle_timeout(-1);
        kv::set_accepting_clients(1);
    }
};

}  // namespace

// --- Hostile and faulty join sequences ----------------------------------------

namespace {

// What a hostile sequence leaves open while the real clients join.
struct Hostile {
    std::vector<Fd> held;
    std::vector<Player> players;
};

struct JoinCase {
    const char* label;
    int pending_per_address, pending_total, clients_per_address, clients_total;  // 0: default
    std::function<void(int port, Hostile&)> before;     // done, and taken by the server, before the joins
    std::function<void(int port, Hostile&)> meanwhile;  // done while the real clients join
    std::vector<int> joiners;                           // last byte of each real client's address
    bool together;                                      // the real clients join at once, else in turn
    std::vector<std::pair<std::string, int>> reports;   // every report expected, and how many times
    std::function<void(Hostile&)> after;                // checks on what the hostile side holds
};

void PrintTo(const JoinCase& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<int> repeat(int last, int times)
{
    return std::vector<int>(static_cast<size_t>(times), last);
}

std::vector<int> range(int first, int count)
{
    std::vector<int> v;
    for (int i = 0; i < count; i++) {
        v.push_back(first + i);
    }
    return v;
}

void open_many(Hostile& h, const std::string& source, int port, int count)
{
    for (int i = 0; i < count; i++) {
        h.held.push_back(connect_from(source, port));
        ASSERT_TRUE(h.held.back()) << i;
    }
}

}  // namespace

class JoinSequenceTest : public JoiningTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinSequenceTest, RealClientsStillJoinAndGetTheirOwnNotifications)
{
    const JoinCase& c = GetParam();
    kv::set_join_limits(c.pending_per_address, c.pending_total, c.clients_per_address, c.clients_total);
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    kvtest::FdCapture errors(2);
    Hostile hostile;
    if (c.before) {
        c.before(port, hostile);
    }
    ASSERT_TRUE(server_took_everything(port));

    std::vector<Player> players(c.joiners.size());
    std::thread meanwhile;
    if (c.meanwhile) {
        meanwhile = std::thread([&] { c.meanwhile(port, hostile); });
    }
    if (c.together) {
        std::barrier start(static_cast<std::ptrdiff_t>(c.joiners.size()));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < c.joiners.size(); i++) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                players[i] = join_from(address(c.joiners[i]), port);
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    } else {
        for (size_t i = 0; i < c.joiners.size(); i++) {
            players[i] = join_from(address(c.joiners[i]), port);
        }
    }
    if (meanwhile.joinable()) {
        meanwhile.join();
    }

    std::vector<int> ids;
    for (const Player& p : players) {
        ASSERT_EQ(p.failure, "");
        EXPECT_LT(p.took, join_bound) << "client " << p.id;
        ids.push_back(p.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id was given twice";
    expect_own_notifications(players);
    if (c.after) {
        c.after(hostile);
    }

    const std::string reports = errors.finish();
    int expected_lines = 0;
    for (const auto& [message, times] : c.reports) {
        EXPECT_EQ(count_reports(reports, message), times) << message << "\n" << reports;
        expected_lines += times;
    }
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), expected_lines) << reports;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, JoinSequenceTest,
    ::testing::Values(
        // A stray connection to P + 1 (a port scan, a client that crashed
        // between its connects), from the very address that joins next.
        JoinCase{"StrayNotificationClosed",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile&) { connect_from(address(1), port + 1); },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 nullptr},
        JoinCase{"StrayNotificationClosedAfterItWasTaken",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile&) {
                     Fd stray = connect_from(address(1), port + 1);
                     ASSERT_TRUE(server_took_everything(port));
                 },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 nullptr},
        JoinCase{"StrayNotificationHeldOpen",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile& h) { h.held.push_back(connect_from(address(1), port + 1)); },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 [](Hostile& h) { EXPECT_EQ(count_closed(h.held), 0); }},
        // A health check or a load balancer's probe of P.
        JoinCase{"RequestClosedAtOnce",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile&) { connect_from(address(1), port); },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 nullptr},
        JoinCase{"RequestClosedAfterItWasTaken",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile&) {
                     Fd probe = connect_from(address(1), port);
                     ASSERT_TRUE(server_took_everything(port));
                 },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 nullptr},
        JoinCase{"RequestResetAfterItWasTaken",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile&) {
                     Fd probe = connect_from(address(1), port);
                     ASSERT_TRUE(server_took_everything(port));
                     reset(probe);
                 },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 nullptr},
        // A client whose notification connection never comes, from another
        // host and from the joiners' own: once it has waited alone for
        // longer than a client's two connects take, later clients of its
        // address pass it by.
        JoinCase{"RequestHeldWithoutNotification",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile& h) { h.held.push_back(connect_from(address(2), port)); },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 [](Hostile& h) { EXPECT_EQ(count_closed(h.held), 0); }},
        JoinCase{"RequestHeldWithoutNotificationFromTheJoinersAddress",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile& h) {
                     h.held.push_back(connect_from(address(1), port));
                     ASSERT_TRUE(server_took_everything(port));
                     std::this_thread::sleep_for(passed_by_after);
                 },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 [](Hostile& h) { EXPECT_EQ(count_closed(h.held), 0); }},
        // A request sent, then the connection closed before the second one
        // came: nobody is left to serve, and it must not take a later
        // client's notification connection.
        JoinCase{"RequestSentThenClosed",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile&) {
                     Fd probe = connect_from(address(1), port);
                     ASSERT_TRUE(kvtest::send_all(probe.get(), "GET id"));
                     ASSERT_TRUE(server_took_everything(port));
                     std::this_thread::sleep_for(50ms);  // the desk sees the bytes first
                 },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {},
                 nullptr},
        // Fifty unpaired connections from one address: 16 wait, the rest is
        // closed at once with one report for the whole burst.
        JoinCase{"FiftyRequestsFromOneAddress",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile& h) { open_many(h, address(3), port, 50); },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {{pending_address_full, 1}},
                 [](Hostile& h) {
                     EXPECT_TRUE(kvtest::eventually([&] { return count_closed(h.held) == 34; }))
                         << count_closed(h.held);
                 }},
        JoinCase{"FiftyNotificationsFromOneAddress",
                 0,
                 0,
                 0,
                 0,
                 [](int port, Hostile& h) { open_many(h, address(3), port + 1, 50); },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {{pending_address_full, 1}},
                 [](Hostile& h) {
                     EXPECT_TRUE(kvtest::eventually([&] { return count_closed(h.held) == 34; }))
                         << count_closed(h.held);
                 }},
        // Twenty hosts joining at the very same moment.
        JoinCase{"TwentyAddressesAtOnce", 0, 0, 0, 0, nullptr, nullptr, range(2, 20), true, {}, nullptr},
        // Every waiting place taken by two addresses: a newcomer from a third
        // one pushes out the oldest connection of the busiest address.
        JoinCase{"PendingTotalOverflow",
                 0,
                 8,
                 0,
                 0,
                 [](int port, Hostile& h) {
                     open_many(h, address(4), port, 5);
                     open_many(h, address(5), port, 3);
                 },
                 nullptr,
                 repeat(1, 3),
                 false,
                 {{pending_full, 1}},
                 [](Hostile& h) {
                     EXPECT_TRUE(kvtest::eventually([&] { return closed_by_peer(h.held[0].get()); }));
                     EXPECT_EQ(count_closed(h.held), 1);
                 }},
        // One address's client cap filled, and one more from it refused,
        // while clients of another address join at the same time.
        JoinCase{"ClientsPerAddressFullWhileAnotherAddressJoins",
                 0,
                 0,
                 4,
                 0,
                 [](int port, Hostile& h) {
                     for (int i = 0; i < 4; i++) {
                         h.players.push_back(join_from(address(6), port));
                         ASSERT_EQ(h.players.back().failure, "");
                     }
                 },
                 [](int port, Hostile& h) {
                     h.held.push_back(connect_from(address(6), port));
                     h.held.push_back(connect_from(address(6), port + 1));
                 },
                 repeat(7, 3),
                 false,
                 {{clients_address_full, 1}},
                 [](Hostile& h) {
                     EXPECT_TRUE(kvtest::eventually([&] { return count_closed(h.held) == 2; }));
                     expect_own_notifications(h.players);
                 }}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return info.param.label; });

// --- What happens to connections that do not pair ------------------------------

TEST_F(JoiningTest, UnpairedNotificationIsClosedAndReportedAfterTheGrace)
{
    const int port = launch(300);
    ASSERT_GT(port, 0);
    kvtest::FdCapture errors(2);
    Fd stray = connect_from(address(1), port + 1);
    EXPECT_TRUE(kvtest::wait_closed(stray.get(), 5000ms));
    Player next = join_from(address(1), port);
    EXPECT_EQ(next.failure, "");
    const std::string reports = errors.finish();
    EXPECT_EQ(count_reports(reports, notification_late), 1) << reports;
    EXPECT_EQ(count_reports(reports, request_late), 0) << reports;
}

TEST_F(JoiningTest, UnpairedRequestIsClosedAtItsOwnDeadlineWhileOthersJoin)
{
    // A limit that a loaded machine's join stays far inside.
    const int port = launch(3000);
    ASSERT_GT(port, 0);
    kvtest::FdCapture errors(2);
    Fd lonely = connect_from(address(2), port);
    ASSERT_TRUE(server_took_everything(port));
    // Other clients, from its address too, join meanwhile without waiting.
    Player other = join_from(address(3), port);
    EXPECT_EQ(other.failure, "");
    EXPECT_LT(other.took, 2500ms);
    EXPECT_FALSE(closed_by_peer(lonely.get()));
    EXPECT_TRUE(kvtest::wait_closed(lonely.get(), 5000ms));
    Player same = join_from(address(2), port);
    EXPECT_EQ(same.failure, "");
    EXPECT_EQ(count_reports(errors.finish(), request_late), 1);
}

// A handshake to P that completes after the client's connect to P + 1 (the
// backlog was full when it first came) still pairs: the late request
// connection takes the notification connection that came before it.
TEST_F(JoiningTest, LateRequestTakesTheNotificationThatCameBeforeIt)
{
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    kvtest::FdCapture errors(2);
    Player p;
    p.notification = connect_from(address(8), port + 1);
    ASSERT_TRUE(server_took_everything(port));
    p.request = connect_from(address(8), port);
    ASSERT_TRUE(kvtest::send_all(p.request.get(), "GET whoami"));
    const std::string answer = kvtest::read_line(p.request.get(), 5000ms);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(answer, m, std::regex("\\{\"id\": ([0-9]+)\\}\n"))) << answer;
    p.id = std::stoi(m[1]);
    const std::string expected = "POST you\n" + id_object(p.id) + "\n";
    EXPECT_EQ(kvtest::read_exactly(p.notification.get(), expected.size(), 5000ms), expected);
    EXPECT_EQ(errors.finish(), "");
}

// Request bytes that a client sends before its second connect are neither
// lost nor taken for a sign of life that never ends: the connection waits
// without the accept thread spinning on it, and the bytes are served once
// the client exists.
TEST_F(JoiningTest, RequestSentBeforeTheSecondConnectIsServedAndWaitsQuietly)
{
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    Player p;
    p.request = connect_from(address(1), port);
    ASSERT_TRUE(kvtest::send_all(p.request.get(), "GET whoami"));
    ASSERT_TRUE(server_took_everything(port));
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(500ms);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& r) {
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    // A thread polling a readable connection in a loop would burn the whole
    // half second.
    EXPECT_LT(cpu(after) - cpu(before), 250ms);
    p.notification = connect_from(address(1), port + 1);
    const std::string answer = kvtest::read_line(p.request.get(), 5000ms);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(answer, m, std::regex("\\{\"id\": ([0-9]+)\\}\n"))) << answer;
    const std::string expected = "POST you\n" + id_object(std::stoi(m[1])) + "\n";
    EXPECT_EQ(kvtest::read_exactly(p.notification.get(), expected.size(), 5000ms), expected);
}

// --- Caps --------------------------------------------------------------------

TEST_F(JoiningTest, TotalClientCapRefusesAtOnceUntilSomeoneLeaves)
{
    kv::set_join_limits(0, 0, 0, 2);
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    std::vector<Player> in;
    for (int i = 0; i < 2; i++) {
        in.push_back(join_from(address(1 + i), port));
        ASSERT_EQ(in.back().failure, "");
    }
    Fd refused = connect_from(address(9), port);
    EXPECT_TRUE(kvtest::wait_closed(refused.get(), 5000ms));
    in[0].request.reset();
    in[0].notification.reset();
    // Once its client thread has ended, the place is free again.
    Player next;
    ASSERT_TRUE(kvtest::eventually(
        [&] {
            // A refused attempt's connections go before the next one starts:
            // left open, they would be a half-open pair of the address.
            next = Player();
            next = join_from(address(9), port);
            return next.failure.empty();
        },
        5000ms));
    const std::string reports = errors.finish();
    out.finish();
    EXPECT_GE(count_reports(reports, clients_full), 1) << reports;
}

TEST_F(JoiningTest, NotAcceptingRefusesNewcomersAndServesThoseIn)
{
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    std::vector<Player> in;
    in.push_back(join_from(address(1), port));
    ASSERT_EQ(in.back().failure, "");
    // Half a pair waiting when the door closes is not let in either.
    Fd half = connect_from(address(2), port);
    ASSERT_TRUE(half);
    ASSERT_TRUE(kvtest::eventually([&] { return kvtest::nothing_pending(half.get()); }));
    kv::set_accepting_clients(0);
    Fd other_half = connect_from(address(2), port + 1);
    EXPECT_TRUE(kvtest::wait_closed(half.get(), 5000ms));
    EXPECT_TRUE(kvtest::wait_closed(other_half.get(), 5000ms));
    const Player refused = join_from(address(3), port);
    EXPECT_NE(refused.failure, "");
    // The server has let go of the refused pair before the door opens again.
    EXPECT_TRUE(kvtest::wait_closed(refused.request.get(), 5000ms));
    EXPECT_TRUE(kvtest::wait_closed(refused.notification.get(), 5000ms));
    expect_own_notifications(in);

    kv::set_accepting_clients(1);
    in.push_back(join_from(address(3), port));
    EXPECT_EQ(in.back().failure, "");
    expect_own_notifications(in);
    const std::string reports = errors.finish();
    out.finish();
    EXPECT_GE(count_reports(reports, clients_full), 1) << reports;
}

TEST_F(JoiningTest, ZeroLeavesAJoinLimitAsItIs)
{
    kv::set_join_limits(2, 0, 0, 0);
    kv::set_join_limits(0, 0, 0, 0);
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    kvtest::FdCapture errors(2);
    Hostile h;
    open_many(h, address(3), port, 3);
    EXPECT_TRUE(kvtest::eventually([&] { return count_closed(h.held) == 1; }));
    EXPECT_EQ(count_reports(errors.finish(), pending_address_full), 1);
}

// --- The idle limit ------------------------------------------------------------

TEST_F(JoiningTest, IdleLimitEndsASilentClientByTheThreeFailuresRule)
{
    kv::set_idle_timeout(600);
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    Player silent = join_from(address(1), port);
    Player talker = join_from(address(2), port);
    ASSERT_EQ(silent.failure, "");
    ASSERT_EQ(talker.failure, "");
    // The talker sends a request every 150 ms for longer than the limit.
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
        ASSERT_TRUE(kvtest::send_all(talker.request.get(), "GET whoami"));
        ASSERT_NE(kvtest::read_line(talker.request.get()), "");
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(kvtest::wait_closed(silent.request.get(), 3000ms));
    EXPECT_NE(kvtest::HeldClient(talker.id).get(), nullptr);
    EXPECT_TRUE(kvtest::eventually([&] { return out.peek() == "Fin client (timeout)\n"; }));
    const std::string reports = errors.finish();
    EXPECT_EQ(count_reports(reports, "Erreur lors de la reception d'une requete du client"), 3) << reports;
    EXPECT_EQ(count_reports(reports,
                            "Impossible de recevoire les données du client : Erreur lors de la reception des données"),
              3)
        << reports;
    out.finish();
}

TEST_F(JoiningTest, WithoutAnIdleLimitASilentClientStays)
{
    kv::set_idle_timeout(300);
    kv::set_idle_timeout(-1);
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    Player silent = join_from(address(1), port);
    ASSERT_EQ(silent.failure, "");
    EXPECT_TRUE(kvtest::nothing_pending(silent.request.get(), 1000ms));
    EXPECT_NE(kvtest::HeldClient(silent.id).get(), nullptr);
}

// --- Many clients of one host through the client library ----------------------

namespace {

// One client of the library: asks who it is; the answer and the first
// notification must name the same id. The id, or -1.
int library_client(const std::string& server, int port, std::string* failure)
{
    remote::Result<remote::Connection> c = remote::Connection::open({server, port}, 10000ms);
    if (!c) {
        *failure = c.error().message;
        return -1;
    }
    remote::Result<std::string> answer = c->get("whoami", 10000ms);
    if (!answer) {
        *failure = answer.error().message;
        return -1;
    }
    remote::Result<remote::Notification> n = c->next_notification(10000ms);
    if (!n || n->resource != "you" || n->json != *answer) {
        *failure = "answered " + *answer + ", notified " + (n ? n->json : n.error().message);
        return -1;
    }
    return std::stoi(answer->substr(7));
}

// The server address through which a test's library clients reach the game
// ports (listening on every local address): one of its own, so that holding
// its connect turn delays no other suite's clients, which use 127.0.0.1.
std::string server_address(int last)
{
    return address(last);
}

std::string lock_path(const std::string& server)
{
    in_addr a{};
    ::inet_pton(AF_INET, server.c_str(), &a);
    return remote::detail::connect_lock_path(a);
}

// Takes the client library's connect turn for `server`, as another client of
// the host would.
Fd hold_connect_turn(const std::string& server)
{
    Fd holder(::open(lock_path(server).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!holder || ::flock(holder.get(), LOCK_EX) != 0) {
        return Fd();
    }
    return holder;
}

// Whether process `pid` has the lock file of `server` open: it is then
// waiting for its turn (or has had it).
bool has_lock_file_open(pid_t pid, const std::string& server)
{
    std::error_code ignored;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(lock_path(server), ignored);
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        if (std::filesystem::read_symlink(entry.path(), ignored) == wanted) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_F(JoiningTest, TwentyLibraryClientsOfOneHostStartingAtOnceAreNeverCrossed)
{
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    const std::string server = server_address(31);
    constexpr int n = 20;
    std::vector<int> ids(n, -1);
    std::vector<std::string> failures(n);
    std::barrier start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            ids[static_cast<size_t>(i)] = library_client(server, port, &failures[static_cast<size_t>(i)]);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < n; i++) {
        EXPECT_GE(ids[static_cast<size_t>(i)], 0) << failures[static_cast<size_t>(i)];
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

#ifdef KV_CLI_PATH
TEST_F(JoiningTest, TwentyClientProcessesOfOneHostStartingAtOnceAreNeverCrossed)
{
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    const std::string server = server_address(32);
    // The shells' clients end when their input does, with reports.
    kvtest::FdCapture out(1);
    kvtest::FdCapture errors(2);
    constexpr int n = 20;
    // The turn is held here until every shell waits for it, so that all of
    // them connect at the same moment once it is let go.
    Fd turn = hold_connect_turn(server);
    ASSERT_TRUE(turn);
    std::vector<std::unique_ptr<kvtest::Process>> shells;
    for (int i = 0; i < n; i++) {
        shells.push_back(kvtest::Process::start(
            {KV_CLI_PATH, "shell", server + ":" + std::to_string(port), "--timeout", "10000"}, "", true));
        ASSERT_NE(shells.back(), nullptr);
    }
    EXPECT_TRUE(kvtest::eventually(
        [&] {
            return std::all_of(shells.begin(), shells.end(),
                               [&server](const auto& shell) { return has_lock_file_open(shell->pid(), server); });
        },
        5000ms));
    turn.reset();
    for (auto& shell : shells) {
        ASSERT_TRUE(shell->write_stdin("GET whoami\n"));
        shell->close_stdin();
    }
    std::vector<int> ids;
    for (auto& shell : shells) {
        EXPECT_EQ(shell->wait_exit(30s), 0) << shell->err();
        // The notification is shown as it arrives, before or after the
        // answer.
        const std::string out = shell->out();
        std::smatch answer;
        std::smatch notification;
        if (std::count(out.begin(), out.end(), '\n') != 2 ||
            !std::regex_search(out, answer, std::regex("(^|\n)\\{\"id\": ([0-9]+)\\}\n")) ||
            !std::regex_search(out, notification, std::regex("\\[notification\\] POST you \\{\"id\": ([0-9]+)\\}\n"))) {
            ADD_FAILURE() << out << shell->err();
            continue;
        }
        EXPECT_EQ(answer[2], notification[1]) << "crossed";
        ids.push_back(std::stoi(answer[2]));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), static_cast<size_t>(n));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}
#endif

// Whatever another user of the host puts at the lock's path, the client
// library neither waits for it beyond its turn's bound nor fails to connect.
TEST_F(JoiningTest, ClientLibraryConnectsWhateverStandsAtItsLockPath)
{
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    struct Case {
        const char* label;
        bool (*make)(const std::string& path);
    };
    const Case cases[] = {
        // Its open for reading would wait for a writer without end.
        {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }},
        {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }},
        {"symbolic link", [](const std::string& path) { return ::symlink("/dev/null", path.c_str()) == 0; }},
    };
    int last = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string server = server_address(last++);
        const std::string path = lock_path(server);
        std::filesystem::remove_all(path);
        ASSERT_TRUE(c.make(path));
        std::atomic<bool> done{false};
        std::string failure;
        int id = -1;
        const auto start = Clock::now();
        std::thread client([&] {
            id = library_client(server, port, &failure);
            done = true;
        });
        const bool in_time = kvtest::eventually([&] { return done.load(); }, 5000ms);
        if (!in_time) {
            // Lets a client stuck in the FIFO's open go on.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        client.join();
        std::filesystem::remove_all(path);
        EXPECT_TRUE(in_time);
        EXPECT_GE(id, 0) << failure;
        EXPECT_LT(Clock::now() - start, remote::detail::connect_lock_wait + 3000ms);
    }
}

// --- Pairing tokens against strays ---------------------------------------------

namespace {

// A stray of the victims' address: a notification connection that sends
// nothing, replaced every `every` (0: opened once, kept) while it runs.
class Stray {
public:
    Stray(std::string source, int port, std::chrono::milliseconds every)
        : source_(std::move(source)), port_(port), every_(every)
    {
        if (every_.count() > 0) {
            thread_ = std::thread([this] {
                Fd held;
                for (int i = 0; i < 5000 && !stop_.load(); i++) {
                    held = connect_from(source_, port_ + 1);
                    std::this_thread::sleep_for(every_);
                }
            });
        }
    }
    ~Stray()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Stray(const Stray&) = delete;
    Stray& operator=(const Stray&) = delete;

private:
    const std::string source_;
    const int port_;
    const std::chrono::milliseconds every_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string token_of_client(int i)
{
    char digits[33];
    std::snprintf(digits, sizeof digits, "%08x%08x%08x%08x", 0x5eed0000u + static_cast<unsigned>(i), 0xa5a5a5a5u,
                  static_cast<unsigned>(::getpid()), 0x0badf00du);
    return digits;
}

// Joins from `source` as a client that sends its token: the token line on
// P (one read of the server), `between` later P + 1 and its line (a stray
// connecting meanwhile when `stray_between`), then asks who it is.
Player token_join_from(const std::string& source, int port, int n, std::chrono::milliseconds between,
                       bool stray_between)
{
    Player p;
    const std::string token = token_of_client(n);
    p.request = connect_from(source, port);
    std::string line = "PAIR " + token;
    line.append(2047 - line.size(), ' ');
    line += "\n";
    if (!p.request || !kvtest::send_all(p.request.get(), line)) {
        p.failure = "request connection";
        return p;
    }
    std::this_thread::sleep_for(between);
    Fd stray;
    if (stray_between) {
        stray = connect_from(source, port + 1);
    }
    p.notification = connect_from(source, port + 1);
    if (!p.notification || !kvtest::send_all(p.notification.get(), "PAIR " + token + "\n")) {
        p.failure = "notification connection";
        return p;
    }
    ask_who(p);
    return p;
}

struct StrayCase {
    const char* label;
    std::chrono::milliseconds between;  // the victim's wait between its two connects
    bool stray_between;                 // a stray connects in that wait
    std::chrono::milliseconds every;    // a stray replaced this often all along (0: none)
    bool library;                       // the victim is remote::Connection
    int victims;
};

void PrintTo(const StrayCase& c, std::ostream* os)
{
    *os << c.label;
}

class StrayTokenTest : public JoiningTest, public ::testing::WithParamInterface<StrayCase> {};

}  // namespace

TEST_P(StrayTokenTest, NoVictimWithATokenIsCrossed)
{
    const StrayCase& c = GetParam();
    const int port = launch(3000);
    ASSERT_GT(port, 0);
    kvtest::FdCapture quiet(2);
    // The library's clients come from the address that the system picks to
    // reach the server; the others choose theirs.
    std::string source = address(41);
    const std::string server = server_address(42);
    if (c.library) {
        Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
        ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length);
        char text[INET_ADDRSTRLEN];
        source = ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    }
    Stray spam(source, port, c.every);
    int crossed = 0;
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < c.victims; i++) {
        std::string failure;
        if (c.library) {
            library_client(server, port, &failure);
        } else {
            failure = token_join_from(source, port, i, c.between, c.stray_between).failure;
        }
        crossed += failure.find("notified") != std::string::npos ? 1 : 0;
        failed += failure.empty() ? 0 : 1;
        if (first_failure.empty()) {
            first_failure = failure;
        }
    }
    EXPECT_EQ(crossed, 0) << first_failure;
    EXPECT_EQ(failed, 0) << first_failure << "\n" << quiet.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Strays, StrayTokenTest,
    ::testing::Values(StrayCase{"stray_between_connects_100ms", 100ms, true, 0ms, false, 20},
                      StrayCase{"stray_between_connects_300ms", 300ms, true, 0ms, false, 8},
                      StrayCase{"stray_replaced_every_20ms_victim_waits_2ms", 2ms, false, 20ms, false, 100},
                      StrayCase{"stray_replaced_every_20ms_and_between", 2ms, true, 20ms, false, 50},
                      StrayCase{"library_clients_under_stray_spam", 0ms, false, 2ms, true, 100}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(JoiningTest, ClientLibraryConnectsAnywayWhenItsTurnIsHeldForever)
{
    const int port = launch(long_pairing_ms);
    ASSERT_GT(port, 0);
    const std::string server = server_address(33);
    Fd holder = hold_connect_turn(server);
    ASSERT_TRUE(holder);
    const auto start = Clock::now();
    std::string failure;
    EXPECT_GE(library_client(server, port, &failure), 0) << failure;
    // It waited for its turn before giving up on it.
    EXPECT_GE(Clock::now() - start, remote::detail::connect_lock_wait);
}

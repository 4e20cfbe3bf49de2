// Socket endpoints over real sockets on 127.0.0.1. Every socket a test can block
// on carries a receive time-out, so a fault shows as a failure, not a hang.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/net/connection.hpp"
#include "kestrelvaunty/net/peer.hpp"
#include "kestrelvaunty/net/server.hpp"
#include "support/capture.hpp"
#include "support/net.hpp"

using namespace kestrelvaunty;

// ---------------------------------------------------------------------------
// Fault injection: the library's calls to socket, setsockopt and listen land
// here first. Armed, the next matching call fails with the chosen errno; idle,
// every call goes straight to the C library.
namespace {

using kvtest::is_open;

// Holds the name of the call to fail next, or null when idle. The slot is global, so the first
// thread to make the matching call takes the failure, whichever thread armed it.
std::atomic<const char*> g_fail_call{nullptr};
// Read only after a thread has claimed the armed name, which is why the value has to be in place
// before the name is published.
std::atomic<int> g_fail_errno{0};
// What the real socket() returned last, -1 included. An injected failure leaves it unchanged. A
// test needs it when a create function gives back null, since no record is left to read the
// descriptor from.
std::atomic<int> g_last_socket{-1};

// The errno goes in first and the name second. In the other order, a call on another thread could
// claim the failure and pick up the previous errno.
void inject_failure(const char* call, int error)
{
    g_fail_errno = error;
    g_fail_call = call;
}

// Tells a wrapper whether it must fail now. A failure is one-shot: claiming it also disarms it, so
// a second call of the same name goes through to the C library.
bool take_failure(const char* call)
{
    const char* armed = g_fail_call.load();
    // The name is compared before the exchange, so a call to socket leaves an armed "listen" in
    // place. When two threads match at once, the exchange lets one win and the other proceeds
    // normally.
    if (armed == nullptr || std::strcmp(armed, call) != 0 || !g_fail_call.compare_exchange_strong(armed, nullptr)) {
        return false;
    }
    errno = g_fail_errno;
    return true;
}

// RTLD_NEXT looks the name up in the objects loaded after this one, which finds the C library's
// function. A plain call by name from inside a wrapper would come back to the wrapper and recurse
// without end.
template <typename Fn>
Fn next_symbol(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Defined in the test program with C linkage, so the dynamic linker resolves calls to this name
// here. The tests' own ::socket calls pass through too, so a failure must be armed right before
// the library call it is meant for.
extern "C" int socket(int domain, int type, int protocol) noexcept
{
    // Looked up once, on the first call; initialising a function-local static is thread-safe, so
    // concurrent first calls are no problem.
    static const auto real = next_symbol<int (*)(int, int, int)>("socket");
    if (take_failure("socket")) {
        return -1;
    }
    const int fd = real(domain, type, protocol);
    g_last_socket = fd;
    return fd;
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept
{
    static const auto real = next_symbol<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
    // An armed failure returns before the real call, so the option on the descriptor stays as it
    // was.
    if (take_failure("setsockopt")) {
        return -1;
    }
    return real(fd, level, name, value, length);
}

extern "C" int listen(int fd, int backlog) noexcept
{
    static const auto real = next_symbol<int (*)(int, int)>("listen");
    // When this fails on request the socket has already been bound, which lets a test reach the
    // step between a good bind and a bad listen.
    if (take_failure("listen")) {
        return -1;
    }
    return real(fd, backlog);
}

// ---------------------------------------------------------------------------
namespace {

// Two seconds and no microseconds: far longer than a loopback exchange takes, short enough that a
// stuck test ends soon.
constexpr timeval kTimeout{2, 0};

// Sets both directions. On a listening socket the receive limit also bounds accept, and on Linux
// the send limit also bounds connect.
void bound_waits(int fd)
{
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kTimeout, sizeof kTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kTimeout, sizeof kTimeout);
}

// Port and address are stored in network byte order. Port 0 in a bind asks the system to choose a
// free port.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Asks the system for the bound port instead of trusting a record's own fields. The address starts
// zeroed, so a failed getsockname gives 0, as does a socket that is not bound yet.
uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Returns a connected descriptor that the caller closes, or -1 when the connection is refused. The
// kernel completes the handshake from the listen queue, so one thread can call this first and
// accept afterwards.
int tcp_connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bound_waits(fd);
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A UDP socket on 127.0.0.1 that talks to `port` only.
int udp_peer(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    bound_waits(fd);
    // Binding to port 0 gives the peer its own port before it sends anything, so port_of can be
    // compared with the sender address the endpoint records.
    const sockaddr_in self = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    const sockaddr_in to = loopback(port);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return fd;
}

// A port free right now, from below the ephemeral range, where no outgoing
// connection can take it before the test binds it.
uint16_t free_port(int type)
{
    const int port = type == SERV_TCP ? kvtest::free_tcp_port_pair() : kvtest::free_udp_port();
    return port > 0 ? static_cast<uint16_t>(port) : 0;
}

std::string received(int fd)
{
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
        ADD_FAILURE() << "peer receive failed: " << std::strerror(errno);
        return "<none>";
    }
    return std::string(buf, static_cast<size_t>(n));
}

// Returns void because ASSERT_EQ leaves the function with a plain return. That stops only this
// helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void peer_send(int fd, std::string_view bytes)
{
    // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error, where SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Puts a backslash before each character with a meaning in the pattern syntax: "server_tcp.cpp"
// becomes "server_tcp\.cpp", so the dot matches a dot and nothing else.
std::string regex_escape(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The pattern of one whole report line; `system` is the perror form's detail
// (itself a pattern), null for the message form.
std::regex report_line(const char* file, const char* message, const char* system)
{
    // The line number is left open, so edits that move code in the library do not break the tests.
    std::string pattern = "Erreur dans le fichier " + regex_escape(file) + " ligne [0-9]+, " + regex_escape(message);
    if (system != nullptr) {
        // In this form the message ends with a blank, so "Impossible de bind la socket " and
        // "Address already in use" join as "Impossible de bind la socket : Address already in
        // use". The detail is not escaped, which allows alternatives such as (a|b).
        pattern += std::string(": ") + system;
    }
    // The newline belongs to the pattern. With regex_match, which must consume the whole text, a
    // second report or stray output makes the check fail.
    return std::regex(pattern + "\n");
}

// Supplies the suffix of the parameterised test names, so a failing run shows Tcp or Udp in place
// of an index.
std::string type_name(const testing::TestParamInfo<int>& info)
{
    return info.param == SERV_TCP ? "Tcp" : "Udp";
}

// A bound endpoint of either type with one peer on 127.0.0.1. For TCP the
// connection is already accepted; for UDP prime() makes the peer the sender
// that the endpoint answers.
struct Link {
    // Owned by this struct. A test that closes the endpoint itself must set this to null, or the
    // destructor would release it a second time.
    Server* s = nullptr;
    // Owned as well, with -1 for none. A test that closes it early resets it, because the number
    // may by then belong to another descriptor.
    int peer = -1;
    uint16_t port = 0;

    // Builds the link in the order the socket calls need: create, bind, read back the chosen port,
    // connect the peer, accept. It can stop at any assertion, so callers have to check for a fatal
    // failure before using the members.
    void open(int type)
    {
        s = type == SERV_TCP ? server_create_tcp() : server_create_udp();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->bind(s, 0), 1) << "bind failed; the record is gone";
        // Must come before accept, because this limit is what keeps a missing connection from
        // blocking it for ever. For UDP the same descriptor also serves receive.
        bound_waits(s->socket_fd);
        port = port_of(s->socket_fd);
        ASSERT_NE(port, 0);
        if (type == SERV_TCP) {
            peer = tcp_connect(port);
            ASSERT_GE(peer, 0);
            ASSERT_EQ(s->accept(s), 1);
            // TCP receive and send use the accepted descriptor and not the listening one, so it
            // needs limits of its own.
            bound_waits(s->client_fd);
        } else {
            peer = udp_peer(port);
        }
    }

    // UDP send goes to the address stored by the last receive, which is all zero on a new
    // endpoint. One two-byte message from the peer fills it in.
    void prime()
    {
        ASSERT_NO_FATAL_FAILURE(peer_send(peer, "hi"));
        char buf[8];
        ASSERT_EQ(s->receive(s, buf, sizeof buf), 2);
    }

    ~Link()
    {
        if (peer >= 0) {
            ::close(peer);
        }
        if (s != nullptr) {
            // server_close leaves an accepted connection open, so it is closed here first, while
            // the record can still be read. The type is checked because only a TCP record has such
            // a connection.
            if (s->type == SERV_TCP && s->client_fd >= 0) {
                ::close(s->client_fd);
            }
            server_close(s);
        }
    }
};

class NetLink : public testing::TestWithParam<int> {
protected:
    // When this fails fatally, GoogleTest skips the test body, so the tests below can rely on a
    // working link.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(link.open(GetParam())); }
    bool tcp() const { return GetParam() == SERV_TCP; }
    Link link;
};

// Runs each NetLink test twice, once over TCP and once over UDP; tcp() tells the body which one it
// is in.
INSTANTIATE_TEST_SUITE_P(Types, NetLink, testing::Values(SERV_TCP, SERV_UDP), type_name);

}  // namespace

// ---------------------------------------------------------------------------
// Error codes.

TEST(NetErrorCodes, TextsIndexedByCode)
{
    // Pairs each code with its text explicitly, so the check does not depend on the order or the
    // numeric values of the codes.
    const std::pair<int, const char*> rows[] = {
        {SERR_OK, "Reussite"},
        {SERR_SOCKET, "Erreur lors de la creation de la socket"},
        {SERR_BIND, "Erreur lors du bind de la socket"},
        {SERR_ACCEPT, "Erreur lors l'acceptation d'une connexion TCP"},
        {SERR_RECEIVE, "Erreur lors de la reception des données"},
        {SERR_SEND, "Erreur lors de l'envoi des données"},
        {SERR_CLOSE, "Erreur lors de la fermeture de la socket"},
        {SERR_TYPE, "Erreur mauvais type de socket"},
    };
    for (const auto& [code, text] : rows) {
        // The code is used directly as an index, so adding or reordering codes means changing the
        // text table in step.
        EXPECT_STREQ(serrlib[code], text) << "code " << code;
    }
}

TEST(NetErrorCodes, EachThreadHasItsOwn)
{
    Server* u = server_create_udp();
    ASSERT_NE(u, nullptr);
    kvtest::FdCapture capture(2);

    // Puts a known failure on the main thread before the worker starts. A shared variable would
    // show SERR_TYPE in the worker, or SERR_SEND back here.
    EXPECT_EQ(server_close_client(u), 0);
    ASSERT_EQ(serrno, SERR_TYPE);

    int at_start = -1;
    int after_failure = -1;
    std::thread worker([&] {
        at_start = serrno;
        // A record without a connection makes send fail at once, so the worker gets its own error
        // code without needing a peer.
        Server none = server_tcp_connection(-1);
        EXPECT_EQ(server_send_tcp(&none, "x"), 0);
        after_failure = serrno;
    });
    // Joining makes the two values written by the worker visible here; reading them earlier would
    // be a data race.
    worker.join();
    capture.finish();

    EXPECT_EQ(at_start, SERR_OK) << "a new thread starts at SERR_OK";
    EXPECT_EQ(after_failure, SERR_SEND);
    EXPECT_EQ(serrno, SERR_TYPE) << "the worker's failure leaked into this thread";
    server_close(u);
}

TEST(NetErrorCodes, FailureCodeSurvivesLaterSuccesses)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_TCP));
    Server* u = server_create_udp();
    ASSERT_NE(u, nullptr);
    {
        kvtest::FdCapture capture(2);
        ASSERT_EQ(server_close_client(u), 0);
    }
    ASSERT_EQ(serrno, SERR_TYPE);

    char buf[16];
    int second = -1;
    const std::pair<const char*, std::function<bool()>> successes[] = {
        {"receive", [&] { return ::send(link.peer, "ab", 2, 0) == 2 && link.s->receive(link.s, buf, 8) == 2; }},
        {"send", [&] { return link.s->send(link.s, "cd") == 1 && received(link.peer) == "cd"; }},
        {"receive after peer close",
         [&] {
             ::shutdown(link.peer, SHUT_WR);
             return link.s->receive(link.s, buf, 8) == 0;
         }},
        {"accept",
         [&] {
             ::close(link.s->client_fd);
             second = tcp_connect(link.port);
             return second >= 0 && link.s->accept(link.s) == 1;
         }},
        {"bind", [&] { return u->bind(u, 0) == 1; }},
        {"clone",
         [&] {
             Server* c = server_clone(u);
             std::free(c);
             return c != nullptr;
         }},
        {"close",
         [&] {
             server_close(u);
             u = nullptr;
             return true;
         }},
    };
    for (const auto& [name, step] : successes) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(step());
        EXPECT_EQ(serrno, SERR_TYPE);
    }
    if (second >= 0) {
        ::close(second);
    }
    server_close(u);
}

// ---------------------------------------------------------------------------
// Construction and bind.

class NetCreate : public testing::TestWithParam<int> {};
// A separate fixture from NetLink, because these tests start from an endpoint that is neither
// bound nor connected.
INSTANTIATE_TEST_SUITE_P(Types, NetCreate, testing::Values(SERV_TCP, SERV_UDP), type_name);

TEST_P(NetCreate, FillsSlotsAndStartingFields)
{
    struct Expected {
        Server* (*create)();
        int socket_type;
        int (*bind)(Server*, int);
        ssize_t (*receive)(Server*, char*, size_t);
        int (*send)(Server*, const char*);
        int (*accept)(Server*);
    };
    const Expected e = GetParam() == SERV_TCP ? Expected{server_create_tcp,  SOCK_STREAM,     server_bind_tcp,
                                                         server_receive_tcp, server_send_tcp, server_accept_tcp}
                                              : Expected{server_create_udp,  SOCK_DGRAM,      server_bind,
                                                         server_receive_udp, server_send_udp, nullptr};
    Server* s = e.create();
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(s->type, GetParam());
    EXPECT_EQ(s->bind, e.bind);
    EXPECT_EQ(s->receive, e.receive);
    EXPECT_EQ(s->send, e.send);
    EXPECT_EQ(s->accept, e.accept);
    EXPECT_EQ(s->client_addr_len, 16u);
    const sockaddr_in zero{};
    EXPECT_EQ(std::memcmp(&s->local_addr, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&s->client_addr, &zero, sizeof zero), 0);
    if (GetParam() == SERV_TCP) {
        EXPECT_EQ(s->client_fd, -1);
    }

    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(s->socket_fd, SOL_SOCKET, SO_TYPE, &value, &len), 0);
    EXPECT_EQ(value, e.socket_type);
    ASSERT_EQ(::getsockopt(s->socket_fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
    EXPECT_EQ(value != 0, GetParam() == SERV_TCP) << "only TCP asks for address reuse";
    server_close(s);
}

TEST_P(NetCreate, BindFillsLocalAddressFromLowSixteenBitsOfPort)
{
    Server* s = GetParam() == SERV_TCP ? server_create_tcp() : server_create_udp();
    ASSERT_NE(s, nullptr);
    const uint16_t port = free_port(GetParam());
    ASSERT_NE(port, 0);

    // Port 40000, for example, is passed as 40000 + 65536 = 105536, and its low sixteen bits are
    // 40000 again. The higher bits are dropped, not refused.
    ASSERT_EQ(s->bind(s, port + 0x10000), 1);
    EXPECT_EQ(s->local_addr.sin_family, AF_INET);
    EXPECT_EQ(s->local_addr.sin_port, htons(port));
    EXPECT_EQ(s->local_addr.sin_addr.s_addr, htonl(INADDR_ANY));
    const unsigned char zeros[sizeof s->local_addr.sin_zero] = {};
    EXPECT_EQ(std::memcmp(s->local_addr.sin_zero, zeros, sizeof zeros), 0);
    // The check above reads the record; this one reads the kernel, so the two cannot drift apart
    // unnoticed.
    EXPECT_EQ(port_of(s->socket_fd), port);

    int listening = -1;
    socklen_t len = sizeof listening;
    // SO_ACCEPTCONN is nonzero once listen has succeeded on a socket, and stays 0 for a datagram
    // socket.
    ASSERT_EQ(::getsockopt(s->socket_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_EQ(listening != 0, GetParam() == SERV_TCP) << "TCP bind also listens";
    server_close(s);
}

TEST_P(NetCreate, BindToOneAddressAndPortZeroRecordsWhatTheSystemBound)
{
    Server* s = GetParam() == SERV_TCP ? server_create_tcp() : server_create_udp();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(server_local_port(s), -1);  // not bound yet
    const in_addr loopback_address{htonl(INADDR_LOOPBACK)};
    ASSERT_EQ(GetParam() == SERV_TCP ? server_bind_tcp_on(s, loopback_address, 0)
                                     : server_bind_on(s, loopback_address, 0),
              1);
    const int chosen = server_local_port(s);
    EXPECT_GT(chosen, 0);
    EXPECT_EQ(chosen, port_of(s->socket_fd));
    EXPECT_EQ(s->local_addr.sin_family, AF_INET);
    EXPECT_EQ(s->local_addr.sin_port, htons(static_cast<uint16_t>(chosen)));
    EXPECT_EQ(s->local_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    server_close(s);
    EXPECT_EQ(server_local_port(nullptr), -1);
}

TEST(NetTcp, TryBindFailsQuietlyAndLeavesTheEndpointUsable)
{
    // Keeps the port occupied. It also listens, because on Linux a listening socket blocks a
    // second bind even when address reuse is asked for.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    Server* s = server_create_tcp();
    ASSERT_NE(s, nullptr);
    serrno = SERR_OK;
    kvtest::FdCapture errors(2);
    EXPECT_EQ(server_try_bind_tcp(s, in_addr{htonl(INADDR_ANY)}, port_of(holder)), 0);
    // Unlike the bind slot, this variant writes no report and keeps the record alive on failure,
    // so a caller can try several ports in turn. The error code is still set.
    EXPECT_EQ(errors.finish(), "");
    EXPECT_EQ(serrno, SERR_BIND);
    EXPECT_TRUE(is_open(s->socket_fd));
    const sockaddr_in zero{};
    // A refused attempt must not leave the wanted port behind in the record.
    EXPECT_EQ(std::memcmp(&s->local_addr, &zero, sizeof zero), 0);
    // The same endpoint binds to another port afterwards, and listens.
    ASSERT_EQ(server_try_bind_tcp(s, in_addr{htonl(INADDR_ANY)}, 0), 1);
    EXPECT_GT(server_local_port(s), 0);
    // A successful connect shows that the second attempt reached listen and not just bind.
    const int client = tcp_connect(static_cast<uint16_t>(server_local_port(s)));
    EXPECT_GE(client, 0);
    ::close(client);
    server_close(s);
    ::close(holder);
}

TEST(NetAddress, ParsesDottedQuadsOnly)
{
    struct Case {
        const char* text;
        const char* expected;  // the address read back, null when refused
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"},  {"255.255.255.255", "255.255.255.255"},
        {"10.1.2.3", "10.1.2.3"},   {"", nullptr},           {"localhost", nullptr},
        {"256.0.0.1", nullptr},     {"1.2.3", nullptr},      {"1.2.3.4.5", nullptr},
        {" 127.0.0.1", nullptr},    {"127.0.0.1 ", nullptr}, {"127.0.0.1:80", nullptr},
        {"::1", nullptr},           {"0x7f.0.0.1", nullptr}, {"127.0.0.-1", nullptr},
    };
    for (const Case& c : cases) {
        in_addr address{htonl(0x01020304)};
        EXPECT_EQ(server_parse_ipv4(c.text, &address), c.expected != nullptr ? 1 : 0) << c.text;
        EXPECT_EQ(server_parse_ipv4(c.text, nullptr), c.expected != nullptr ? 1 : 0) << c.text;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        EXPECT_STREQ(text, c.expected != nullptr ? c.expected : "1.2.3.4") << c.text << ": untouched when refused";
    }
    EXPECT_EQ(server_parse_ipv4(nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Failure reports: each failing step, its result, its code and its one line.

namespace {

// One row per failing step. The message must match exactly, including the blank that ends it in
// the form with a system text.
struct FailureCase {
    // Becomes part of the test name, so it may hold only letters, digits and underscores and must
    // be unique in the table.
    const char* name;
    std::function<void()> run;  // makes the step fail and checks its result
    int code;
    const char* file;
    const char* message;
    const char* system;  // pattern of the system's text; null for message form
};

// Binds `s` to a port that another socket of the same type holds.
void bind_held_port(Server* s, int socket_type)
{
    const int holder = ::socket(AF_INET, socket_type, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    if (socket_type == SOCK_STREAM) {
        // Only a stream socket can listen; for a datagram socket the bind alone holds the port.
        ASSERT_EQ(::listen(holder, 1), 0);
    }
    // Copied beforehand because a failed bind through this slot releases the record, and s must
    // not be read after the call.
    const int fd = s->socket_fd;
    EXPECT_EQ(s->bind(s, port_of(holder)), 0);
    EXPECT_FALSE(is_open(fd)) << "the failed endpoint's socket leaked";
    ::close(holder);
}

// The table holds only functions, so no socket is created until a test runs its row.
const FailureCase kFailures[] = {
    {"CreateTcpSocket",
     [] {
         inject_failure("socket", EMFILE);
         EXPECT_EQ(server_create_tcp(), nullptr);
     },
     SERR_SOCKET, "server_tcp.cpp", "Impossible de créer la socket ", "Too many open files"},
    {"CreateTcpOption",
     [] {
         // The real socket call succeeds and the option after it fails, so create has an open
         // descriptor to clean up before it returns null.
         inject_failure("setsockopt", ENOMEM);
         EXPECT_EQ(server_create_tcp(), nullptr);
         EXPECT_FALSE(is_open(g_last_socket)) << "the socket leaked";
     },
     SERR_SOCKET, "server_tcp.cpp", "Impossible de modifier les options de la socket ", "Cannot allocate memory"},
    {"CreateUdpSocket",
     [] {
         inject_failure("socket", EMFILE);
         EXPECT_EQ(server_create_udp(), nullptr);
     },
     SERR_SOCKET, "server_udp.cpp", "Impossible de créer la socket ", "Too many open files"},
    {"BindTcpHeldPort", [] { bind_held_port(server_create_tcp(), SOCK_STREAM); }, SERR_BIND, "server_tcp.cpp",
     "Impossible de bind la socket ", "Address already in use"},
    {"BindUdpHeldPort", [] { bind_held_port(server_create_udp(), SOCK_DGRAM); }, SERR_BIND, "server_udp.cpp",
     "Impossible de bind la socket ", "Address already in use"},
    {"ListenTcp",
     [] {
         Server* s = server_create_tcp();
         const int fd = s->socket_fd;
         // Bind to port 0 succeeds and only listen fails. The code is the same SERR_BIND as for a
         // failed bind; the message tells them apart.
         inject_failure("listen", EADDRINUSE);
         EXPECT_EQ(s->bind(s, 0), 0);
         EXPECT_FALSE(is_open(fd)) << "the socket leaked";
     },
     SERR_BIND, "server_tcp.cpp", "Impossible d'ecouter ", "Address already in use"},
    {"AcceptNotListening",
     [] {
         Server* s = server_create_tcp();
         // The socket was never bound or listening, so the system answers with EINVAL.
         EXPECT_EQ(s->accept(s), 0);
         EXPECT_EQ(s->client_fd, -1);
         server_close(s);
     },
     SERR_ACCEPT, "server_tcp.cpp", "Impossible d'accepter ", "Invalid argument"},
    {"ReceiveTcpWithoutConnection",
     [] {
         Server* s = server_create_tcp();
         char buf[8];
         // A new TCP record has client_fd -1, so the read fails with EBADF.
         EXPECT_EQ(s->receive(s, buf, sizeof buf), -1);
         server_close(s);
     },
     SERR_RECEIVE, "server_tcp.cpp", "Impossible de récupèrer les données ", "Bad file descriptor"},
    {"ReceiveUdpClosedSocket",
     [] {
         Server* u = server_create_udp();
         // A copy on the stack gets the invalid descriptor, while u keeps the real one and can be
         // closed normally at the end.
         Server dead = *u;
         dead.socket_fd = -1;
         char buf[8];
         EXPECT_EQ(dead.receive(&dead, buf, sizeof buf), -1);
         server_close(u);
     },
     SERR_RECEIVE, "server_udp.cpp", "Impossible de récupèrer les données ", "Bad file descriptor"},
    {"SendTcpWithoutConnection",
     [] {
         Server* s = server_create_tcp();
         EXPECT_EQ(s->send(s, "x"), 0);
         server_close(s);
     },
     SERR_SEND, "server_tcp.cpp", "Impossible d'envoyer les données ", "Bad file descriptor"},
    {"SendUdpBeforeAnySender",
     [] {
         // client_addr is still all zero: port 0 is no destination.
         Server* u = server_create_udp();
         EXPECT_EQ(u->send(u, "x"), 0);
         server_close(u);
     },
     SERR_SEND, "server_udp.cpp", "Impossible d'envoyer les données ", "Invalid argument"},
    {"CloseClientOnUdp",
     [] {
         Server* u = server_create_udp();
         const int fd = u->socket_fd;
         // The type is checked before anything is closed, and no system call has failed, so the
         // report carries no system text.
         EXPECT_EQ(server_close_client(u), 0);
         EXPECT_TRUE(is_open(fd)) << "nothing may be closed";
         server_close(u);
     },
     SERR_TYPE, "server_tcp.cpp", "Type de la socket incorrect", nullptr},
    {"CloseClientWithoutConnection",
     [] {
         Server* s = server_create_tcp();
         EXPECT_EQ(server_close_client(s), 0);
         EXPECT_EQ(s->client_fd, -1);
         server_close(s);
     },
     SERR_CLOSE, "server_tcp.cpp", "Impossible de fermer la socket ", "Bad file descriptor"},
    {"CloseReportsFromUdpModuleForTcp",
     [] {
         // A TCP record whose socket is already gone: closing fails, the
         // record is released all the same (the leak checker watches).
         const Server gone = server_tcp_connection(-1);
         // server_close releases the record it is given, so it needs one from the heap; cloning
         // the stack record provides it.
         server_close(server_clone(&gone));
     },
     SERR_CLOSE, "server_udp.cpp", "Impossible de fermer la socket ", "Bad file descriptor"},
};

// GoogleTest finds this by argument type and prints the name; without it a failing parameter would
// be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetFailure : public testing::TestWithParam<FailureCase> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Steps, NetFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_P(NetFailure, SetsCodeAndWritesOneReport)
{
    const FailureCase& c = GetParam();
    // Cleared first, so a code left by an earlier test cannot pass for the one expected here.
    serrno = SERR_OK;
    kvtest::FdCapture capture(2);
    c.run();
    const std::string text = capture.finish();
    // Disarms a failure that the step did not use up; otherwise it would strike the next matching
    // call in a later test.
    g_fail_call = nullptr;

    EXPECT_EQ(serrno, c.code);
    // Exactly one line is accepted, so a step that reports twice fails just like one that stays
    // silent.
    EXPECT_TRUE(std::regex_match(text, report_line(c.file, c.message, c.system))) << "report was: " << text;
}

// The held-port report, written out in full.
TEST(NetFailureLine, BindOfHeldPortNamesTheSystemReason)
{
    kvtest::FdCapture capture(2);
    // The expected text below is spelled out and not built with report_line, so a mistake in that
    // helper would show as a disagreement here.
    bind_held_port(server_create_tcp(), SOCK_STREAM);
    const std::string text = capture.finish();
    EXPECT_EQ(serrno, SERR_BIND);
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Erreur dans le fichier server_tcp.cpp ligne [0-9]+, Impossible de bind la socket : "
                         "Address already in use\n")))
        << text;
}

// ---------------------------------------------------------------------------
// Receive and send, both types.

TEST_P(NetLink, ReceiveZeroFillsTheSizeBytesOnly)
{
    char buf[16];
    // A filler that is neither zero nor part of the message makes both cleared and untouched bytes
    // visible.
    std::memset(buf, 'X', sizeof buf);
    ASSERT_NO_FATAL_FAILURE(peer_send(link.peer, "abcdef"));
    ASSERT_EQ(link.s->receive(link.s, buf, 10), 6);
    // Six bytes arrive and positions 6 to 9 are zeroed, up to the size of 10. The explicit length
    // keeps the string from ending at the first zero.
    EXPECT_EQ(std::string(buf, 10), std::string("abcdef\0\0\0\0", 10));
    EXPECT_EQ(std::string(buf + 10, 6), "XXXXXX") << "bytes past size were touched";

    // A shorter message clears what the earlier one left behind.
    ASSERT_NO_FATAL_FAILURE(peer_send(link.peer, "abc"));
    ASSERT_EQ(link.s->receive(link.s, buf, 10), 3);
    EXPECT_EQ(std::string(buf, 10), std::string("abc\0\0\0\0\0\0\0", 10));
}

TEST_P(NetLink, ReceiveOfExactlySizeBytesLeavesNoZero)
{
    char buf[12];
    std::memset(buf, 'X', sizeof buf);
    ASSERT_NO_FATAL_FAILURE(peer_send(link.peer, "0123456789"));
    // Ten bytes fill the given size exactly, so no terminator fits. A caller who wants a C string
    // has to pass one byte less than the buffer holds.
    ASSERT_EQ(link.s->receive(link.s, buf, 10), 10);
    EXPECT_EQ(std::memchr(buf, '\0', 10), nullptr);
    EXPECT_EQ(std::string(buf, 12), "0123456789XX");
}

TEST_P(NetLink, SendCarriesTheTextWithoutItsTerminator)
{
    if (!tcp()) {
        ASSERT_NO_FATAL_FAILURE(link.prime());
    }
    for (const std::string text : {"hello", "", "Bonjour, ça va ?\n"}) {
        SCOPED_TRACE(text);
        kvtest::FdCapture capture(2);
        ASSERT_EQ(link.s->send(link.s, text.c_str()), 1);
        if (tcp()) {
            // An empty text sends no bytes: the marker comes first.
            ASSERT_EQ(link.s->send(link.s, "|"), 1);
            EXPECT_EQ(received(link.peer), text + "|");
        } else {
            EXPECT_EQ(received(link.peer), text) << "one datagram, empty for an empty text";
        }
        EXPECT_EQ(capture.finish(), "");
    }
}

TEST_P(NetLink, CloneCopiesEveryField)
{
    if (!tcp()) {
        // Fills client_addr with a real sender, so the comparison below does not just match zeros
        // with zeros.
        ASSERT_NO_FATAL_FAILURE(link.prime());
    }
    const Server* s = link.s;
    Server* c = server_clone(s);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, s);
    EXPECT_EQ(c->type, s->type);
    // The same number, not a duplicate from dup. Closing it through either record closes it for
    // both, so one of them has to be chosen as the owner.
    EXPECT_EQ(c->socket_fd, s->socket_fd);
    EXPECT_EQ(c->client_fd, s->client_fd);
    EXPECT_EQ(std::memcmp(&c->local_addr, &s->local_addr, sizeof s->local_addr), 0);
    EXPECT_EQ(std::memcmp(&c->client_addr, &s->client_addr, sizeof s->client_addr), 0);
    EXPECT_EQ(c->client_addr_len, s->client_addr_len);
    EXPECT_EQ(c->bind, s->bind);
    EXPECT_EQ(c->receive, s->receive);
    EXPECT_EQ(c->send, s->send);
    EXPECT_EQ(c->accept, s->accept);
    if (!tcp()) {
        EXPECT_EQ(c->client_addr.sin_port, htons(port_of(link.peer))) << "the copied sender is the peer";
    }
    // Frees the copy alone; both descriptors still belong to the link.
    std::free(c);
}

namespace {
// The empty body is enough: having a handler makes the blocked call return, whereas the default
// action of SIGUSR1 would end the process.
void ignore_signal(int) {}
}  // namespace

TEST_P(NetLink, ReceiveWaitsOnThroughASignal)
{
    // No SA_RESTART, and the socket has a time-out: the interrupted call comes
    // back with EINTR, which the endpoint must wait through.
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t receiver = ::pthread_self();
    const int peer = link.peer;
    std::thread sender([receiver, peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::pthread_kill(receiver, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::send(peer, "late", 4, MSG_NOSIGNAL);
    });
    char buf[16];
    kvtest::FdCapture capture(2);
    const ssize_t n = link.s->receive(link.s, buf, sizeof buf);
    const std::string reports = capture.finish();
    sender.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(n, 4);
    EXPECT_STREQ(buf, "late");
    EXPECT_EQ(reports, "");
}

// ---------------------------------------------------------------------------
// TCP connections.

TEST(NetTcp, ReceiveAfterPeerCloseIsZeroAndKeepsCode)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_TCP));
    ::close(link.peer);
    link.peer = -1;
    // Any code other than the one receive would set will do; end of stream is a result, not a
    // failure, and must leave it alone.
    serrno = SERR_ACCEPT;
    char buf[8];
    kvtest::FdCapture capture(2);
    EXPECT_EQ(link.s->receive(link.s, buf, sizeof buf), 0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(serrno, SERR_ACCEPT);
}

TEST(NetTcp, FailedAcceptLeavesNoConnection)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_TCP));
    // Kept because the failed accept sets client_fd to -1, after which the test holds the only
    // copy and has to close it.
    const int first = link.s->client_fd;
    // A listening socket that has been shut down refuses every accept.
    ASSERT_EQ(::shutdown(link.s->socket_fd, SHUT_RDWR), 0);

    kvtest::FdCapture capture(2);
    EXPECT_EQ(link.s->accept(link.s), 0);
    EXPECT_EQ(serrno, SERR_ACCEPT);
    EXPECT_EQ(link.s->client_fd, -1);
    char buf[8];
    // Receiving now fails on -1, so a caller that ignores the failed accept cannot go on reading
    // from the old connection.
    EXPECT_EQ(link.s->receive(link.s, buf, sizeof buf), -1);
    EXPECT_EQ(serrno, SERR_RECEIVE);
    const std::string text = capture.finish();

    EXPECT_TRUE(std::regex_match(
        text, std::regex("Erreur dans le fichier server_tcp\\.cpp ligne [0-9]+, Impossible d'accepter : [^\n]+\n"
                         "Erreur dans le fichier server_tcp\\.cpp ligne [0-9]+, Impossible de récupèrer les "
                         "données : Bad file descriptor\n")))
        << text;
    EXPECT_TRUE(is_open(first)) << "a failed accept must not close the previous connection";
    ::close(first);
}

TEST(NetTcp, AcceptReplacesConnectionWithoutClosingIt)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_TCP));
    // After the next accept the record no longer knows this descriptor, so the caller who still
    // wants it, or has to close it, must save it first.
    const int first = link.s->client_fd;
    const int second_peer = tcp_connect(link.port);
    ASSERT_GE(second_peer, 0);
    ASSERT_EQ(link.s->accept(link.s), 1);
    EXPECT_NE(link.s->client_fd, first);

    // Written straight to the saved descriptor, since the record's send now goes to the second
    // peer.
    ASSERT_EQ(::write(first, "one", 3), 3) << "the earlier connection must stay open";
    EXPECT_EQ(received(link.peer), "one");
    ASSERT_EQ(link.s->send(link.s, "two"), 1);
    EXPECT_EQ(received(second_peer), "two");
    ::close(first);
    ::close(second_peer);
}

TEST(NetTcp, EndedCloneLeavesSourceAccepting)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_TCP));
    // Serving one connection through a clone leaves the source free to accept the next one; the
    // clone shares both descriptors.
    Server* clone = server_clone(link.s);
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(server_close_client(clone), 1);
    // Not server_close, which would also close the listening socket that the source still uses.
    std::free(clone);
    link.s->client_fd = -1;  // the clone owned that connection and closed it
    // An empty result is end of stream, which shows that the connection was really closed and not
    // just forgotten by the clone.
    EXPECT_EQ(received(link.peer), "") << "the clone's connection is closed";

    const int next = tcp_connect(link.port);
    ASSERT_GE(next, 0);
    ASSERT_EQ(link.s->accept(link.s), 1);
    bound_waits(link.s->client_fd);
    ASSERT_NO_FATAL_FAILURE(peer_send(next, "again"));
    char buf[16];
    EXPECT_EQ(link.s->receive(link.s, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "again");
    ::close(next);
}

TEST(NetTcp, ClosingListenerLeavesClonesUsable)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_TCP));
    Server* clone = server_clone(link.s);
    ASSERT_NE(clone, nullptr);
    // Closes the listening socket and releases the source record, but not the accepted connection,
    // which the clone still refers to.
    server_close(link.s);
    link.s = nullptr;

    EXPECT_EQ(tcp_connect(link.port), -1) << "the listening socket is closed";
    ASSERT_EQ(clone->send(clone, "ping"), 1);
    EXPECT_EQ(received(link.peer), "ping");
    ASSERT_NO_FATAL_FAILURE(peer_send(link.peer, "pong"));
    char buf[16];
    EXPECT_EQ(clone->receive(clone, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "pong");
    // With the source gone the clone is the last holder of the connection. Its listening
    // descriptor is already closed, so the record is only freed afterwards.
    EXPECT_EQ(server_close_client(clone), 1);
    std::free(clone);
}

// How the peer goes: a reset (linger 0) or an orderly close that the next
// segment turns into a reset. Either way sending must fail, not kill us.
struct GonePeer {
    const char* name;
    bool reset;
};

void PrintTo(const GonePeer& g, std::ostream* os)
{
    *os << g.name;
}

class NetTcpGonePeer : public testing::TestWithParam<GonePeer> {};

INSTANTIATE_TEST_SUITE_P(Ways, NetTcpGonePeer, testing::Values(GonePeer{"Reset", true}, GonePeer{"Closed", false}),
                         [](const testing::TestParamInfo<GonePeer>& info) { return info.param.name; });

TEST_P(NetTcpGonePeer, SendFailsAndProcessGoesOn)
{
    // Default SIGPIPE action, so a send that raised it would end this test.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &previous), 0);

    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_TCP));
    if (GetParam().reset) {
        const linger abort{1, 0};
        ASSERT_EQ(::setsockopt(link.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    ::close(link.peer);
    link.peer = -1;

    kvtest::FdCapture capture(2);
    int result = 1;
    // The first sends may still be accepted locally until the reset arrives.
    for (int i = 0; i < 200 && result == 1; ++i) {
        result = link.s->send(link.s, "data");
        if (result == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const std::string text = capture.finish();
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    ::sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(serrno, SERR_SEND);
    EXPECT_TRUE(std::regex_match(text, report_line("server_tcp.cpp", "Impossible d'envoyer les données ",
                                                   "(Connection reset by peer|Broken pipe)")))
        << text;
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the library changed the application's SIGPIPE handling";
}

// ---------------------------------------------------------------------------
// UDP datagrams.

TEST(NetUdp, LongDatagramIsCutAndTheNextArrivesWhole)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_UDP));
    ASSERT_NO_FATAL_FAILURE(peer_send(link.peer, "abcdefghij"));
    ASSERT_NO_FATAL_FAILURE(peer_send(link.peer, "XYZ"));
    char buf[16];
    // Only four bytes are asked for. The other six, "efghij", are dropped with their datagram, so
    // the next receive starts at a new message.
    ASSERT_EQ(link.s->receive(link.s, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(link.s->receive(link.s, buf, sizeof buf), 3);
    // Three bytes of data and thirteen zeros make up the full sixteen.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("XYZ", 3) + std::string(13, '\0'));
}

TEST(NetUdp, SendAnswersTheLastSender)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_UDP));
    const int a = link.peer;
    const int b = udp_peer(link.port);
    char buf[16];

    ASSERT_NO_FATAL_FAILURE(peer_send(a, "from-a"));
    ASSERT_NO_FATAL_FAILURE(peer_send(b, "from-b"));
    // Both messages already wait on the one socket and are taken in order of arrival, each receive
    // replacing the stored sender.
    ASSERT_EQ(link.s->receive(link.s, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "from-a");
    EXPECT_EQ(link.s->client_addr.sin_port, htons(port_of(a)));
    ASSERT_EQ(link.s->receive(link.s, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "from-b");
    EXPECT_EQ(link.s->client_addr.sin_family, AF_INET);
    EXPECT_EQ(link.s->client_addr.sin_port, htons(port_of(b)));
    EXPECT_EQ(link.s->client_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(link.s->client_addr_len, 16u);

    ASSERT_EQ(link.s->send(link.s, "to-b"), 1);
    EXPECT_EQ(received(b), "to-b");
    pollfd wait_a{a, POLLIN, 0};
    // Zero means that nothing became readable at a within 100 ms; b has already shown that the
    // answer was sent.
    EXPECT_EQ(::poll(&wait_a, 1, 100), 0) << "the earlier sender got the answer";

    // Going back to a shows that the reply address follows each receive and does not stick to the
    // latest new peer.
    ASSERT_NO_FATAL_FAILURE(peer_send(a, "again"));
    ASSERT_EQ(link.s->receive(link.s, buf, sizeof buf), 5);
    ASSERT_EQ(link.s->send(link.s, "to-a"), 1);
    EXPECT_EQ(received(a), "to-a");
    ::close(b);
}

TEST(NetUdp, CloseClientIsRefusedAndEndpointStillWorks)
{
    Link link;
    ASSERT_NO_FATAL_FAILURE(link.open(SERV_UDP));
    serrno = SERR_OK;
    kvtest::FdCapture capture(2);
    EXPECT_EQ(server_close_client(link.s), 0);
    const std::string text = capture.finish();
    EXPECT_EQ(serrno, SERR_TYPE);
    EXPECT_TRUE(std::regex_match(text, report_line("server_tcp.cpp", "Type de la socket incorrect", nullptr))) << text;

    // The refusal must leave the socket and the record as they were, so a normal exchange has to
    // succeed afterwards.
    ASSERT_NO_FATAL_FAILURE(link.prime());
    ASSERT_EQ(link.s->send(link.s, "still here"), 1);
    EXPECT_EQ(received(link.peer), "still here");
}

// --- Operations on one accepted connection ------------------------------------

namespace {

// Both ends of one loopback connection: the server's side and the peer's.
struct Connected {
    kvtest::Fd server;
    kvtest::Fd peer;
};

Connected connected_pair()
{
    Connected c;
    const kvtest::Fd listener = kvtest::listen_tcp();
    if (!listener) {
        return c;
    }
    c.peer = kvtest::connect_tcp(kvtest::local_port(listener.get()));
    c.server = kvtest::Fd(::accept(listener.get(), nullptr, nullptr));
    return c;
}

// Gives -1 when the option cannot be read, a value that no test here expects.
int int_option(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

long timeout_ms(int fd, int name)
{
    timeval value{};
    socklen_t length = sizeof value;
    // A limit of 2500 ms comes back as 2 s and 500000 µs, that is 2 * 1000 + 500. Zero means no
    // limit and -1 a failed call.
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value.tv_sec * 1000 + value.tv_usec / 1000 : -1;
}

}  // namespace

TEST(NetConnection, TuneSetsEveryOptionAndASendLimitOnlyWhenAsked)
{
    Connected c = connected_pair();
    ASSERT_TRUE(c.server && c.peer);
    EXPECT_EQ(server_tune_connection(c.server.get(), ConnectionOptions{}), 1);
    EXPECT_EQ(int_option(c.server.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    // With these values a silent peer gets its first probe after 30 seconds and is given up after
    // three unanswered ones 10 seconds apart, about a minute in all.
    EXPECT_EQ(int_option(c.server.get(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_option(c.server.get(), IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(int_option(c.server.get(), IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(int_option(c.server.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(timeout_ms(c.server.get(), SO_SNDTIMEO), 0);  // no send limit
    ConnectionOptions options;
    options.send_timeout_ms = 2500;
    // Applies the options to a connection that is already tuned, so repeating the call has to be
    // harmless.
    EXPECT_EQ(server_tune_connection(c.server.get(), options), 1);
    EXPECT_EQ(timeout_ms(c.server.get(), SO_SNDTIMEO), 2500);
    EXPECT_EQ(server_limit_reads(c.server.get(), 1200), 1);
    EXPECT_EQ(timeout_ms(c.server.get(), SO_RCVTIMEO), 1200);
}

TEST(NetConnection, WakeEndsABlockedReadAndLeavesTheDescriptorOpen)
{
    Connected c = connected_pair();
    ASSERT_TRUE(c.server && c.peer);
    // recv returns -1 or more, so -2 shows that the reader has not stored a result yet.
    std::atomic<ssize_t> got{-2};
    std::thread reader([&] {
        char byte;
        got = ::recv(c.server.get(), &byte, 1, 0);
    });
    // Lets the reader block first, since ending a read in progress is the point of the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server_wake(c.server.get()), 1);
    reader.join();
    EXPECT_EQ(got.load(), 0);
    // Waking only shuts the connection down. The owner still closes the descriptor, so its number
    // cannot be reused while another thread is reading from it.
    EXPECT_TRUE(is_open(c.server.get()));
    EXPECT_TRUE(kvtest::wait_closed(c.peer.get()));
}

TEST(NetConnection, FailuresAreReportedOnceAndGiveZero)
{
    // A descriptor that is not a socket.
    kvtest::Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const struct {
        const char* label;
        std::function<int()> run;
        const char* message;
        // Tuning with default options tries five settings: keep-alive, its three timings and
        // no-delay. No send limit is asked for, so it adds no sixth line.
        int lines;
    } cases[] = {
        {"tune", [&] { return server_tune_connection(file.get(), ConnectionOptions{}); },
         "Impossible de modifier les options de la connexion ", 5},
        {"limit", [&] { return server_limit_reads(file.get(), 100); },
         "Impossible de modifier les options de la connexion ", 1},
        {"wake", [&] { return server_wake(file.get()); }, "Impossible d'arrêter la socket ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        kvtest::FdCapture capture(2);
        // One failed option is enough to make the whole call return 0, even though the others are
        // still tried.
        EXPECT_EQ(c.run(), 0);
        const std::string text = capture.finish();
        // Each option that could not be set is one line; the others are
        // still tried.
        std::string expected;
        // Repeats the one-line pattern as often as reports are expected, so a missing line and an
        // extra one both fail the match.
        for (int i = 0; i < c.lines; i++) {
            expected += "(Erreur dans le fichier connection\\.cpp ligne [0-9]+, " + regex_escape(c.message) +
                        ": Socket operation on non-socket\n)";
        }
        EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
    }
}

TEST(NetPeer, AFailedWaitIsReportedOnceAndGivesMinusOne)
{
    // More descriptors than the process may have: poll refuses at once.
    // The limit is lowered for the call only (a real array, so that no
    // memory checker sees a read past it).
    std::vector<pollfd> fds(8, pollfd{-1, 0, 0});
    kvtest::FdCapture capture(2);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int result = wait_descriptors(fds.data(), fds.size(), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(result, -1);
    const std::string text = capture.finish();
    EXPECT_TRUE(
        std::regex_match(text, report_line("peer.cpp", "Impossible d'attendre les connexions ", "Invalid argument")))
        << text;
}

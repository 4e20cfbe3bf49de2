// The discovery responder on arbitrary datagrams: it never fails, and it
// answers a datagram exactly when the datagram's text (its bytes up to the
// first NUL, of at most 2048 bytes read) is a prefix of the search phrase.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_support.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "support/net.hpp"

namespace kv = kestrelvaunty;

namespace {

constexpr char kPhrase[] = "looking for kestrelvaunty servers";
constexpr char kReply[] = "i'm a kestrelvaunty server";
// The responder reads at most this much of a datagram.
constexpr size_t kReadSize = 2048;
constexpr int kReplyWaitMs = 1000;
// Stays below libFuzzer's -timeout of fuzz/run.sh (10 s) with kReplyWaitMs.
constexpr int kStalledWaitMs = 5000;
// The largest UDP payload over IPv4; longer inputs are cut to it.
constexpr size_t kMaxDatagram = 65507;

int g_port = 0;
sockaddr_in g_server{};
int g_searcher = -1;  // sends each input
int g_marker = -1;    // sends a search after it, to know the input was handled

void send_to_responder(int fd, const void* bytes, size_t size)
{
    const ssize_t n = ::sendto(fd, bytes, size, 0, reinterpret_cast<const sockaddr*>(&g_server), sizeof g_server);
    KVF_CHECK(n == static_cast<ssize_t>(size), "sendto of %zu bytes: %s", size, std::strerror(errno));
}

// The next datagram on fd, waiting at most wait_ms; false on time-out.
bool receive(int fd, std::string* datagram, int wait_ms)
{
    // libFuzzer's SIGALRM, which checks for time-outs, interrupts poll; the
    // wait then goes on for the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready == 1) {
            break;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
    char buffer[256];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
        return false;
    }
    KVF_CHECK(from.sin_port == g_server.sin_port, "a datagram came from port %d, not the responder's %d",
              ntohs(from.sin_port), g_port);
    datagram->assign(buffer, static_cast<size_t>(n));
    return true;
}

bool is_search(const uint8_t* data, size_t size)
{
    size_t read = size < kReadSize ? size : kReadSize;
    const auto* text = reinterpret_cast<const char*>(data);
    const size_t length = strnlen(text, read);
    return length <= sizeof kPhrase - 1 && std::memcmp(text, kPhrase, length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    kvfuzz::quiet_stderr(argc, argv);
    // The port is free a moment before the launch binds it; another program
    // may take it meanwhile, hence a few tries.
    for (int attempt = 0; attempt < 20 && g_port == 0; ++attempt) {
        const int port = kvtest::free_udp_port();
        if (kv::launch_udp_server(port) == 1) {
            g_port = port;
        }
    }
    KVF_CHECK(g_port != 0, "launch_udp_server failed on every port tried");
    g_server.sin_family = AF_INET;
    g_server.sin_port = htons(static_cast<uint16_t>(g_port));
    g_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_searcher = kvtest::udp_socket().release();
    g_marker = kvtest::udp_socket().release();
    KVF_CHECK(g_searcher >= 0 && g_marker >= 0, "socket: %s", std::strerror(errno));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size = size < kMaxDatagram ? size : kMaxDatagram;
    const int free_fd = kvtest::lowest_free_fd();
    const std::string shown = kvfuzz::printable(data, size < 64 ? size : 64);
    const bool answered = is_search(data, size);
    send_to_responder(g_searcher, data, size);

    std::string datagram;
    bool replied = answered && receive(g_searcher, &datagram, kReplyWaitMs);
    // Datagrams are handled in order, and a reply is queued on loopback
    // before the responder reads on: once the marker's search is answered,
    // any reply to the input has arrived too. The longer wait only tells a
    // responder that stalled under load from one that stopped answering.
    std::string marker_reply;
    send_to_responder(g_marker, kPhrase, sizeof kPhrase - 1);
    KVF_CHECK(receive(g_marker, &marker_reply, kStalledWaitMs),
              "no reply within %d ms to the marker after \"%s\" (%zu bytes)", kStalledWaitMs, shown.c_str(), size);
    KVF_CHECK(marker_reply == kReply, "the reply to the marker was \"%s\"", kvfuzz::printable(marker_reply).c_str());
    if (!replied) {
        replied = receive(g_searcher, &datagram, 0);
    }
    KVF_CHECK(replied == answered, "\"%s\" (%zu bytes) was %s", shown.c_str(), size,
              answered ? "not answered" : "answered");
    if (replied) {
        KVF_CHECK(datagram == kReply, "the reply to \"%s\" was \"%s\"", shown.c_str(),
                  kvfuzz::printable(datagram).c_str());
    }
    KVF_CHECK(!receive(g_searcher, &datagram, 0), "\"%s\" (%zu bytes) was answered a second time with \"%s\"",
              shown.c_str(), size, kvfuzz::printable(datagram).c_str());
    KVF_CHECK(kvtest::lowest_free_fd() == free_fd, "a descriptor leaked or was closed");
    return 0;
}

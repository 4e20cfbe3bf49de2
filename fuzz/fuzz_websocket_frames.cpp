// The WebSocket reader of the web endpoint: arbitrary bytes as what a client
// sends, over a socket pair whose sending side then ends. Every message read
// must be strict UTF-8 within the limit and NUL-terminated; what the reader
// writes must be pongs of at most 125 bytes and at most one close frame, the
// last thing written, with the code that the result gives; the reading must
// end (the stream's end is there) and the closing handshake must see that
// end at once. No memory and no descriptor may leak.

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_support.hpp"
#include "kestrelvaunty/web/websocket_frames.hpp"
#include "support/net.hpp"

namespace web = kestrelvaunty::web;
using Kind = web::FrameReader::Kind;

namespace {

constexpr size_t kMessageMax = 2048;
constexpr size_t kMaxInput = 64 * 1024;

// Checks that `out` is pongs and at most one close frame, last; the close
// code, or -1 when no close frame was written.
int check_output(const std::string& out)
{
    size_t at = 0;
    int close_code = -1;
    while (at < out.size()) {
        KVF_CHECK(close_code < 0, "bytes after the close frame: %s", kvfuzz::printable(out.substr(at)).c_str());
        KVF_CHECK(out.size() - at >= 2, "a frame cut short: %s", kvfuzz::printable(out.substr(at)).c_str());
        const auto first = static_cast<unsigned char>(out[at]);
        const auto length = static_cast<unsigned char>(out[at + 1]);
        KVF_CHECK(length <= 125, "a control frame of %u bytes", length);
        KVF_CHECK(out.size() - at - 2 >= length, "a frame cut short: %s", kvfuzz::printable(out.substr(at)).c_str());
        if (first == 0x88) {
            KVF_CHECK(length == 2, "a close frame of %u bytes", length);
            close_code = (static_cast<unsigned char>(out[at + 2]) << 8) | static_cast<unsigned char>(out[at + 3]);
        } else {
            KVF_CHECK(first == 0x8a, "a frame that is no pong nor close: 0x%02x", first);
        }
        at += 2 + length;
    }
    return close_code;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    kvfuzz::quiet_stderr(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size = size < kMaxInput ? size : kMaxInput;
    int fds[2];
    KVF_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair: %s", std::strerror(errno));
    const int buffer = static_cast<int>(2 * kMaxInput);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    KVF_CHECK(kvtest::send_all(fds[1], reinterpret_cast<const char*>(data), size), "the input could not be sent");
    ::shutdown(fds[1], SHUT_WR);
    // Everything is there already: a wait would be a reader that wants more
    // than the stream holds.
    kvtest::set_receive_timeout(fds[0], std::chrono::milliseconds(5000));

    std::string written;
    {
        web::FrameReader reader(fds[0], [&written](std::string_view bytes) {
            written.append(bytes);
            return true;
        });
        char out[kMessageMax + 1];
        web::FrameReader::Result r{Kind::failed};
        // Each message takes at least 6 bytes of input.
        for (size_t reads = 0; reads <= size / 6 + 1; reads++) {
            r = reader.read(out, sizeof out);
            if (r.kind != Kind::message) {
                break;
            }
            KVF_CHECK(r.length <= kMessageMax, "a message of %zu bytes", r.length);
            KVF_CHECK(out[r.length] == '\0', "a message not NUL-terminated");
            const std::string_view text(out, r.length);
            KVF_CHECK(web::is_utf8(text), "a message that is not UTF-8: %s", kvfuzz::printable(out, r.length).c_str());
        }
        KVF_CHECK(r.kind == Kind::peer_closed || r.kind == Kind::refused, "the reading ended with kind %d",
                  static_cast<int>(r.kind));
        const int close_code = check_output(written);
        if (r.kind == Kind::refused) {
            KVF_CHECK(r.code == 1002 || r.code == 1003 || r.code == 1007 || r.code == 1009, "refused with %u", r.code);
            KVF_CHECK(close_code == r.code, "refused with %u, close frame %d", r.code, close_code);
        } else if (r.code != 0) {
            KVF_CHECK(web::sendable_close_code(r.code), "echoed %u", r.code);
            KVF_CHECK(close_code == r.code, "echoed %u, close frame %d", r.code, close_code);
        } else {
            KVF_CHECK(close_code < 0, "a close frame %d at the end of the stream", close_code);
        }
        KVF_CHECK(reader.read(out, sizeof out).kind == Kind::peer_closed, "a read after the end");
        KVF_CHECK(reader.await_close(5000), "the closing handshake missed the end of the stream");
        KVF_CHECK(check_output(written) == close_code, "written after the end: %s", kvfuzz::printable(written).c_str());
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}

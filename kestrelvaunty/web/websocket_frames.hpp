#pragma once
// The server's side of WebSocket framing (RFC 6455), without an event loop.
// Internal to the web endpoint.
//
// A browser player's connection is read by its client thread with plain
// blocking recv() calls (FrameReader), and everything the server writes on
// it (the 101 answer, messages, pongs, close frames) is built here as whole
// byte strings for the connection's ordered output queue, so that no player
// needs an io_context of its own. No extension is negotiated: frames carry
// no compression, and the reserved bits must be clear.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kestrelvaunty/net/websocket_frame.hpp"

namespace kestrelvaunty::web {

// The exact bytes of the 101 Switching Protocols answer to an upgrade request
// that carried the Sec-WebSocket-Key `key`: Upgrade, Connection,
// Sec-WebSocket-Accept, "Server: kestrelvaunty", and, when `with_protocol`
// (the client offered it), "Sec-WebSocket-Protocol: kestrelvaunty.v1"; then
// the blank line. The key is taken as it came (the web endpoint has checked
// it); nothing follows the head.
std::string accept_response(std::string_view key, bool with_protocol);

// One unmasked final frame carrying `payload`: a text frame, or a binary one
// when `as_text` is false. The length takes 7, 16 or 64 bits as RFC 6455
// wants (the fewest that hold it).
std::string server_frame(std::string_view payload, bool as_text);
// The same frame appended to `out`, so that a caller can reuse one buffer.
void append_server_frame(std::string& out, std::string_view payload, bool as_text);

// A close frame with the status `code` and no reason.
std::string close_frame(uint16_t code);

// A pong answering a ping of `payload` (at most 125 bytes, as every control
// frame's payload; a longer one is cut there).
std::string pong_frame(std::string_view payload);

// Strict UTF-8, as a browser takes a text message (net/websocket_frame.hpp).
using kestrelvaunty::is_utf8;

// The close codes a peer may send (RFC 6455 section 7.4): those defined for
// use in a close frame, and 3000 to 4999 for libraries and applications.
// Not 1004, 1005, 1006 and 1015, nor the unassigned 1016 to 2999, nor
// anything from 5000 on.
bool sendable_close_code(unsigned code);

// Takes bytes the server writes on the connection: whole frames, one call
// each, in order. False when the connection can no longer be written to.
using FrameWriter = std::function<bool(std::string_view bytes)>;

// Reads the client's messages from a connected socket, one whole text
// message per call, and answers the control frames that come between
// through a FrameWriter.
//
// The socket is read with recv() and nothing else: a blocking socket, whose
// SO_RCVTIMEO (if any) bounds each wait. The reader keeps one input buffer
// and one message buffer for its whole life; a frame that arrives whole costs
// one recv(), and frames that came together with it are served from the
// buffer without another.
//
// One thread reads (read, await_close); send_close may be called from any
// thread, and the writer is then called from either, never from two at once:
// the reader writes under a lock of its own, which is also what keeps every
// pong before its close frame and nothing after it. The writer must not call
// back into the reader.
//
// Refusals are reported as the web endpoint's sessions report them (reports
// that name web_session.cpp, limited per kind).
class FrameReader {
public:
    enum class Kind {
        message,      // a whole text message, in `out`
        peer_closed,  // the peer's close frame (answered), or the end of the stream
        timed_out,    // SO_RCVTIMEO passed with no frame complete; read may be called again
        failed,       // recv failed otherwise, or the writer failed to take a pong
        refused,      // the client broke the framing: a close frame with `code` was written, and reported
    };
    struct Result {
        Kind kind;
        // message: the message's length in bytes.
        size_t length = 0;
        // refused: the close code written (1002, 1003, 1007, 1009);
        // peer_closed: the code the peer gave and that was echoed (1000 when
        // it gave none), 0 at the end of the stream or when a close frame of
        // ours had gone before (nothing is echoed then).
        uint16_t code = 0;
    };

    // Reads `fd` (which stays the caller's) and writes through `writer`.
    // Messages are at most `message_max` bytes, fragments put together.
    FrameReader(int fd, FrameWriter writer, size_t message_max = 2048);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Waits for the next text message and copies it to `out`: its first
    // `size` bytes (the whole message when size >= length), NUL-terminated
    // when there is room after it. Meanwhile a ping is answered with a pong
    // of the same payload, a pong is ignored, and a close frame from the
    // peer is answered with a close frame of its code, unless one of ours has
    // gone already. What the client breaks is answered with a close frame
    // and reported, and ends the reading:
    // - a binary message (read whole first): 1003;
    // - a message of more than message_max bytes, told by a frame's header:
    //   1009 (the report says 2048 bytes, the endpoint's limit);
    // - a text message that is not UTF-8, as soon as its bytes show it: 1007;
    // - anything else RFC 6455 forbids (an unmasked frame, a reserved bit or
    //   opcode, a control frame longer than 125 bytes or fragmented, a length
    //   not written in its fewest bytes, a data frame where a continuation
    //   was due or a continuation where none was, a close frame of 1 byte, of
    //   a code no peer may send, or with a reason that is not UTF-8): 1002.
    // After peer_closed, failed or refused, nothing more is read or written:
    // every later call gives peer_closed with code 0. After timed_out the
    // next call goes on where this one stopped.
    Result read(char* out, size_t size);

    // After a close frame of ours (a refusal, or send_close): waits up to
    // `timeout_ms` for the peer's close frame or the end of the stream,
    // skipping whatever else comes frame by frame, by its header alone
    // (messages, pings, the frame that was refused: nothing is checked or
    // answered any more). True when it came; false when the time ran out or recv failed.
    // True at once when the peer has closed already (peer_closed). The
    // caller then closes the connection: a connection closed with bytes of
    // the peer unread is reset, and a reset can cost the peer our close
    // frame (so Beast's sessions too wait for the peer's end).
    // Also callable with nothing sent, to skip to the peer's close.
    bool await_close(int timeout_ms);

    // Writes a close frame with `code` (1001 when the server goes away),
    // unless a close frame was written already; from any thread. True when
    // this call wrote it and the writer took it. Later pings are not
    // answered, and a close frame from the peer is not echoed.
    bool send_close(uint16_t code);

    // True once a close frame has been written (by send_close, an echo or a
    // refusal).
    bool close_sent() const;

private:
    enum class Step { more, message, done };
    // Frames what the buffer holds: more when it needs more bytes, message
    // when one is whole in message_, done when the reading has ended
    // (result_ says how) or, in await_close, when the peer's close came or
    // nothing more can be framed.
    Step parse();
    Step control_frame(unsigned opcode, const unsigned char* payload, size_t length);
    Step end_of_message();
    Step refuse(uint16_t code);
    Step finish(Kind kind, uint16_t code = 0);
    // Reads once more into the buffer: 1 when bytes came, 0 at the end of
    // the stream, -1 on an error (errno says which).
    int fill(int flags);

    const int fd_;
    const FrameWriter writer_;
    const size_t message_max_;

    // Received bytes not framed yet: [begin_, end_) of in_.
    std::unique_ptr<unsigned char[]> in_;
    size_t begin_ = 0;
    size_t end_ = 0;

    // The message being put together.
    std::unique_ptr<unsigned char[]> message_;
    size_t length_ = 0;
    size_t utf8_checked_ = 0;  // whole valid sequences up to there
    bool in_message_ = false;  // a continuation is due
    bool text_ = false;

    // The data frame whose payload is arriving.
    uint64_t payload_left_ = 0;
    bool final_ = false;
    unsigned char mask_[4] = {};
    unsigned mask_phase_ = 0;

    bool closing_ = false;      // await_close: only the peer's close is looked for
    bool draining_ = false;     // await_close past what cannot be framed: only the end
    bool ended_ = false;        // read has given its last result
    bool peer_closed_ = false;  // the peer's close frame, or the end of the stream, came
    bool failed_ = false;       // recv failed
    Result result_{Kind::peer_closed};

    mutable std::mutex write_lock_;
    bool close_sent_ = false;  // under write_lock_
};

}  // namespace kestrelvaunty::web

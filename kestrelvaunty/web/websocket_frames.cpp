// The WebSocket sessions are one module in several files: their reports
// name one file, whichever part of them finds the fault.
#define KV_REPORT_FILE_NAME "web_session.cpp"

#include "kestrelvaunty/web/websocket_frames.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/web/web_server.hpp"

namespace kestrelvaunty::web {

namespace {

enum Opcode : unsigned char {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

constexpr size_t control_max = 125;
// The received bytes kept at once. Payloads leave the buffer as they arrive,
// so only a header or a control frame ever waits in it for the rest: a page
// takes many frames at once and costs a player little.
constexpr size_t input_size = 4096;

void append_header(std::string& out, unsigned char opcode, uint64_t length)
{
    unsigned char header[10];
    out.append(reinterpret_cast<const char*>(header), websocket_frame_header(opcode, length, header));
}

// dst[i] = src[i] ^ mask[(phase + i) % 4], eight bytes at a time.
void unmask(unsigned char* dst, const unsigned char* src, size_t n, const unsigned char* mask, unsigned phase)
{
    unsigned char rotated[8];
    for (unsigned i = 0; i < 8; i++) {
        rotated[i] = mask[(phase + i) & 3];
    }
    uint64_t key;
    std::memcpy(&key, rotated, sizeof key);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, src + i, sizeof word);
        word ^= key;
        std::memcpy(dst + i, &word, sizeof word);
    }
    for (; i < n; i++) {
        dst[i] = src[i] ^ rotated[i & 7];
    }
}

}  // namespace

std::string accept_response(std::string_view key, bool with_protocol)
{
    namespace detail = boost::beast::detail;
    static constexpr char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    detail::sha1_context context;
    detail::init(context);
    detail::update(context, key.data(), key.size());
    detail::update(context, guid, sizeof guid - 1);
    char digest[detail::sha1_context::digest_size];
    detail::finish(context, digest);
    char accept[detail::base64::encoded_size(sizeof digest)];
    const size_t accept_length = detail::base64::encode(accept, digest, sizeof digest);

    std::string out = "HTTP/1.1 101 Switching Protocols\r\n"
                      "Upgrade: websocket\r\n"
                      "Connection: upgrade\r\n"
                      "Sec-WebSocket-Accept: ";
    out.append(accept, accept_length);
    out += "\r\nServer: kestrelvaunty\r\n";
    if (with_protocol) {
        out += "Sec-WebSocket-Protocol: ";
        out += web_subprotocol;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

void append_server_frame(std::string& out, std::string_view payload, bool as_text)
{
    append_header(out, as_text ? text : binary, payload.size());
    out.append(payload);
}

std::string server_frame(std::string_view payload, bool as_text)
{
    std::string out;
    out.reserve(payload.size() + 10);
    append_server_frame(out, payload, as_text);
    return out;
}

std::string close_frame(uint16_t code)
{
    const char bytes[] = {static_cast<char>(0x80 | close), 2, static_cast<char>(code >> 8),
                          static_cast<char>(code & 0xFF)};
    return std::string(bytes, sizeof bytes);
}

std::string pong_frame(std::string_view payload)
{
    payload = payload.substr(0, control_max);
    std::string out;
    append_header(out, pong, payload.size());
    out.append(payload);
    return out;
}

bool sendable_close_code(unsigned code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// --- FrameReader ---------------------------------------------------------

FrameReader::FrameReader(int fd, FrameWriter writer, size_t message_max)
    : fd_(fd),
      writer_(std::move(writer)),
      message_max_(message_max),
      in_(new unsigned char[input_size]),
      message_(new unsigned char[message_max > 0 ? message_max : 1])
{
}

FrameReader::Result FrameReader::read(char* out, size_t size)
{
    if (ended_) {
        return Result{Kind::peer_closed};
    }
    for (;;) {
        switch (parse()) {
        case Step::message: {
            const size_t n = length_ < size ? length_ : size;
            if (n > 0) {
                std::memcpy(out, message_.get(), n);
            }
            if (n < size) {
                out[n] = '\0';
            }
            const Result result{Kind::message, length_};
            length_ = 0;
            utf8_checked_ = 0;
            return result;
        }
        case Step::done:
            return result_;
        case Step::more:
            break;
        }
        const int got = fill(0);
        if (got == 0) {
            finish(Kind::peer_closed);
            return result_;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return Result{Kind::timed_out};
            }
            failed_ = true;
            finish(Kind::failed);
            return result_;
        }
    }
}

bool FrameReader::await_close(int timeout_ms)
{
    if (peer_closed_) {
        return true;
    }
    if (failed_) {
        return false;
    }
    closing_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (draining_) {
            begin_ = end_ = 0;
        } else if (parse() == Step::done) {
            if (peer_closed_) {
                return true;
            }
            // Past a frame that cannot be framed, only the end of the stream
            // can still come.
            draining_ = true;
            begin_ = end_ = 0;
        }
        // Rounded up: poll never waits less than asked, so the time is out
        // once the deadline has passed, not just before.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        const int got = fill(MSG_DONTWAIT);
        if (got == 0) {
            peer_closed_ = true;
            return true;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            failed_ = true;
            return false;
        }
    }
}

bool FrameReader::send_close(uint16_t code)
{
    std::lock_guard<std::mutex> guard(write_lock_);
    if (close_sent_) {
        return false;
    }
    close_sent_ = true;
    return writer_(close_frame(code));
}

bool FrameReader::close_sent() const
{
    std::lock_guard<std::mutex> guard(write_lock_);
    return close_sent_;
}

int FrameReader::fill(int flags)
{
    // What waits is at most a header or a control frame cut short.
    if (begin_ > 0) {
        std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    for (;;) {
        const ssize_t n = ::recv(fd_, in_.get() + end_, input_size - end_, flags);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

FrameReader::Step FrameReader::finish(Kind kind, uint16_t code)
{
    ended_ = true;
    if (kind == Kind::peer_closed) {
        peer_closed_ = true;
    }
    result_ = Result{kind, 0, code};
    return Step::done;
}

FrameReader::Step FrameReader::refuse(uint16_t code)
{
    if (closing_) {
        return Step::done;  // our close frame has gone: only the stream's end can follow
    }
    switch (code) {
    case 1003:
        KV_REPORT_MESSAGE_LIMITED("Message WebSocket binaire refusé, connexion fermée (1003)");
        break;
    case 1007:
        KV_REPORT_MESSAGE_LIMITED("Message WebSocket en UTF-8 invalide refusé, connexion fermée (1007)");
        break;
    case 1009:
        KV_REPORT_MESSAGE_LIMITED("Message WebSocket de plus de 2048 octets refusé, connexion fermée (1009)");
        break;
    default:
        KV_REPORT_MESSAGE_LIMITED("Trame WebSocket invalide, connexion fermée (1002)");
        break;
    }
    send_close(code);
    return finish(Kind::refused, code);
}

FrameReader::Step FrameReader::end_of_message()
{
    if (closing_) {
        return Step::more;
    }
    if (!text_) {
        return refuse(1003);
    }
    if (utf8_checked_ != length_) {
        return refuse(1007);  // a sequence cut short by the message's end
    }
    return Step::message;
}

FrameReader::Step FrameReader::parse()
{
    for (;;) {
        const size_t available = end_ - begin_;
        if (payload_left_ > 0) {
            const size_t n = payload_left_ < available ? static_cast<size_t>(payload_left_) : available;
            if (n == 0) {
                return Step::more;
            }
            if (!closing_) {
                unsigned char* const to = message_.get() + length_;
                unmask(to, in_.get() + begin_, n, mask_, mask_phase_);
                mask_phase_ = (mask_phase_ + static_cast<unsigned>(n)) & 3;
                length_ += n;
            }
            begin_ += n;
            payload_left_ -= n;
            if (text_ && !closing_) {
                bool bad;
                utf8_checked_ += utf8_prefix(message_.get() + utf8_checked_, length_ - utf8_checked_, &bad);
                if (bad) {
                    return refuse(1007);
                }
            }
            if (payload_left_ > 0) {
                return Step::more;
            }
            if (final_) {
                const Step step = end_of_message();
                if (step != Step::more) {
                    return step;
                }
            }
            continue;
        }

        if (available < 2) {
            return Step::more;
        }
        const unsigned char* const head = in_.get() + begin_;
        const bool fin = (head[0] & 0x80) != 0;
        const bool reserved_bits = (head[0] & 0x70) != 0;
        const unsigned opcode = head[0] & 0x0F;
        const bool masked = (head[1] & 0x80) != 0;
        const unsigned short_length = head[1] & 0x7F;
        const size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        const size_t header_size = 2 + extended + (masked ? 4 : 0);
        if (available < header_size) {
            return Step::more;
        }
        if (closing_) {
            // Our close frame has gone: every frame until the peer's close is
            // skipped whole, whatever broke the framing before (the frame
            // that was refused comes first), so that its answer is seen.
            uint64_t skipped = short_length;
            for (size_t i = 0; i < extended; i++) {
                skipped = i == 0 ? head[2] : (skipped << 8) | head[2 + i];
            }
            if (opcode == close) {
                return finish(Kind::peer_closed);
            }
            begin_ += header_size;
            payload_left_ = skipped;
            final_ = false;
            continue;
        }
        switch (opcode) {
        case text:
        case binary:
            if (in_message_ || reserved_bits) {
                return refuse(1002);
            }
            break;
        case continuation:
            if (!in_message_ || reserved_bits) {
                return refuse(1002);
            }
            break;
        case close:
        case ping:
        case pong:
            if (!fin || short_length > control_max || reserved_bits) {
                return refuse(1002);
            }
            break;
        default:
            return refuse(1002);
        }
        if (!masked) {
            return refuse(1002);
        }
        const unsigned char* const key = head + 2 + extended;

        if (opcode >= close) {
            if (available < header_size + short_length) {
                return Step::more;
            }
            unsigned char payload[control_max];
            unmask(payload, head + header_size, short_length, key, 0);
            begin_ += header_size + short_length;
            const Step step = control_frame(opcode, payload, short_length);
            if (step != Step::more) {
                return step;
            }
            continue;
        }

        uint64_t length = short_length;
        if (short_length == 126) {
            length = (static_cast<uint64_t>(head[2]) << 8) | head[3];
            if (length < 126) {
                return refuse(1002);
            }
        } else if (short_length == 127) {
            length = 0;
            for (size_t i = 0; i < 8; i++) {
                length = (length << 8) | head[2 + i];
            }
            if (length < 65536) {
                return refuse(1002);
            }
        }
        if (opcode != continuation) {
            text_ = opcode == text;
            length_ = 0;
            utf8_checked_ = 0;
        }
        // Told by the header, before any of the payload is read.
        if (!closing_ && length > message_max_ - length_) {
            return refuse(1009);
        }
        std::memcpy(mask_, key, sizeof mask_);
        mask_phase_ = 0;
        begin_ += header_size;
        in_message_ = !fin;
        final_ = fin;
        payload_left_ = length;
        if (length == 0 && fin) {
            const Step step = end_of_message();
            if (step != Step::more) {
                return step;
            }
        }
    }
}

FrameReader::Step FrameReader::control_frame(unsigned opcode, const unsigned char* payload, size_t length)
{
    if (opcode == pong) {
        return Step::more;
    }
    if (opcode == ping) {
        if (closing_) {
            return Step::more;
        }
        std::lock_guard<std::mutex> guard(write_lock_);
        // Nothing follows a close frame, not even a pong.
        if (close_sent_ || writer_(pong_frame(std::string_view(reinterpret_cast<const char*>(payload), length)))) {
            return Step::more;
        }
        return finish(Kind::failed);
    }
    if (closing_) {
        return finish(Kind::peer_closed);
    }
    uint16_t code = 1000;  // what a close without a code is answered with
    if (length == 1) {
        return refuse(1002);
    }
    if (length >= 2) {
        code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
        if (!sendable_close_code(code) ||
            !is_utf8(std::string_view(reinterpret_cast<const char*>(payload) + 2, length - 2))) {
            return refuse(1002);
        }
    }
    return finish(Kind::peer_closed, send_close(code) ? code : 0);
}

}  // namespace kestrelvaunty::web

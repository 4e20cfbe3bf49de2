#pragma once
// A bare WebSocket client for tests: it writes whatever frames a test asks
// for, well-formed or not, and reads the server's frames one by one. Every
// read is bounded in time.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

#include "support/net.hpp"

namespace kvtest {

// The sample key of the WebSocket standard and the accept value it gives.
inline constexpr char ws_sample_key[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr char ws_sample_accept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct WsFrame {
    bool fin = true;
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;

    // The status code of a close frame, or -1.
    int close_code() const
    {
        return opcode == 8 && payload.size() >= 2
                   ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                   : -1;
    }
};

// An upgrade request's head with the usual fields, `extra` lines added
// ("Name: value\r\n" each) and `key` as its key (omitted when empty).
inline std::string ws_request(int port, const std::string& extra, const std::string& key = ws_sample_key,
                              const std::string& version = "13")
{
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (!key.empty()) {
        head += "Sec-WebSocket-Key: " + key + "\r\n";
    }
    if (!version.empty()) {
        head += "Sec-WebSocket-Version: " + version + "\r\n";
    }
    return head + extra + "\r\n";
}

// One frame's bytes: masked as a client must, unless `masked` is false.
inline std::string ws_frame(int opcode, const std::string& payload, bool fin = true, bool masked = true)
{
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
    } else if (payload.size() < 65536) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xff));
        }
    }
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) {
        out.append(reinterpret_cast<const char*>(mask), 4);
    }
    for (size_t i = 0; i < payload.size(); i++) {
        out.push_back(masked ? static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])) : payload[i]);
    }
    return out;
}

class WsClient {
public:
    // Connects and sends `request` (an upgrade head, see ws_request); the
    // response head is then read with response().
    static WsClient start(int port, const std::string& request, int receive_buffer = 0)
    {
        return over(connect_tcp(port, receive_buffer), request);
    }
    // The same over a connection made elsewhere (from another address).
    static WsClient over(Fd connection, const std::string& request)
    {
        WsClient c;
        c.fd_ = std::move(connection);
        if (c.fd_) {
            send_all(c.fd_.get(), request);
        }
        return c;
    }

    // A client past a successful handshake offering the subprotocol, or an
    // empty one (check with is_open()). A receive buffer above 0 is set
    // before the connection (connect_tcp).
    static WsClient open(int port, const std::string& extra = "Sec-WebSocket-Protocol: kestrelvaunty.v1\r\n",
                         int receive_buffer = 0)
    {
        WsClient c = start(port, ws_request(port, extra), receive_buffer);
        c.head_ = c.response();
        if (c.head_.rfind("HTTP/1.1 101", 0) != 0) {
            c.fd_.reset();
        }
        return c;
    }

    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const std::string& head() const { return head_; }
    void close() { fd_.reset(); }

    // The HTTP response head, up to and with its blank line; what came with
    // it stays for the frames.
    std::string response(std::chrono::milliseconds timeout = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = pending_.substr(0, end + 4);
                pending_.erase(0, end + 4);
                return head;
            }
            if (!fill(deadline)) {
                return std::exchange(pending_, {});
            }
        }
    }

    // The HTTP response's body of `length` bytes.
    std::string body(size_t length, std::chrono::milliseconds timeout = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_.size() < length && fill(deadline)) {
        }
        std::string out = pending_.substr(0, length);
        pending_.erase(0, out.size());
        return out;
    }

    bool send_raw(const std::string& bytes) { return send_all(fd_.get(), bytes); }
    bool send_text(const std::string& text) { return send_raw(ws_frame(1, text)); }

    // The next frame, or nothing when none came complete within the time.
    std::optional<WsFrame> frame(std::chrono::milliseconds timeout = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (std::optional<WsFrame> f = parse()) {
                return f;
            }
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // The payload of the next text or binary frame, skipping nothing else:
    // a close frame (or none) gives nothing.
    std::optional<std::string> message(std::chrono::milliseconds timeout = 3000ms)
    {
        std::optional<WsFrame> f = frame(timeout);
        if (!f || (f->opcode != 1 && f->opcode != 2)) {
            return std::nullopt;
        }
        return f->payload;
    }

    // True when the server has closed the TCP connection within the time,
    // whatever frames came before.
    bool closed_by_server(std::chrono::milliseconds timeout = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        return eof_;
    }

private:
    // Reads once more; false at EOF or past the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!fd_ || eof_ || left.count() <= 0) {
            return false;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            eof_ = true;
            return false;
        }
        if (n < 0) {
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    std::optional<WsFrame> parse()
    {
        if (pending_.size() < 2) {
            return std::nullopt;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
        WsFrame f;
        f.fin = (p[0] & 0x80) != 0;
        f.opcode = p[0] & 0x0f;
        const bool masked = (p[1] & 0x80) != 0;
        uint64_t length = p[1] & 0x7f;
        size_t at = 2;
        if (length == 126) {
            if (pending_.size() < 4) {
                return std::nullopt;
            }
            length = (static_cast<uint64_t>(p[2]) << 8) | p[3];
            at = 4;
        } else if (length == 127) {
            if (pending_.size() < 10) {
                return std::nullopt;
            }
            length = 0;
            for (int i = 0; i < 8; i++) {
                length = (length << 8) | p[2 + i];
            }
            at = 10;
        }
        if (masked) {
            at += 4;  // a server never masks; tolerated here, not unmasked
        }
        if (pending_.size() < at + length) {
            return std::nullopt;
        }
        f.payload = pending_.substr(at, static_cast<size_t>(length));
        pending_.erase(0, at + static_cast<size_t>(length));
        return f;
    }

    Fd fd_;
    std::string head_;
    std::string pending_;
    bool eof_ = false;
};

}  // namespace kvtest

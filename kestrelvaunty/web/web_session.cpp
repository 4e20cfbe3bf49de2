#include "kestrelvaunty/web/web_session.hpp"

#include <atomic>
#include <mutex>
#include <cerrno>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrelvaunty/net/connection.hpp"
#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/net/server.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/web/websocket_frames.hpp"

namespace kestrelvaunty::web {

namespace {

constexpr uint16_t going_away_code = 1001;

class WebSocketConnection final : public GameConnection {
public:
    WebSocketConnection(int fd, const SessionLimits& limits)
        : fd_(fd), limits_(limits), reader_(fd, [this](std::string_view bytes) { return write_control(bytes); })
    {
        // The public records name the connection; reading and writing go
        // through this object, never through their slots.
        for (Server* record : {&request_, &notification_}) {
            *record = server_tcp_connection(fd);
        }
        socklen_t length = sizeof peer_;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_), &length) != 0) {
            peer_ = sockaddr_in{};
        }
        request_.client_addr = notification_.client_addr = peer_;
        length = sizeof request_.local_addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&request_.local_addr), &length);
        notification_.local_addr = request_.local_addr;
    }

    ~WebSocketConnection() override { close(); }

    // The output queue, and the 101 answer first in it; false when memory
    // ran out (the descriptor is then still the caller's).
    bool open(const std::string& key, bool with_protocol)
    {
        out_ = outbound_open(fd_, limits_.queue_bytes);
        if (out_ == nullptr) {
            return false;
        }
        // The endpoint's I/O loop left the socket non-blocking; its client
        // thread blocks on it (the output queue writes without waiting
        // whatever the mode).
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
            ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        }
        // Keep-alive and no Nagle delay, as on the TCP game ports; writes
        // never block here, so no send limit.
        server_tune_connection(fd_, ConnectionOptions{});
        if (limits_.idle_ms > 0) {
            server_limit_reads(fd_, limits_.idle_ms);
        }
        const std::string answer = accept_response(key, with_protocol);
        const int written = outbound_post(out_, answer.data(), answer.size());
        if (written != OUTBOUND_WRITTEN && written != OUTBOUND_QUEUED) {
            KV_REPORT_MESSAGE_LIMITED("Poignée de main WebSocket interrompue, connexion fermée");
            outbound_stop_posts(out_);
            ended_ = true;
        }
        owns_fd_ = true;
        return true;
    }

    bool prepare() override { return true; }

    Reading receive(char* buffer, size_t size) override
    {
        if (!ended_) {
            const FrameReader::Result r = reader_.read(buffer, size - 1);
            if (r.kind == FrameReader::Kind::message) {
                const size_t length = r.length < size - 1 ? r.length : size - 1;
                buffer[length] = '\0';
                return {ReadResult::request, length};
            }
            // A time-out is the idle limit: the player is closed, as a
            // silent TCP client is ended.
            end_reading(r.kind);
        }
        if (state() >= ConnectionState::cut_off || outbound_cut(out_)) {
            advance(ConnectionState::cut_off);
            return {ReadResult::ended, 0};
        }
        // The player closed, broke the framing (reported) or went silent:
        // to the client thread, a closed peer, as on TCP.
        return {ReadResult::peer_closed, 0};
    }

    int respond(Message& message) override { return write(message); }
    int post(Message& message) override { return write(message); }

    void shutdown() override
    {
        // What is queued still goes, the close frame of a stop among it;
        // the reader wakes with the end of the stream.
        outbound_stop_posts(out_);
    }

    bool going_away() override { return reader_.send_close(going_away_code); }

    void close() override
    {
        if (out_ == nullptr) {
            return;
        }
        advance(ConnectionState::closed);
        if (owns_fd_) {
            // Either way the queue has ended; while what it holds still
            // goes out, it closes the descriptor itself.
            if (!outbound_close_lingering(out_)) {
                ::close(fd_);
            }
        } else {
            outbound_close(out_);
        }
        out_ = nullptr;
    }

    sockaddr_in peer() const override { return peer_; }
    const char* transport() const override { return "websocket"; }
    int descriptors() const override { return session_descriptors; }
    Outbound* response_output() const override { return out_; }
    Outbound* notification_output() const override { return out_; }

private:
    // The reading has ended. The player sees the end once what is queued
    // has gone (the close frame last); after a close frame of ours, its
    // answer is awaited a while first, as the closing handshake wants, so
    // that unread bytes do not turn the end into a reset.
    void end_reading(FrameReader::Kind why)
    {
        ended_ = true;
        if (reader_.close_sent()) {
            outbound_finish(out_);
            if (why == FrameReader::Kind::refused || why == FrameReader::Kind::timed_out) {
                reader_.await_close(limits_.handshake_ms);
            }
        }
        outbound_stop_posts(out_);
    }

    // The reader's pongs and close frames, in order with the messages
    // (called under the reader's own lock).
    bool write_control(std::string_view bytes)
    {
        std::lock_guard<std::mutex> guard(order_lock_);
        if (close_written_) {
            return false;
        }
        close_written_ = !bytes.empty() && static_cast<unsigned char>(bytes[0]) == close_opcode_byte;
        const int written = outbound_post(out_, bytes.data(), bytes.size());
        return written == OUTBOUND_WRITTEN || written == OUTBOUND_QUEUED;
    }

    int write(Message& message)
    {
        const std::string_view frame = message.framed(Framing::websocket);
        int written = OUTBOUND_FAILED;
        {
            // Nothing may follow a close frame.
            std::lock_guard<std::mutex> guard(order_lock_);
            if (!frame.empty() && !close_written_) {
                written = outbound_post(out_, frame.data(), frame.size());
            }
        }
        switch (written) {
        case OUTBOUND_WRITTEN:
        case OUTBOUND_QUEUED:
            return written;
        case OUTBOUND_CUT:
            KV_REPORT_MESSAGE("File d'envoi du client WebSocket pleine, client déconnecté");
            break;
        default:
            KV_REPORT_MESSAGE_LIMITED("Impossible d'envoyer les données : connexion WebSocket fermée");
            break;
        }
        // Told here already: one line says why.
        return OUTBOUND_FAILED;
    }

    const int fd_;
    const SessionLimits limits_;
    sockaddr_in peer_{};
    Outbound* out_ = nullptr;
    bool owns_fd_ = false;
    bool ended_ = false;  // the client thread's alone
    // A final close frame's first byte.
    static constexpr unsigned char close_opcode_byte = 0x88;
    std::mutex order_lock_;       // a message, or a frame of the reader, being queued
    bool close_written_ = false;  // under order_lock_: a close frame is queued
    FrameReader reader_;
};

}  // namespace

std::unique_ptr<GameConnection> make_session(int fd, const std::string& key, bool with_protocol,
                                             const SessionLimits& limits)
{
    try {
        auto connection = std::make_unique<WebSocketConnection>(fd, limits);
        if (!connection->open(key, with_protocol)) {
            return nullptr;
        }
        return connection;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace kestrelvaunty::web

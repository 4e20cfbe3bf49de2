// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/tcp_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/socket.h>

#include "kestrelvaunty/net/connection.hpp"
#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/net/peer.hpp"
#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/server/pairing.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty::core {

void consume_token_line(int fd, size_t length)
{
    char line[wire::read_size];
    while (length > 0) {
        const ssize_t n = ::recv(fd, line, std::min(length, sizeof line), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the peer is gone: its client ends at its first read
        }
        length -= static_cast<size_t>(n);
    }
}

namespace {

// How long a client whose token line came late gives its notification
// connection to show its own line.
constexpr int late_token_wait_ms = 500;

class TcpConnection final : public GameConnection {
public:
    TcpConnection(const Server& request, const Server& notification, int descriptors) : descriptors_(descriptors)
    {
        request_ = request;
        notification_ = notification;
        peer_ = request.client_addr;
        socklen_t length = sizeof peer_;
        if (::getpeername(request.client_fd, reinterpret_cast<sockaddr*>(&peer_), &length) != 0) {
            peer_ = request.client_addr;
        }
    }

    ~TcpConnection() override { close(); }

    // The output sides; false when memory ran out.
    bool open_outputs()
    {
        if (request_.type != SERV_TCP || notification_.type != SERV_TCP) {
            return true;  // written through their slots
        }
        request_out_ = outbound_open(request_.client_fd);
        notification_out_ = outbound_open(notification_.client_fd);
        if (request_out_ == nullptr || notification_out_ == nullptr) {
            return false;
        }
        outbound_pair(request_out_, notification_out_);
        return true;
    }

    bool prepare() override
    {
        if (request_.type != SERV_TCP) {
            return true;
        }
        // A token line that has come since the desk paired the connections
        // by order: the client is heard of only when its notification
        // connection carries the same token.
        const TokenPeek mine = peek_token(request_.client_fd);
        if (mine.kind != TokenPeek::Kind::token) {
            first_read_ = true;  // none, or not there yet: the first read looks again
            return true;
        }
        if (!same_token_on_notification(mine)) {
            return false;
        }
        consume_token_line(request_.client_fd, mine.length);
        first_read_ = true;
        return true;
    }

    Reading receive(char* buffer, size_t size) override
    {
        // The record's own slot: zero-fills, then one read.
        buffer[size - 1] = '\0';
        const ssize_t n = request_.receive(&request_, buffer, size - 1);
        if (n > 0 && !first_read_) {
            return {ReadResult::request, static_cast<size_t>(n)};
        }
        return read_otherwise(buffer, size, n);
    }

    int respond(Message& message) override { return write(request_out_, &request_, message); }
    int post(Message& message) override { return write(notification_out_, &notification_, message); }

    void shutdown() override
    {
        if (closed_) {
            return;
        }
        // The responses already queued still go out; nothing new is taken.
        if (request_out_ != nullptr) {
            outbound_stop_posts(request_out_);
        } else {
            server_wake(request_.client_fd);
        }
        server_wake(notification_.client_fd);
    }

    void close() override
    {
        if (closed_) {
            return;
        }
        closed_ = true;
        advance(ConnectionState::closed);
        // The output sides end first, so that no queued write outlives its
        // descriptor. Responses still queued go on being written for a
        // while (a client removed right after its last answer gets it);
        // the request connection's output side then closes the descriptor
        // itself.
        const bool lingering = request_out_ != nullptr && outbound_close_lingering(request_out_);
        if (notification_out_ != nullptr) {
            outbound_close(notification_out_);
        }
        if (!lingering) {
            server_close_client(&request_);
        }
        server_close_client(&notification_);
        request_out_ = notification_out_ = nullptr;
    }

    sockaddr_in peer() const override { return peer_; }
    const char* transport() const override { return "tcp"; }
    int descriptors() const override { return descriptors_; }
    Outbound* response_output() const override { return request_out_; }
    Outbound* notification_output() const override { return notification_out_; }

private:
    // What a read gave when it was no plain request: the first one (which
    // may begin with a late token line), an end, a time-out or a failure.
    [[gnu::noinline]] Reading read_otherwise(char* buffer, size_t size, ssize_t n)
    {
        for (;;) {
            if (n <= 0) {
                if (state() >= ConnectionState::cut_off || (request_out_ != nullptr && outbound_cut(request_out_)) ||
                    (notification_out_ != nullptr && outbound_cut(notification_out_))) {
                    advance(ConnectionState::cut_off);
                    return {ReadResult::ended, 0};
                }
                if (n == 0) {
                    return {ReadResult::peer_closed, 0};  // the peer closed its side
                }
                return {errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::timed_out : ReadResult::failed, 0};
            }
            size_t length = static_cast<size_t>(n);
            if (!first_read_) {
                return {ReadResult::request, length};
            }
            first_read_ = false;
            const TokenPeek mine = token_of(buffer, length);
            if (mine.kind != TokenPeek::Kind::token || notification_.type != SERV_TCP) {
                return {ReadResult::request, length};
            }
            // Paired before its token line came: served on only when the
            // notification connection carries the same token.
            if (!same_token_on_notification(mine)) {
                return {ReadResult::ended, 0};
            }
            length -= mine.length;
            std::memmove(buffer, buffer + mine.length, length);
            buffer[length] = '\0';
            if (length > 0) {
                return {ReadResult::request, length};
            }
            // The token line alone: no request, no answer; the next read.
            n = request_.receive(&request_, buffer, size - 1);
        }
    }

    // Whether the notification connection carries the token `mine` of the
    // request connection (its line is then consumed); false (reported) for
    // a stray.
    bool same_token_on_notification(const TokenPeek& mine)
    {
        const int fd = notification_.client_fd;
        pollfd ready{fd, POLLIN, 0};
        wait_descriptors(&ready, 1, late_token_wait_ms);
        const TokenPeek theirs = peek_token(fd);
        if (theirs.kind != TokenPeek::Kind::token || theirs.token != mine.token) {
            // A stray's doing: once per burst.
            static detail::ReportBurst strays;
            if (strays.first()) {
                KV_REPORT_MESSAGE("Jeton d'appariement absent de la connexion de notification, client fermé");
            }
            return false;
        }
        consume_token_line(fd, theirs.length);
        return true;
    }

    int write(Outbound* out, Server* record, Message& message)
    {
        const std::string_view bytes = message.framed(Framing::lines);
        if (out != nullptr) {
            return outbound_post(out, bytes.data(), bytes.size());
        }
        // A record of another kind: its own slot frames and sends the text.
        return record->send != nullptr && record->send(record, bytes.data()) == 1 ? OUTBOUND_WRITTEN : OUTBOUND_FAILED;
    }

    const int descriptors_;
    sockaddr_in peer_{};
    Outbound* request_out_ = nullptr;
    Outbound* notification_out_ = nullptr;
    bool first_read_ = false;  // the client thread's alone
    bool closed_ = false;      // close() runs once, after the last use
};

}  // namespace

std::unique_ptr<GameConnection> make_tcp_connection(const Server& request, const Server& notification, int descriptors)
{
    std::unique_ptr<TcpConnection> connection(new (std::nothrow) TcpConnection(request, notification, descriptors));
    if (connection == nullptr) {
        Server r = request;
        Server n = notification;
        server_close_client(&r);
        server_close_client(&n);
        return nullptr;
    }
    if (!connection->open_outputs()) {
        return nullptr;  // its destructor closes what it holds
    }
    return connection;
}

}  // namespace kestrelvaunty::core

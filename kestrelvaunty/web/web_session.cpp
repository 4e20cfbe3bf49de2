#include "kestrelvaunty/web/web_session.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "kestrelvaunty/net/connection.hpp"
#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/net/server.hpp"
#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/web/web_server.hpp"

namespace kestrelvaunty::web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The most bytes a request may have, as on the TCP request port.
constexpr size_t request_max = wire::read_size;

// A notification's first byte; a response's is always '{' (an object text).
constexpr char notification_mark = '!';

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF):
// what a browser accepts in a text message.
bool is_utf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            p++;
            continue;
        }
        size_t length;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) {
                low = 0xA0;
            } else if (c == 0xED) {
                high = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) {
            return false;
        }
        for (size_t i = 2; i < length; i++) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

// The close codes a peer may send (RFC 6455 section 7.4): those defined for
// use in a close frame, and 3000 to 4999 for libraries and applications.
// Not 1004, 1005, 1006 and 1015, nor the unassigned 1016 to 2999, nor
// anything from 5000 on.
bool sendable_close_code(unsigned code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

struct Outgoing {
    std::string bytes;
    size_t held;  // what the message takes from the heap, for the limits
    bool text;    // false: not UTF-8, sent as a binary message
};

// What an allocation of `n` bytes takes from the heap (glibc: an 8-byte
// header, 16-byte steps, 32 bytes at least).
constexpr size_t heap_block(size_t n)
{
    return n < 24 ? 32 : (n + 8 + 15) & ~size_t{15};
}

// A queued message's cost: its slot in the queue (the deque's blocks hold
// slots and a pointer each, nearly a slot more per slot's worth), and its
// text's own allocation once it is too long for the string's inline room.
size_t held_by(const std::string& bytes)
{
    constexpr size_t inline_room = 15;
    return sizeof(Outgoing) + sizeof(void*) +
           (bytes.capacity() > inline_room ? heap_block(bytes.capacity() + 1) : 0);
}

}  // namespace

// Derives from the account last, so that the account leaves the budget's
// list while weak_from_this still works for the budget's retain.
class Session : public std::enable_shared_from_this<Session>, public OutputAccount {
public:
    // Everything but the connection: the io_context (whose reactor takes an
    // epoll, an eventfd and a timerfd at once) and the stream. Throws when
    // a descriptor cannot be had.
    Session(std::string key, bool with_protocol, int handshake_ms, int idle_ms, long queue_bytes)
        : OutputAccount(retain, cut_off),
          work_(net::make_work_guard(ioc_)),
          ws_(ioc_),
          key_(std::move(key)),
          with_protocol_(with_protocol),
          handshake_ms_(handshake_ms),
          idle_ms_(idle_ms),
          queue_limit_(queue_bytes > 0 ? static_cast<size_t>(queue_bytes) : 0)
    {
    }

    // Takes the connection over; false (and `fd` closed) when it cannot be
    // registered.
    bool adopt(int fd)
    {
        beast::error_code ec;
        ws_.next_layer().assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return false;
        }
        wake_fd_ = fd;
        // Keep-alive and no Nagle delay, as on the TCP game ports; writes
        // never block here, so no send limit.
        server_tune_connection(fd, ConnectionOptions{});
        ws_.read_message_max(request_max);
        ws_.auto_fragment(false);
        // The limit covers the opening and closing handshakes. An idle client
        // is timed out only under an idle limit (keep-alive notices a
        // vanished host); a pong counts as something sent, no ping is sent.
        ws_.set_option(websocket::stream_base::timeout{
            std::chrono::milliseconds(handshake_ms_),
            idle_ms_ > 0 ? std::chrono::milliseconds(idle_ms_) : websocket::stream_base::none(), false});
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            const unsigned code = ws_.reason().code;
            if (kind == websocket::frame_type::close && !closing_ && code != websocket::close_code::none &&
                !sendable_close_code(code)) {
                refuse_close_code();
            }
        });
        const bool protocol = with_protocol_;
        ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& response) {
            response.set(http::field::server, "kestrelvaunty");
            if (protocol) {
                response.set(http::field::sec_websocket_protocol, web_subprotocol);
            }
        }));
        return true;
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs where the last record's end (or a failed start) drops the session:
    // nobody drives the io_context any more, and nobody queues.
    ~Session()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            output_update(0, 0);
        }
        if (!recorded) {
            // Never handed to the records, which would have closed them.
            for (const int fd : {request_fd, notification_fd}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
        beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }

    // The descriptors of its records (duplicates of the connection), made
    // with the session and set before the client is recorded.
    int request_fd = -1;
    int notification_fd = -1;
    bool recorded = false;  // the records own them
    int native() { return ws_.next_layer().native_handle(); }

    // The client thread's wait for its next request: the opening handshake
    // first, then one message, writing what is queued meanwhile. 0 once the
    // connection is closed, as a TCP read gives for a closed peer.
    ssize_t receive(char* out, size_t size)
    {
        if (!started_) {
            started_ = true;
            driver_ = std::this_thread::get_id();
            if (!handshake()) {
                mark_closed();
                return 0;
            }
        }
        if (closed()) {
            return 0;
        }
        bool done = false;
        beast::error_code result;
        ws_.async_read(in_, [&](beast::error_code ec, size_t) {
            result = ec;
            done = true;
        });
        run_until(done);
        if (result) {
            report_read_failure(result);
            mark_closed();
            return 0;
        }
        if (!ws_.got_text()) {
            in_.consume(in_.size());
            KV_REPORT_MESSAGE_LIMITED("Message WebSocket binaire refusé, connexion fermée (1003)");
            close_with(websocket::close_code::unknown_data);
            return 0;
        }
        const size_t n = in_.size() < size ? in_.size() : size;
        std::memcpy(out, in_.data().data(), n);
        in_.consume(in_.size());
        return static_cast<ssize_t>(n);
    }

    // Queues one message from any thread; 1 when queued, 0 when the session
    // is closed. Past the queue limit the client is cut off, as a TCP client
    // whose queue overflows is: -1, reported here.
    int send(int via_fd, bool notification, const char* text)
    {
        Outgoing message;
        const size_t length = std::strlen(text);
        message.bytes.reserve(length + 1);
        if (notification) {
            message.bytes.push_back(notification_mark);
        }
        message.bytes.append(text, length);
        message.text = is_utf8(message.bytes);
        message.held = held_by(message.bytes);
        const size_t size = message.held;
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_) {
                return 0;
            }
            if (queued_bytes_ + size > queue_limit_) {
                closed_ = true;
                drop_queue_locked();
            } else {
                out_.push_back(std::move(message));
                queued_bytes_ += size;
                output_update(queued_bytes_, queued_bytes_);
                wake = !wake_posted_;
                wake_posted_ = true;
                if (!wake) {
                    enforce_after_queueing();
                    return 1;  // a wake-up is already on its way
                }
            }
        }
        if (!wake) {
            KV_REPORT_MESSAGE("File d'envoi du client WebSocket pleine, client déconnecté");
            // Ends the connection at once; the client thread's read fails.
            server_wake(via_fd);
            return -1;
        }
        if (std::this_thread::get_id() == driver_.load()) {
            // A handler answering its own client: written now, as on TCP, so
            // that a client removed right after its request (three failures)
            // still gets its last answer. A write starts by writing what the
            // socket takes at once; when another one is still in flight, the
            // loop runs to let it complete and start this one. Whatever must
            // wait for the peer follows from the next receive.
            bool more;
            {
                std::lock_guard<std::mutex> guard(lock_);
                wake_posted_ = false;
                more = writing_;
            }
            if (more) {
                ioc_.poll();
            }
            start_write();
            enforce_after_queueing();
            return 1;
        }
        net::post(ioc_, [this] {
            {
                std::lock_guard<std::mutex> guard(lock_);
                wake_posted_ = false;
            }
            start_write();
        });
        enforce_after_queueing();
        return 1;
    }

    // At shutdown_server, before the connection is cut: a close frame 1001
    // (going away), so that the peer tells a server that stopped from a
    // connection lost. Posted to the client thread, which drives the I/O;
    // the future is ready once the closing handshake is over (or was not
    // started: no handshake yet, or closing already).
    std::future<void> go_away()
    {
        auto over = std::make_shared<std::promise<void>>();
        std::future<void> result = over->get_future();
        net::post(ioc_, [this, over] {
            if (!open_ || closing_ || closed()) {
                over->set_value();
                return;
            }
            closing_ = true;
            ws_.async_close(websocket::close_code::going_away, [over](beast::error_code) { over->set_value(); });
        });
        return result;
    }

private:
    // Under the budget's lock; the hold is the budget's alone until cut_off
    // (one cut runs at a time).
    static bool retain(OutputAccount* account)
    {
        auto* session = static_cast<Session*>(account);
        session->cut_hold_ = session->weak_from_this().lock();
        return session->cut_hold_ != nullptr;
    }

    static void cut_off(OutputAccount* account)
    {
        auto* session = static_cast<Session*>(account);
        const std::shared_ptr<Session> self = std::move(session->cut_hold_);
        {
            std::lock_guard<std::mutex> guard(session->lock_);
            session->closed_ = true;
            session->drop_queue_locked();
        }
        // The client thread's read fails and the client leaves.
        server_wake(session->wake_fd_);
    }

private:
    // Lets the budget and the soft limits cut whoever must go, this session
    // included; under no lock.
    static void enforce_after_queueing() { output_enforce(); }


    // Drives the session's I/O in the calling (client) thread until `done`.
    void run_until(const bool& done)
    {
        while (!done) {
            if (ioc_.run_one() == 0) {
                ioc_.restart();
            }
        }
    }

    bool handshake()
    {
        // The upgrade request was read and checked by the web endpoint; what
        // the reply needs of it is its key.
        http::request<http::empty_body> request{http::verb::get, "/", 11};
        request.set(http::field::host, "kestrelvaunty");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, key_);
        request.set(http::field::sec_websocket_version, "13");
        bool done = false;
        beast::error_code result;
        ws_.async_accept(request, [&](beast::error_code ec) {
            result = ec;
            done = true;
        });
        run_until(done);
        if (result) {
            KV_REPORT_MESSAGE_LIMITED("Poignée de main WebSocket interrompue, connexion fermée");
            return false;
        }
        open_ = true;
        start_write();
        return true;
    }

    // Sends a close frame with `code` and waits for the peer's (bounded by
    // the handshake limit), then ends the connection.
    void close_with(websocket::close_code code)
    {
        closing_ = true;
        bool done = false;
        ws_.async_close(code, [&](beast::error_code) { done = true; });
        run_until(done);
        mark_closed();
    }

    // Beast refuses the reserved close codes below 3000 but echoes any code
    // from 5000 on, which no peer may send. Its answer is written here
    // instead, before Beast's echo, which then fails: a close frame with
    // 1002, then the end of the sending side. Only when no frame of ours is
    // half-written, so as not to cut into it; else the end alone.
    void refuse_close_code()
    {
        bad_close_code_ = true;
        bool idle;
        {
            std::lock_guard<std::mutex> guard(lock_);
            idle = !writing_;
        }
        const int fd = native();
        if (idle) {
            static constexpr unsigned char protocol_error[] = {0x88, 0x02, 0x03, 0xea};  // close, 1002
            const ssize_t sent = ::send(fd, protocol_error, sizeof protocol_error, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;  // a full buffer leaves the end alone, as when writing
        }
        ::shutdown(fd, SHUT_WR);
    }

    void report_read_failure(const beast::error_code& ec)
    {
        if (bad_close_code_) {
            KV_REPORT_MESSAGE_LIMITED("Trame WebSocket invalide, connexion fermée (1002)");
        } else if (ec == websocket::error::message_too_big) {
            KV_REPORT_MESSAGE_LIMITED("Message WebSocket de plus de 2048 octets refusé, connexion fermée (1009)");
        } else if (ec == websocket::error::bad_frame_payload) {
            KV_REPORT_MESSAGE_LIMITED("Message WebSocket en UTF-8 invalide refusé, connexion fermée (1007)");
        } else if (ec.category() == beast::error_code(websocket::error::bad_opcode).category() &&
                   ec != websocket::error::closed) {
            KV_REPORT_MESSAGE_LIMITED("Trame WebSocket invalide, connexion fermée (1002)");
        }
        // A close from the client, or a connection gone or cut off, is the
        // client leaving: the client thread reports it as for TCP.
    }

    bool closed()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return closed_;
    }

    void mark_closed()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
            drop_queue_locked();
        }
        beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }

    // Forgets what waits, but the message being written stays until its
    // write completes.
    void drop_queue_locked()
    {
        while (out_.size() > (writing_ ? 1u : 0u)) {
            queued_bytes_ -= out_.back().held;
            out_.pop_back();
        }
        output_update(queued_bytes_, queued_bytes_);
    }

    void start_write()
    {
        // Nothing may be written after a close frame.
        if (writing_ || !open_ || closing_) {
            return;
        }
        Outgoing* next;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (out_.empty() || closed_) {
                return;
            }
            // Elements of a deque stay in place while others are added.
            next = &out_.front();
            writing_ = true;
        }
        ws_.text(next->text);
        ws_.async_write(net::buffer(next->bytes), [this](beast::error_code ec, size_t) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                writing_ = false;
                queued_bytes_ -= out_.front().held;
                out_.pop_front();
                output_update(queued_bytes_, queued_bytes_);
            }
            if (ec) {
                // The pending read fails too and ends the session.
                beast::error_code ignored;
                ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            start_write();
        });
    }

    // Declared first, destroyed last: the stream deregisters from it.
    net::io_context ioc_{1};
    net::executor_work_guard<net::io_context::executor_type> work_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer in_;
    const std::string key_;
    const bool with_protocol_;
    const int handshake_ms_;
    const int idle_ms_;
    const size_t queue_limit_;
    int wake_fd_ = -1;  // the connection, for a cut from another thread
    std::shared_ptr<Session> cut_hold_;  // see retain
    // The thread that drives the I/O: the client thread, once it reads.
    std::atomic<std::thread::id> driver_{};
    // The client thread's alone.
    bool started_ = false;
    bool open_ = false;
    bool closing_ = false;         // close_with or go_away has begun the closing handshake
    bool bad_close_code_ = false;  // the peer's close frame had a code no peer may send

    std::mutex lock_;  // the queue and the flags below
    std::deque<Outgoing> out_;
    size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool wake_posted_ = false;
    bool closed_ = false;
};

namespace {

// Sessions by the descriptors of their records. Never destroyed: client
// threads may still use it while the process runs its exit-time destructors.
struct Sessions {
    std::mutex lock;
    std::unordered_map<int, std::shared_ptr<Session>> by_fd;
};
Sessions& sessions = *new Sessions;

std::shared_ptr<Session> find(int fd)
{
    std::lock_guard<std::mutex> guard(sessions.lock);
    auto it = sessions.by_fd.find(fd);
    return it == sessions.by_fd.end() ? nullptr : it->second;
}

// Removes a record's entry; the session itself goes with its last entry.
std::shared_ptr<Session> forget(int fd)
{
    std::lock_guard<std::mutex> guard(sessions.lock);
    auto it = sessions.by_fd.find(fd);
    if (it == sessions.by_fd.end()) {
        return nullptr;
    }
    std::shared_ptr<Session> session = std::move(it->second);
    sessions.by_fd.erase(it);
    return session;
}

// The session of the client that the calling client thread serves, and its
// records' descriptors: found once, at the thread's first read, so that its
// requests and its handlers' answers need no lookup under the map's lock.
// Only client threads fill it (a client thread serves one client for its
// whole life), and it lasts until the thread ends, which comes right after
// the thread has let its client go.
struct OwnSession {
    int request_fd = -1;
    int notification_fd = -1;
    bool recorded = false;  // the records own them
    std::shared_ptr<Session> session;
};
thread_local OwnSession own;

// --- The records' slots ----------------------------------------------------

ssize_t receive_request(Server* s, char* buffer, size_t size)
{
    if (size > 0) {
        std::memset(buffer, 0, size);
    }
    if (own.request_fd != s->client_fd) {
        own.session = find(s->client_fd);
        own.request_fd = s->client_fd;
        own.notification_fd = own.session != nullptr ? own.session->notification_fd : -1;
    }
    return own.session != nullptr ? own.session->receive(buffer, size) : 0;
}

// Nothing is read from a notification record, as from a notification
// connection.
ssize_t receive_nothing(Server*, char*, size_t)
{
    serrno = SERR_TYPE;
    return -1;
}

int send_message(Server* s, bool notification, const char* text)
{
    const int fd = s->client_fd;
    const bool mine = own.session != nullptr && (fd == own.request_fd || fd == own.notification_fd);
    const std::shared_ptr<Session> session = mine ? own.session : find(fd);
    const int sent = session != nullptr ? session->send(fd, notification, text) : 0;
    if (sent == 1) {
        return 1;
    }
    if (sent == 0) {
        KV_REPORT_MESSAGE_LIMITED("Impossible d'envoyer les données : connexion WebSocket fermée");
    }
    // A cut-off client (-1) has had its report already: one line says why.
    serrno = SERR_SEND;
    return 0;
}

int send_response(Server* s, const char* text)
{
    return send_message(s, false, text);
}

int send_notification(Server* s, const char* text)
{
    return send_message(s, true, text);
}

// server_close_client for SERV_WEB records. The entry goes before the
// descriptor is closed, so that a session given the same number next finds
// no stale entry.
int close_record(Server* s)
{
    std::shared_ptr<Session> session = forget(s->client_fd);
    int result = 1;
    if (::close(s->client_fd) < 0) {
        KV_REPORT_PERROR("Impossible de fermer la socket ");
        serrno = SERR_CLOSE;
        result = 0;
    }
    session.reset();
    return result;
}

Server make_record(int fd, int connection, bool notification)
{
    Server record{};
    record.type = SERV_WEB;
    record.socket_fd = -1;  // a client's record listens on nothing
    record.client_fd = fd;
    record.client_addr_len = sizeof(sockaddr_in);
    socklen_t length = sizeof record.local_addr;
    ::getsockname(connection, reinterpret_cast<sockaddr*>(&record.local_addr), &length);
    length = sizeof record.client_addr;
    ::getpeername(connection, reinterpret_cast<sockaddr*>(&record.client_addr), &length);
    record.bind = nullptr;
    record.receive = notification ? receive_nothing : receive_request;
    record.send = notification ? send_notification : send_response;
    record.accept = nullptr;
    return record;
}

}  // namespace

// The shutdown hook: every open session says it is going away, all at
// once, and the stop waits for their closing handshakes a short while at
// most, a quarter of a second (a peer that does not answer is cut off all
// the same).
void close_sessions_going_away()
{
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> guard(sessions.lock);
        for (const auto& [fd, session] : sessions.by_fd) {
            if (fd != session->notification_fd) {
                open.push_back(session);
            }
        }
    }
    std::vector<std::future<void>> over;
    for (const std::shared_ptr<Session>& session : open) {
        over.push_back(session->go_away());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    for (std::future<void>& handshake : over) {
        handshake.wait_until(deadline);
    }
}

void install_session_records()
{
    // Written once, before any record of a session exists; read only for
    // such records.
    if (server_close_web != close_record) {
        server_close_web = close_record;
    }
    add_shutdown_hook(close_sessions_going_away);
}

namespace {

// Duplicates of `fd`, `count` of them, all or none (errno then says why).
bool duplicate(int fd, int* out, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        out[i] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (out[i] < 0) {
            const int error = errno;
            while (i > 0) {
                ::close(out[--i]);
            }
            errno = error;
            return false;
        }
    }
    return true;
}

// The descriptors of an io_context's reactor: an epoll, an eventfd, a
// timerfd.
constexpr size_t reactor_descriptors = 3;

}  // namespace

std::shared_ptr<Session> prepare_session(int fd, const std::string& key, bool with_protocol, int handshake_ms,
                                         int idle_ms, long queue_bytes)
{
    int records[2];
    if (!duplicate(fd, records, 2)) {
        return nullptr;
    }
    // Asio tells of a descriptor it could not have by throwing: room for the
    // reactor's is looked for first, so that the usual shortage throws
    // nothing; another thread may still take that room meanwhile.
    int room[reactor_descriptors];
    if (!duplicate(fd, room, reactor_descriptors)) {
        const int error = errno;
        ::close(records[0]);
        ::close(records[1]);
        errno = error;
        return nullptr;
    }
    for (const int spare : room) {
        ::close(spare);
    }
    std::shared_ptr<Session> session;
    errno = 0;
    try {
        session = std::make_shared<Session>(key, with_protocol, handshake_ms, idle_ms, queue_bytes);
    } catch (...) {
        // Asio's error, or no memory: errno says why, as the failed call
        // left it.
        const int error = errno != 0 ? errno : EMFILE;
        ::close(records[0]);
        ::close(records[1]);
        errno = error;
        return nullptr;
    }
    session->request_fd = records[0];
    session->notification_fd = records[1];
    return session;
}

int start_session(std::shared_ptr<Session> session, int fd)
{
    const int request_fd = session->request_fd;
    const int notification_fd = session->notification_fd;
    if (!session->adopt(fd)) {
        return -1;
    }
    const int connection = session->native();
    session->recorded = true;
    {
        std::lock_guard<std::mutex> guard(sessions.lock);
        sessions.by_fd[request_fd] = session;
        sessions.by_fd[notification_fd] = session;
    }
    session.reset();
    Server request = make_record(request_fd, connection, false);
    Server notification = make_record(notification_fd, connection, true);
    const int id = serve_client(&request, &notification, session_descriptors);
    if (id < 0) {
        // A client that was recorded and then removed has had its records
        // ended; one that could not be recorded still has both entries. Only
        // this thread makes sessions, so the numbers cannot be taken again
        // by another session meanwhile.
        for (const int record_fd : {request_fd, notification_fd}) {
            if (forget(record_fd) != nullptr) {
                ::close(record_fd);
            }
        }
    }
    return id;
}

}  // namespace kestrelvaunty::web

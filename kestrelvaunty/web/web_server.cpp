#include "kestrelvaunty/web/web_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/server/core.hpp"
#include "kestrelvaunty/server/kestrelvaunty_server.hpp"
#include "kestrelvaunty/server/pairing.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/util/str.hpp"
#include "kestrelvaunty/web/web_files.hpp"
#include "kestrelvaunty/web/web_session.hpp"

namespace kestrelvaunty {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The largest request head accepted; a browser's upgrade request is well
// under 1 KiB, with cookies a few.
constexpr size_t header_limit = 8 * 1024;
// Peer texts quoted in reports are cut to this many bytes.
constexpr size_t quoted_max = 120;

// --- Settings --------------------------------------------------------------

struct Settings {
    std::string root;  // real path of the web root; empty: no files
    std::vector<std::string> origins;
    bool any_origin = false;
    int handshake_ms = 10000;
    int wait_ms = 5000;
    long queue_bytes = 0;  // 0: the limit of TCP clients' queues
};

// Guards `settings` alone and is held just long enough to copy or assign, so a setter never waits
// for network work.
std::mutex settings_lock;
// Never destroyed, like every state that detached threads may reach.
Settings& settings = *new Settings;

// Returns a copy, so a connection keeps the values it was accepted with and later changes reach
// new connections only.
Settings current_settings()
{
    std::lock_guard<std::mutex> guard(settings_lock);
    return settings;
}

// Beast's string_view is Boost's.
std::string_view sv(beast::string_view text)
{
    // The view points into the request's own memory and must not outlive that request.
    return {text.data(), text.size()};
}

// Folds ASCII letters only, whatever the locale, which suits schemes and host names.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A peer's text fit for a report line: cut, what would not show as it is
// replaced (append_printable).
std::string quoted(std::string_view text)
{
    char out[quoted_max + 1];
    size_t used = 0;
    const std::string_view cut = text.substr(0, quoted_max);
    append_printable(out, &used, sizeof out, cut.data(), cut.size());
    std::string shown(out, used);
    if (text.size() > quoted_max) {
        shown += "...";
    }
    return shown;
}

// The default origin rule: the page's own, "http://" or "https://" and the
// host (with its port) that the Host header names.
bool same_origin(std::string_view origin, std::string_view host)
{
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() > scheme.size() && same_text_ignoring_case(origin.substr(0, scheme.size()), scheme)) {
            return !host.empty() && same_text_ignoring_case(origin.substr(scheme.size()), host);
        }
    }
    return false;
}

// The wildcard comes first, then the same-origin default for an empty list. Once a list is set it
// replaces the default, so the page's own origin has to be listed too.
bool origin_allowed(const Settings& s, std::string_view origin, std::string_view host)
{
    if (s.any_origin) {
        return true;
    }
    if (s.origins.empty()) {
        return same_origin(origin, host);
    }
    for (const std::string& allowed : s.origins) {
        if (same_text_ignoring_case(allowed, origin)) {
            return true;
        }
    }
    return false;
}

// A Sec-WebSocket-Key is 16 bytes in base64: 22 characters and "==".
bool valid_key(std::string_view key)
{
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    for (size_t i = 0; i < 22; i++) {
        const char c = key[i];
        const bool base64 =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!base64) {
            return false;
        }
    }
    // The last character before "==" carries 2 bits; the other 4 are zero.
    const std::string_view last_values = "AQgw";
    return last_values.find(key[21]) != std::string_view::npos;
}

// Without the spaces and tabs around it.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether a Sec-WebSocket-Protocol list names the subprotocol.
bool offers_subprotocol(std::string_view list)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (trimmed(list.substr(start, end - start)) == web_subprotocol) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// --- The endpoint's thread and what it serves ------------------------------

class HttpConnection;

// One io_context and its thread serve every listening socket and every
// connection until it has become a WebSocket client (each of which then runs
// on its own client thread). Touched only on that thread once launched, but
// for the launches and the stop, which hold `lock`.
struct Endpoint {
    std::mutex lock;
    std::unique_ptr<net::io_context> io;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::unordered_set<HttpConnection*> connections;  // the io thread's
    // The io thread's: the connections of each peer address, oldest first.
    std::unordered_map<uint32_t, std::list<HttpConnection*>> per_address;
    bool stopping = false;  // the io thread's
};
Endpoint& endpoint = *new Endpoint;
std::atomic<int> last_port{0};
// Shortages of descriptors, one report per burst each.
detail::ReportBurst session_shortage{detail::ReportBurst::shortage_gap};
detail::ReportBurst accept_shortage{detail::ReportBurst::shortage_gap};
detail::ReportBurst file_shortage{detail::ReportBurst::shortage_gap};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, uint32_t address, Settings s)
        : stream_(std::move(socket)), address_(address), settings_(std::move(s))
    {
        endpoint.connections.insert(this);
        std::list<HttpConnection*>& line = endpoint.per_address[address_];
        place_ = line.insert(line.end(), this);
    }
    ~HttpConnection() { unlist(); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns
    // the object.
    void start() { read_request(); }

    // Errors are ignored because the peer may already be gone. A pending read or write ends with
    // an error through its handler later, not inside this call.
    void close()
    {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    // Closed to make room for a newcomer: it stops counting at once, though
    // the object goes only once its pending operation has been aborted.
    void push_out()
    {
        unlist();
        close();
    }

private:
    void unlist()
    {
        if (!listed_) {
            return;
        }
        listed_ = false;
        endpoint.connections.erase(this);
        const auto it = endpoint.per_address.find(address_);
        it->second.erase(place_);
        if (it->second.empty()) {
            endpoint.per_address.erase(it);
        }
    }

public:
private:
    void read_request()
    {
        if (endpoint.stopping) {
            return;
        }
        parser_.emplace();
        parser_->header_limit(header_limit);
        stream_.expires_after(std::chrono::milliseconds(waiting_ms()));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_request(ec); });
    }

    void on_request(const beast::error_code& ec)
    {
        if (ec == net::error::operation_aborted || endpoint.stopping) {
            return;
        }
        if (ec == beast::error::timeout) {
            // A connection that sent nothing is closed quietly: browsers open
            // spare connections that they may never use.
            if (parser_->got_some() || buffer_.size() > 0) {
                KV_REPORT_MESSAGE_LIMITED(
                    "Requête HTTP ou poignée de main WebSocket incomplète à temps, connexion fermée");
            }
            close();
            return;
        }
        if (ec.category() == beast::error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            KV_REPORT_MESSAGE_LIMITED(("Requête HTTP invalide refusée (" + ec.message() + ")").c_str());
            respond_text(http::status::bad_request, "Bad Request\n", true);
            return;
        }
        if (ec) {
            close();  // the peer closed or the connection broke
            return;
        }
        http::request<http::empty_body> request = parser_->release();
        if (const auto coding = request.find(http::field::transfer_encoding);
            coding != request.end() && (request.count(http::field::transfer_encoding) > 1 ||
                                        !same_text_ignoring_case(trimmed(sv(coding->value())), "chunked"))) {
            // The parser takes a request whose last coding is not chunked
            // (xchunked, "chunked, identity") as one without a body: what
            // follows would be served as the next request. Its length is
            // unknown, so nothing after it can be read (RFC 7230 §3.3.3).
            KV_REPORT_MESSAGE_LIMITED(
                ("Requête HTTP invalide refusée (Transfer-Encoding « " + quoted(sv(coding->value())) + " »)").c_str());
            respond_text(http::status::bad_request, "Bad Request\n", true);
            return;
        }
        if (beast::websocket::is_upgrade(request)) {
            upgrade(request);
            return;
        }
        serve(request);
    }

    void upgrade(const http::request<http::empty_body>& request)
    {
        const std::string_view version = sv(request[http::field::sec_websocket_version]);
        const std::string_view key = sv(request[http::field::sec_websocket_key]);
        const auto origin_field = request.find(http::field::origin);
        const auto protocol_field = request.find(http::field::sec_websocket_protocol);
        if (version != "13") {
            KV_REPORT_MESSAGE_LIMITED(
                ("Version WebSocket « " + quoted(version) + " » non prise en charge, poignée de main refusée").c_str());
            respond_text(http::status::upgrade_required, "Upgrade Required: WebSocket version 13\n", true,
                         [](http::response<http::string_body>& r) { r.set(http::field::sec_websocket_version, "13"); });
            return;
        }
        if (!valid_key(key)) {
            KV_REPORT_MESSAGE_LIMITED(
                ("Clé WebSocket « " + quoted(key) + " » invalide, poignée de main refusée").c_str());
            respond_text(http::status::bad_request, "Bad Request: Sec-WebSocket-Key\n", true);
            return;
        }
        if (origin_field != request.end() &&
            !origin_allowed(settings_, sv(origin_field->value()), sv(request[http::field::host]))) {
            KV_REPORT_MESSAGE_LIMITED(
                ("Origine WebSocket « " + quoted(sv(origin_field->value())) + " » refusée, poignée de main refusée")
                    .c_str());
            respond_text(http::status::forbidden, "Forbidden: Origin\n", true);
            return;
        }
        const bool with_protocol = protocol_field != request.end();
        if (with_protocol && !offers_subprotocol(sv(protocol_field->value()))) {
            KV_REPORT_MESSAGE_LIMITED(("Sous-protocoles WebSocket « " + quoted(sv(protocol_field->value())) +
                                       " » sans kestrelvaunty.v1, poignée de main refusée")
                                          .c_str());
            respond_text(http::status::bad_request, "Bad Request: subprotocol kestrelvaunty.v1 required\n", true);
            return;
        }
        // The game's client caps count browser players with the others.
        if (const std::optional<detail::JoinDrop> cap =
                detail::client_cap_of(detail::current_join_limits(), address_, web::session_descriptors)) {
            detail::report_refusal(*cap);
            respond_text(http::status::service_unavailable, "Service Unavailable: too many players\n", true);
            return;
        }
        if (buffer_.size() > 0) {
            // A client waits for the server's handshake before it sends.
            KV_REPORT_MESSAGE_LIMITED(
                "Données reçues avant la fin de la poignée de main WebSocket, poignée de main refusée");
            respond_text(http::status::bad_request, "Bad Request: data before the handshake\n", true);
            return;
        }
        const web::SessionLimits limits{settings_.handshake_ms, detail::idle_limit_ms(),
                                        settings_.queue_bytes > 0 ? static_cast<size_t>(settings_.queue_bytes) : 0};
        const int fd = stream_.socket().native_handle();
        std::unique_ptr<GameConnection> session = web::make_session(fd, std::string(key), with_protocol, limits);
        if (session == nullptr) {
            // Out of memory: the player is refused, the endpoint goes on.
            if (session_shortage.first()) {
                KV_REPORT_PERROR("Impossible de créer la session WebSocket, poignée de main refusée ");
            }
            respond_text(http::status::service_unavailable, "Service Unavailable: out of resources\n", true);
            return;
        }
        // From here on the connection belongs to its session and the client
        // thread that serves it.
        stream_.expires_never();
        tcp::socket socket = stream_.release_socket();
        beast::error_code ec;
        socket.release(ec);
        if (ec) {
            return;  // the session closes the connection as it goes
        }
        core::start_client(std::move(session), address_);
    }

    void serve(const http::request<http::empty_body>& request)
    {
        const bool head = request.method() == http::verb::head;
        if (request.method() != http::verb::get && !head) {
            respond_text(http::status::method_not_allowed, "Method Not Allowed\n", !request.keep_alive(),
                         [](http::response<http::string_body>& r) { r.set(http::field::allow, "GET, HEAD"); });
            return;
        }
        const std::string_view target = sv(request.target());
        if (web::target_path(target) == "/healthz") {
            respond_text(http::status::ok, "ok\n", !request.keep_alive(), {}, head);
            return;
        }
        const web::ResolvedPath found = web::resolve_path(settings_.root, target);
        if (found.verdict == web::PathVerdict::refused) {
            KV_REPORT_MESSAGE_LIMITED(("Chemin « " + quoted(target) + " » hors du dossier web refusé (404)").c_str());
        }
        http::file_body::value_type file;
        beast::error_code ec;
        if (found.verdict == web::PathVerdict::file) {
            file.open(found.path.c_str(), beast::file_mode::scan, ec);
        }
        if (ec == beast::errc::too_many_files_open || ec == beast::errc::too_many_files_open_in_system) {
            // The file is there; the process is short of descriptors.
            if (file_shortage.first()) {
                errno = ec.value();
                KV_REPORT_PERROR("Impossible d'ouvrir un fichier du dossier web, réponse 503 ");
            }
            respond_text(http::status::service_unavailable, "Service Unavailable: out of resources\n", true, {}, head);
            return;
        }
        if (found.verdict != web::PathVerdict::file || ec) {
            respond_text(http::status::not_found, "Not Found\n", !request.keep_alive(), {}, head);
            return;
        }
        const bool close_after = !request.keep_alive();
        const uint64_t size = file.size();
        if (head) {
            auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
            headers(*response, web::content_type(found.path), close_after);
            response->content_length(size);
            write(response, close_after);
            return;
        }
        auto response = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(file)),
            std::make_tuple(http::status::ok, request.version()));
        headers(*response, web::content_type(found.path), close_after);
        response->content_length(size);
        write(response, close_after);
    }

    // A connection that is no player holds its place for this long at
    // most at a time: waiting for a request, reading it, and through the
    // WebSocket handshake.
    int waiting_ms() const { return std::min(settings_.handshake_ms, settings_.wait_ms); }

    template <typename Response>
    static void headers(Response& response, const char* type, bool close_after)
    {
        response.set(http::field::server, "kestrelvaunty");
        response.set(http::field::content_type, type);
        // A browser may store the file but has to ask again before it uses it, so a changed page
        // is seen on the next load.
        response.set(http::field::cache_control, "no-cache");
        // Makes browsers keep to the declared type instead of guessing one from the content.
        response.set("X-Content-Type-Options", "nosniff");
        // Depends on the version already set in the response: HTTP/1.1 needs a field only to
        // close, HTTP/1.0 only to stay open.
        response.keep_alive(!close_after);
    }

    // `extra` adds fields that one status needs, such as Allow for 405, before the payload is
    // prepared.
    void respond_text(http::status status, const char* body, bool close_after,
                      void (*extra)(http::response<http::string_body>&) = nullptr, bool head = false)
    {
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        headers(*response, "text/plain; charset=utf-8", close_after);
        if (extra != nullptr) {
            extra(*response);
        }
        response->body() = body;
        response->prepare_payload();
        if (head) {
            // The length of the body that a GET would have, and no body.
            const auto length = response->body().size();
            response->body().clear();
            response->content_length(length);
        }
        write(response, close_after);
    }

    template <typename Response>
    void write(const std::shared_ptr<Response>& response, bool close_after)
    {
        using Serializer = http::response_serializer<typename Response::body_type>;
        write_part(response, std::make_shared<Serializer>(*response), close_after);
    }

    // The limit bounds each part's write, not the whole response: a reader
    // that keeps taking bytes, however slowly, gets a large file whole, and
    // one that stops taking them is closed after the limit.
    template <typename Response, typename Serializer>
    void write_part(const std::shared_ptr<Response>& response, const std::shared_ptr<Serializer>& serializer,
                    bool close_after)
    {
        stream_.expires_after(std::chrono::milliseconds(settings_.handshake_ms));
        http::async_write_some(
            stream_, *serializer,
            [self = shared_from_this(), response, serializer, close_after](beast::error_code ec, size_t) {
                if (!ec && !serializer->is_done()) {
                    self->write_part(response, serializer, close_after);
                    return;
                }
                if (ec || close_after) {
                    self->close();
                    return;
                }
                self->read_request();
            });
    }

    beast::tcp_stream stream_;
    const uint32_t address_;  // the peer's IPv4 address, network byte order
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    const Settings settings_;
    std::list<HttpConnection*>::iterator place_;  // in its address's line
    bool listed_ = true;
};

// Accept failures such as descriptor exhaustion last until something is
// released: the next accept waits longer after each failure in a row, as on
// the TCP game ports (core::AcceptBackoff).
struct Listener : std::enable_shared_from_this<Listener> {
    // The timer runs on the acceptor's executor, so its handler stays on the io thread with the
    // rest.
    explicit Listener(tcp::acceptor& a) : acceptor(a), timer(a.get_executor()) {}

    void accept_next()
    {
        acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            self->on_accept(ec, std::move(socket));
        });
    }

    void on_accept(const beast::error_code& ec, tcp::socket socket)
    {
        if (endpoint.stopping || !acceptor.is_open()) {
            return;
        }
        if (ec) {
            errno = ec.value();
            if (accept_shortage.first()) {
                KV_REPORT_PERROR("Impossible d'accepter une connexion web ");
            }
            timer.expires_after(backoff.failed());
            timer.async_wait([self = shared_from_this()](beast::error_code waited) {
                if (!waited) {
                    self->accept_next();
                }
            });
            return;
        }
        backoff.succeeded();
        take(std::move(socket));
        accept_next();
    }

    // Connections that are not players yet are bounded as the game ports'
    // waiting connections are, so that a flood cannot take every
    // descriptor: per address by the client cap (a browser opens a few
    // connections for a page, and players share NAT addresses), in all by
    // the waiting cap. Past either the connection is closed at once.
    static void take(tcp::socket socket)
    {
        beast::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec || !peer.address().is_v4()) {
            return;  // reset while it waited in the backlog
        }
        const uint32_t address = htonl(peer.address().to_v4().to_uint());
        const detail::JoinLimits limits = detail::current_join_limits();
        const auto of_address = endpoint.per_address.find(address);
        const size_t own = of_address == endpoint.per_address.end() ? 0 : of_address->second.size();
        if (own >= static_cast<size_t>(limits.clients_per_address)) {
            detail::report_refusal(detail::JoinDrop::pending_per_address);
            return;
        }
        if (endpoint.connections.size() >= static_cast<size_t>(std::min(limits.pending_total, limits.web_waiting)) &&
            !make_room(own)) {
            detail::report_refusal(detail::JoinDrop::pending_total);
            return;
        }
        std::make_shared<HttpConnection>(std::move(socket), address, current_settings())->start();
    }

    // With every place taken, a newcomer from an address that holds fewer
    // places than the busiest one pushes out that address's oldest
    // connection, as on the game ports, so that many addresses together
    // cannot lock out one more. False when the newcomer's own address is
    // (one of) the busiest.
    static bool make_room(size_t own)
    {
        auto busiest = endpoint.per_address.end();
        for (auto it = endpoint.per_address.begin(); it != endpoint.per_address.end(); ++it) {
            if (busiest == endpoint.per_address.end() || it->second.size() > busiest->second.size()) {
                busiest = it;
            }
        }
        if (busiest == endpoint.per_address.end() || busiest->second.size() <= own + 1) {
            return false;
        }
        busiest->second.front()->push_out();
        detail::report_refusal(detail::JoinDrop::pending_total);
        return true;
    }

    tcp::acceptor& acceptor;
    net::steady_timer timer;
    core::AcceptBackoff backoff;
};
// Changed under endpoint.lock. The io thread walks it only inside stop_web's handler, while
// stop_web holds that lock and waits.
std::vector<std::shared_ptr<Listener>>& listeners = *new std::vector<std::shared_ptr<Listener>>;

// shutdown_server's step: no connection is accepted or upgraded after it.
void stop_web()
{
    // Held to the end, so a launch at the same time waits and then starts afresh. This must not
    // run on the io thread, because it waits for a handler there and then joins that thread.
    std::lock_guard<std::mutex> guard(endpoint.lock);
    if (endpoint.io == nullptr) {
        return;
    }
    std::promise<void> stopped;
    net::post(*endpoint.io, [&stopped] {
        // Set before anything is closed, so handlers that run afterwards start no new work.
        endpoint.stopping = true;
        for (const std::shared_ptr<Listener>& listener : listeners) {
            beast::error_code ec;
            listener->acceptor.close(ec);
            listener->timer.cancel();
        }
        // close only queues the aborted handlers, so no destructor removes an entry from the set
        // during this loop.
        for (HttpConnection* connection : endpoint.connections) {
            connection->close();
        }
        stopped.set_value();
    });
    // The posted handler refers to the local promise, so this function may not go on before the
    // handler has used it.
    stopped.get_future().wait();
    // What was pending ends with operation_aborted; then the thread's run
    // has nothing left to do.
    endpoint.work.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // stopped() turns true once run() is out of work. The wait ends after 2 seconds at the latest,
    // and stop() then makes run() return with handlers still queued.
    while (!endpoint.io->stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    endpoint.io->stop();  // in case something still waited
    endpoint.thread.join();
    // Timers and acceptors are destroyed before the io_context they were built on. Handlers still
    // queued die with it, and their connections can update the endpoint's maps because the io
    // thread has already been joined.
    listeners.clear();
    endpoint.acceptors.clear();
    endpoint.io.reset();
    endpoint.stopping = false;
}

}  // namespace

int launch_web_server(int port)
{
    if (port < 0 || port > 65535) {
        KV_REPORT_MESSAGE("Port du serveur web invalide");
        return 0;
    }
    std::lock_guard<std::mutex> guard(endpoint.lock);
    add_shutdown_hook(stop_web);
    bool started = false;
    if (endpoint.io == nullptr) {
        endpoint.io = std::make_unique<net::io_context>(1);
        endpoint.work.emplace(net::make_work_guard(*endpoint.io));
        started = true;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(*endpoint.io);
    beast::error_code ec;
    acceptor->open(tcp::v4(), ec);
    if (!ec) {
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor->bind(tcp::endpoint(net::ip::address_v4(ntohl(bind_ipv4())), static_cast<unsigned short>(port)), ec);
    }
    if (!ec) {
        acceptor->listen(128, ec);
    }
    if (ec) {
        errno = ec.value();
        KV_REPORT_PERROR("Impossible de bind le serveur web ");
        // The acceptor lives in the io_context: it goes first.
        acceptor.reset();
        if (started) {
            endpoint.work.reset();
            endpoint.io.reset();
        }
        return 0;
    }
    if (started) {
        try {
            endpoint.thread = std::thread([] { endpoint.io->run(); });
        } catch (const std::system_error&) {
            KV_REPORT_MESSAGE("Impossible de créer le thread web");
            acceptor.reset();
            endpoint.work.reset();
            endpoint.io.reset();
            return 0;
        }
    }
    last_port = acceptor->local_endpoint(ec).port();
    auto listener = std::make_shared<Listener>(*acceptor);
    endpoint.acceptors.push_back(std::move(acceptor));
    listeners.push_back(listener);
    net::post(*endpoint.io, [listener] { listener->accept_next(); });
    return 1;
}

// 0 before the first successful launch; afterwards the port of the latest one, even once the
// server has stopped.
int get_web_port()
{
    return last_port.load();
}

// Null turns file serving off. A path that is not a directory returns 0 and keeps the previous
// root. The path is resolved before the lock is taken, so a slow disk does not hold up new
// connections.
int set_web_root(const char* dir)
{
    std::string root;
    if (dir != nullptr) {
        root = web::real_directory(dir);
        if (root.empty()) {
            return 0;
        }
    }
    std::lock_guard<std::mutex> guard(settings_lock);
    settings.root = std::move(root);
    return 1;
}

// Replaces the whole list; null or empty text brings back the same-origin rule, and "*" anywhere
// allows every origin.
void set_web_origins(const char* origins)
{
    std::vector<std::string> list;
    bool any = false;
    const std::string_view text = origins != nullptr ? origins : "";
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of(" ,\t", start);
        // In "a, b" the comma and the blank enclose an empty item, which is skipped. Without a
        // further separator the item runs to the end of the text.
        const std::string_view item = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (item == "*") {
            any = true;
        } else if (!item.empty()) {
            list.emplace_back(item);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // Both fields change under one lock, so no connection copies a new list with an old wildcard.
    std::lock_guard<std::mutex> guard(settings_lock);
    settings.origins = std::move(list);
    settings.any_origin = any;
}

void set_web_wait_limit(int wait_ms)
{
    std::lock_guard<std::mutex> guard(settings_lock);
    if (wait_ms > 0) {
        settings.wait_ms = wait_ms;
    }
}

// A value of 0 or less leaves that setting as it is, so either limit can be changed alone.
void set_web_limits(int handshake_ms, long queue_bytes)
{
    std::lock_guard<std::mutex> guard(settings_lock);
    if (handshake_ms > 0) {
        settings.handshake_ms = handshake_ms;
    }
    if (queue_bytes > 0) {
        settings.queue_bytes = queue_bytes;
    }
}

}  // namespace kestrelvaunty

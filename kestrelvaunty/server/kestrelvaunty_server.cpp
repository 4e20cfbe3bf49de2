#include "kestrelvaunty/server/kestrelvaunty_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <time.h>

#include "kestrelvaunty/net/connection.hpp"
#include "kestrelvaunty/net/peer.hpp"
#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/server/pairing.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/util/str.hpp"

namespace kestrelvaunty {

const char* const error_code[2] = {wire::unknown_error_status, wire::bad_request_status};
const char* const error_message[2] = {wire::unknown_error_message, wire::bad_request_message};

ArrayList get = {nullptr, nullptr, 0};
ArrayList post = {nullptr, nullptr, 0};

namespace {

// Largest request or datagram read at once. Buffers hold one byte more, a NUL
// that no read overwrites, so a full read still ends as a text.
constexpr size_t read_size = wire::read_size;

// The search phrase with its NUL: comparing min(length, 34) bytes answers
// exactly the texts that are a prefix of the phrase, the phrase included.
constexpr const char* search_phrase = wire::discovery_phrase;
constexpr size_t search_compared = sizeof wire::discovery_phrase;  // 34
constexpr const char* search_reply = wire::discovery_reply;

// Three failed requests in a row end a client.
constexpr int max_failures = 3;

// The client that the calling client thread serves and holds for its whole
// life, or null in any other thread. A handler answering its own client
// (the usual case) then needs no registry lookup, and so no registry lock,
// which every client thread would otherwise take twice per request.
thread_local Client* served_client = nullptr;

std::atomic<int> send_timeout_ms{5000};
std::atomic<int> pairing_timeout_ms{3000};
// 0 in the join limits: the default; 0 as the idle limit: none.
std::atomic<int> pending_per_address_limit{0};
std::atomic<int> pending_total_limit{0};
std::atomic<int> clients_per_address_limit{0};
std::atomic<int> clients_total_limit{0};
std::atomic<int> idle_timeout_ms{0};
// set_accepting_clients: false while the game takes nobody new.
std::atomic<bool> accepting_clients{true};

// The threads that this process's launches started and the endpoints they
// own, so that shutdown_server can wake them, wait for them and close what
// they held. Listener threads (discovery, accept) and client threads are
// counted apart: the listeners must be gone before the registry is emptied,
// or a client accepted meanwhile would escape it.
struct Threads {
    std::mutex lock;
    std::condition_variable ended;
    int listeners = 0;
    int clients = 0;
    std::vector<Server*> discovery;
    std::vector<ServerPair*> game_ports;
    std::vector<void (*)()> shutdown_hooks;
};
// Never destroyed: detached threads may still end while the process runs its
// exit-time destructors.
Threads& threads = *new Threads;
std::atomic<bool> stopping{false};

enum class Role { listener, client };

int& running(Role role)
{
    return role == Role::listener ? threads.listeners : threads.clients;
}

// Starts a detached-by-itself thread and counts it; 0 on failure.
bool start_thread(Role role, void* (*entry)(void*), void* arg)
{
    {
        std::lock_guard<std::mutex> guard(threads.lock);
        running(role)++;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, entry, arg) == 0) {
        return true;
    }
    std::lock_guard<std::mutex> guard(threads.lock);
    running(role)--;
    threads.ended.notify_all();
    return false;
}

// Called by every counted thread as it returns.
void thread_ended(Role role)
{
    std::lock_guard<std::mutex> guard(threads.lock);
    running(role)--;
    threads.ended.notify_all();
}

void wait_for(Role role)
{
    std::unique_lock<std::mutex> guard(threads.lock);
    threads.ended.wait(guard, [role] { return running(role) == 0; });
}

// Options of every accepted connection: a bounded send, so that a client
// that stops reading cannot stall its senders; keep-alive, so that a
// vanished host ends its client's reads; and no Nagle delay, since every
// message leaves whole in one write and a second small one (a handler that
// answers twice, notifications in a burst) must not wait for the peer's
// delayed acknowledgement. An option that cannot be set has been reported;
// the client is served without it.
void tune_connection(int fd)
{
    ConnectionOptions options;
    options.send_timeout_ms = send_timeout_ms.load();
    server_tune_connection(fd, options);
}

// The idle limit, on a request connection: each read waits a third of it at
// most, and a read that times out is a failed request, so a client that
// sends nothing for the whole limit is ended by the three-failures rule.
void limit_idle_reads(int fd)
{
    const int idle = idle_timeout_ms.load();
    if (idle <= 0) {
        return;
    }
    server_limit_reads(fd, (idle + max_failures - 1) / max_failures);
}

bool is_search(const char* text)
{
    size_t n = std::strlen(text);
    if (n > search_compared) {
        n = search_compared;
    }
    return std::memcmp(text, search_phrase, n) == 0;
}

// Accept failures such as descriptor exhaustion persist until something is
// released. Waiting longer after each failure in a row (10 ms doubling up
// to 1 s) keeps the accept thread from spinning and flooding the report
// stream meanwhile; the first success starts again from the shortest wait.
class AcceptBackoff {
public:
    void failed()
    {
        const timespec pause = {delay_ms_ / 1000, (delay_ms_ % 1000) * 1000 * 1000L};
        nanosleep(&pause, nullptr);
        delay_ms_ = delay_ms_ * 2 > max_ms ? max_ms : delay_ms_ * 2;
    }
    void succeeded() { delay_ms_ = min_ms; }

private:
    static constexpr long min_ms = 10;
    static constexpr long max_ms = 1000;
    long delay_ms_ = min_ms;
};

// Failed accepts and thread starts (a shortage of descriptors or threads)
// repeat as long as peers keep coming: one report per burst.
detail::ReportBurst& accept_shortage = *new detail::ReportBurst(detail::ReportBurst::shortage_gap);
detail::ReportBurst& thread_shortage = *new detail::ReportBurst(detail::ReportBurst::shortage_gap);

// Consumes a token line that the desk has read from a connection's first
// bytes: it is no request, and nothing answers it.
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

// "<method> <resource>\n<object>\n" as a new text, or null.
char* build_notification(const char* method, const char* resource, const JsonEncoder* encoder)
{
    const size_t method_length = std::strlen(method);
    const size_t resource_length = std::strlen(resource);
    char small[256];
    char* head = method_length + resource_length + 3 <= sizeof small
                     ? small
                     : static_cast<char*>(std::malloc(method_length + resource_length + 3));
    if (head == nullptr) {
        return nullptr;
    }
    std::memcpy(head, method, method_length);
    head[method_length] = ' ';
    std::memcpy(head + method_length + 1, resource, resource_length);
    head[method_length + 1 + resource_length] = '\n';
    head[method_length + resource_length + 2] = '\0';
    char* message = json_encode_framed(encoder, head, "\n");
    if (head != small) {
        std::free(head);
    }
    return message;
}

// Hands one whole notification to the client's outbound queue, which never
// waits for the client to read. 1 when it was written or queued.
int send_notification(Client* client, const char* message, size_t length)
{
    Outbound* out = client_notification_out(client);
    if (out == nullptr) {
        // A transport that frames and queues its messages itself; its send
        // slot never waits for the client either.
        if (client->notification->send(client->notification, message) == 1) {
            return 1;
        }
        KV_REPORT_MESSAGE("Impossible de notifier le client");
        return 0;
    }
    switch (outbound_post(out, message, length)) {
    case OUTBOUND_WRITTEN:
    case OUTBOUND_QUEUED:
        return 1;
    case OUTBOUND_CUT:
        // Both connections are shut down already (the request connection as
        // its partner), which ends the client's thread by the
        // three-failures rule, and with it the client.
        KV_REPORT_MESSAGE("Notifications en attente au-delà de la limite, client déconnecté");
        break;
    default:
        break;
    }
    KV_REPORT_MESSAGE("Impossible de notifier le client");
    return 0;
}

// The encoder writes strings raw, so a member holding a line break (a
// player's text echoed back) would turn one response into two lines, the
// second read as the answer to the client's next request, or plant a forged
// message in every other player's notification stream. Such an object is
// refused whole, before anything is sent; the encoder is left as it is.
bool single_line(const JsonEncoder* encoder)
{
    for (const EncoderNode* node = encoder->first; node != nullptr; node = node->next) {
        if (std::strpbrk(node->text, "\n\r") != nullptr) {
            KV_REPORT_MESSAGE("Impossible d'envoyer un JSON contenant un saut de ligne");
            return false;
        }
    }
    return true;
}

// --- Callbacks of the application -------------------------------------------

void report_thrown(const char* callback, const char* name, const char* what)
{
    char message[512];
    size_t length = 0;
    message[0] = '\0';
    for (const char* part : {"Exception dans le callback ", callback, " ", name, " : "}) {
        append_printable(message, &length, sizeof message, part, std::strlen(part));
    }
    const char* text = what != nullptr ? what : "exception inconnue";
    append_printable(message, &length, sizeof message, text, std::strlen(text));
    KV_REPORT_MESSAGE(message);
}

// Runs a callback of the application. An exception that it lets out stops
// here: unwinding out of a thread's entry would end the process, and every
// game with it. It is reported, naming the callback, and the result is false.
template <typename Call>
bool run_guarded(const char* callback, const char* name, Call&& call) noexcept
{
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        report_thrown(callback, name, e.what());
    } catch (...) {
        report_thrown(callback, name, nullptr);
    }
    return false;
}

// The application's join and leave callbacks, and the listeners that modules
// add beside them. Read under the lock and called on a copy, so that setting
// one while clients come and go is safe.
struct ClientListener {
    int token;
    ClientEventFn join;
    ClientEventFn leave;
};
struct ClientEvents {
    std::mutex lock;
    ClientEventFn join;
    ClientEventFn leave;
    std::vector<ClientListener> listeners;
    int last_token = 0;
};
ClientEvents& client_events = *new ClientEvents;  // never destroyed, as `threads`

void client_event(ClientEventFn ClientEvents::*which, ClientEventFn ClientListener::*listened, const char* callback,
                  int id)
{
    std::vector<ClientEventFn> handlers;
    {
        std::lock_guard<std::mutex> guard(client_events.lock);
        handlers.push_back(client_events.*which);
        for (const ClientListener& listener : client_events.listeners) {
            handlers.push_back(listener.*listened);
        }
    }
    char number[16];
    std::snprintf(number, sizeof number, "%d", id);
    for (const ClientEventFn& handler : handlers) {
        if (handler) {
            run_guarded(callback, number, [&] { handler(id); });
        }
    }
}

// --- Ports ----------------------------------------------------------------------

constexpr int highest_port = 65535;

// Where launches bind (network byte order): every local IPv4 address unless
// set_bind_address chose one.
std::atomic<in_addr_t> bind_address{htonl(INADDR_ANY)};

// Ports of the last successful launches, 0 when none is open.
std::atomic<int> bound_tcp{0};
std::atomic<int> bound_udp{0};

// Binds through the endpoint's own slot, or to the address chosen by
// set_bind_address. Same contract as the slot: a failure releases it.
int bind_endpoint(Server* s, int port)
{
    const in_addr address{bind_address.load()};
    if (address.s_addr == htonl(INADDR_ANY)) {
        return s->bind(s, port);
    }
    return s->type == SERV_TCP ? server_bind_tcp_on(s, address, port) : server_bind_on(s, address, port);
}

// A port P for a pair of the library's own choice, outside the system's
// ephemeral range (where outgoing connections take their ports): from 1024
// up to the range, or above it. The range is the system's
// (ip_local_port_range), Linux's default when it cannot be read.
int port_outside_ephemeral_range(std::mt19937& random)
{
    int low = 32768;
    int high = 60999;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d %d", &low, &high) != 2 || low < 1024 || high < low) {
            low = 32768;
            high = 60999;
        }
        std::fclose(range);
    }
    const int below = std::max(0, low - 1 - 1024);  // P + 1 stays below the range
    const int above = std::max(0, highest_port - wire::notification_port_offset - high);
    if (below + above == 0) {
        return 0;
    }
    const int k = std::uniform_int_distribution<int>(0, below + above - 1)(random);
    return k < below ? 1024 + k : high + 1 + (k - below);
}

// Port 0 for the game ports asks for any free pair P, P + 1. The system
// chooses P alone, and P + 1 may be taken (or P be 65535), so another P is
// tried then, for as long as a bounded search allows. On Linux a bind to
// port 0 gets odd ports and outgoing connections take even ones first, so
// on a machine whose outgoing connections (TIME-WAIT included) hold most of
// the ephemeral range, every P + 1 the system's choice implies can be held:
// every other try is therefore a pair of the library's own outside that
// range. A bound socket keeps its port, so a try that bound the request
// endpoint takes a new one; the notification endpoint stays unbound after a
// failed try and is used again. False when no pair was found; `request` is
// then null or still to be closed.
bool bind_free_pair(Server*& request, Server* notification)
{
    constexpr int attempts = 512;
    constexpr auto search_time = std::chrono::seconds(1);
    const auto give_up = std::chrono::steady_clock::now() + search_time;
    const in_addr address{bind_address.load()};
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < attempts && std::chrono::steady_clock::now() < give_up; attempt++) {
        int chosen = 0;
        if (attempt % 2 == 1) {
            chosen = port_outside_ephemeral_range(random);
            if (chosen == 0 || server_try_bind_tcp(request, address, chosen) == 0) {
                chosen = -1;  // taken: a new request endpoint below, as after any failed try
            }
        } else if (bind_endpoint(request, 0) == 0) {
            request = nullptr;  // released by the failed bind
            return false;
        } else {
            chosen = server_local_port(request);
        }
        if (chosen > 0 && chosen <= highest_port - wire::notification_port_offset &&
            server_try_bind_tcp(notification, address, chosen + wire::notification_port_offset) == 1) {
            return true;
        }
        server_close(request);
        request = server_create_tcp();
        if (request == nullptr) {
            return false;
        }
    }
    serrno = SERR_BIND;
    return false;
}

}  // namespace

// --- Discovery -------------------------------------------------------------

int launch_udp_server(int port)
{
    if (port < 0 || port > highest_port) {
        KV_REPORT_MESSAGE("Port UDP invalide : de 0 (choisi par le système) à 65535");
        return 0;
    }
    Server* endpoint = server_create_udp();
    if (endpoint == nullptr) {
        KV_REPORT_SOCKET("Impossible de créer le serveur UDP");
        return 0;
    }
    // A failed bind has already released the endpoint.
    if (bind_endpoint(endpoint, port) == 0) {
        KV_REPORT_SOCKET("Impossible de bind le serveur UDP");
        return 0;
    }
    const int bound = server_local_port(endpoint);
    {
        std::lock_guard<std::mutex> guard(threads.lock);
        threads.discovery.push_back(endpoint);
    }
    if (!start_thread(Role::listener, udp_thread, endpoint)) {
        KV_REPORT_MESSAGE("Impossible de créer le thread UDP");
        {
            std::lock_guard<std::mutex> guard(threads.lock);
            threads.discovery.pop_back();
        }
        server_close(endpoint);
        return 0;
    }
    bound_udp = bound;
    return 1;
}

void* udp_thread(void* arg)
{
    if (pthread_detach(pthread_self()) != 0) {
        thread_ended(Role::listener);
        return nullptr;
    }
    auto* endpoint = static_cast<Server*>(arg);
    char buffer[read_size + 1];
    buffer[read_size] = '\0';
    for (;;) {
        const ssize_t received = endpoint->receive(endpoint, buffer, read_size);
        if (stopping.load()) {
            break;
        }
        if (received == -1) {
            KV_REPORT_SOCKET_LIMITED("Impossible de recevoir le demande de recherche");
            continue;
        }
        // The datagram's text ends at its first NUL; the zero-filled buffer
        // and its final NUL make strlen stop within the datagram.
        if (!is_search(buffer)) {
            continue;
        }
        if (endpoint->send(endpoint, search_reply) == 0) {
            KV_REPORT_SOCKET_LIMITED("Impossible de repondre à la recherche");
        }
    }
    thread_ended(Role::listener);
    return nullptr;
}

// --- Requests --------------------------------------------------------------

namespace {

// One request, taken apart inside its read buffer.
struct Request {
    const ArrayList* table = nullptr;  // &get or &post, by byte 0
    char* name = nullptr;              // the resource name, terminated in place
    char* body = nullptr;              // POST: the text after the name's "\n"
};

// Reads the method and the name; null on success, else the failure's
// report message. The name is terminated in place: what follows its "\n"
// is the body, which the parser copies, so the buffer needs no second copy.
const char* parse_request(char* buffer, Request* request)
{
    const size_t text_length = std::strlen(buffer);
    // Only byte 0 decides the method; the name follows "POST " or "GET ".
    size_t start = 0;
    if (buffer[0] == 'P') {
        start = 5;
        request->table = &post;
    } else if (buffer[0] == 'G') {
        start = 4;
        request->table = &get;
    } else {
        return "Methode incorrect";
    }
    if (start >= text_length || buffer[start] == '\n') {
        // A text that ends before the name's first byte has no name either.
        return "Aucune ressource demandée";
    }
    char* name = buffer + start;
    auto* line_end = static_cast<char*>(std::memchr(name, '\n', text_length - start));
    char* name_end = line_end != nullptr ? line_end : buffer + text_length;
    const bool has_body = *name_end == '\n';
    *name_end = '\0';
    request->name = name;
    if (request->table == &post) {
        if (!has_body) {
            return "Absence de parametre en POST";
        }
        request->body = name_end + 1;
    }
    return nullptr;
}

// Parses the body of a POST and calls the handler registered for the name.
// Null on success, else the failure's report message; *threw is set when
// the handler let an exception out (already reported).
const char* dispatch_request(const Request& request, int client_id, bool* threw)
{
    JsonParser params;
    const bool is_post = request.table == &post;
    if (is_post && json_parse(&params, request.body) != 0) {
        return "Impossible de parser le JSON";
    }
    // Not arraylist_call, which turns an exception into -1: the report
    // names the handler that threw.
    const ArrayListNode* entry = arraylist_search(request.table, request.name);
    int result = -1;
    if (entry != nullptr && entry->callback) {
        *threw = !run_guarded(is_post ? "POST" : "GET", request.name,
                              [&] { result = entry->callback(client_id, is_post ? &params : nullptr); });
    }
    if (is_post) {
        clean_json_parser(&params);
    }
    return !*threw && result == -1 ? "Impossible d'executer le callback" : nullptr;
}

// Each failure of a request is a kind of report of its own, limited as a
// peer can repeat it at will.
void report_request_failure(const char* failure)
{
    static constexpr const char* kinds[] = {"Methode incorrect", "Aucune ressource demandée",
                                            "Absence de parametre en POST", "Impossible de parser le JSON",
                                            "Impossible d'executer le callback"};
    static detail::ReportLimit limits[std::size(kinds) + 1];
    size_t kind = 0;
    while (kind < std::size(kinds) && std::strcmp(kinds[kind], failure) != 0) {
        kind++;
    }
    KV_REPORT_MESSAGE_LIMITED_BY(limits[kind], failure);
}

}  // namespace

namespace {

// Set by the client thread before its client's first read, which may bring
// a token line that came only after the desk had paired the connection by
// order; cleared by that read. `end_client` asks the thread to end its
// client at once.
thread_local bool first_read = false;
thread_local bool end_client = false;

// How long the client thread gives a late token's notification connection
// to show its own line.
constexpr int late_token_wait_ms = 500;

// The first read of a TCP client began with a token line: the connection
// was paired before its line came. Served on only when its notification
// connection carries the same token (both lines are then consumed and the
// rest of the read is the request, if any); a notification connection with
// another token or none is a stray that took it, and the client is ended
// rather than served crossed. The bytes left to serve, or -1.
// Whether the notification connection carries the token `mine` of the
// request connection (its line is then consumed); false (reported) for a
// stray.
bool same_token_on_notification(Client* client, const TokenPeek& mine)
{
    const int notification = client->notification->client_fd;
    pollfd ready{notification, POLLIN, 0};
    wait_descriptors(&ready, 1, late_token_wait_ms);
    const TokenPeek theirs = peek_token(notification);
    if (theirs.kind != TokenPeek::Kind::token || theirs.token != mine.token) {
        // A stray's doing: once per burst.
        static detail::ReportBurst& strays = *new detail::ReportBurst;
        if (strays.first()) {
            KV_REPORT_MESSAGE("Jeton d'appariement absent de la connexion de notification, client fermé");
        }
        return false;
    }
    consume_token_line(notification, theirs.length);
    return true;
}

// Before the application hears of a TCP client: a token line that has come
// since the desk paired it by order. False when the client must end unheard.
bool settle_token_before_join(Client* client)
{
    if (client->request->type != SERV_TCP) {
        return true;
    }
    const TokenPeek mine = peek_token(client->request->client_fd);
    if (mine.kind != TokenPeek::Kind::token) {
        return true;  // none, or not there yet: the first read looks again
    }
    if (!same_token_on_notification(client, mine)) {
        return false;
    }
    consume_token_line(client->request->client_fd, mine.length);
    return true;
}

ssize_t settle_late_token(Client* client, char* buffer, ssize_t received)
{
    const TokenPeek mine = token_of(buffer, static_cast<size_t>(received));
    if (mine.kind != TokenPeek::Kind::token || client->notification->type != SERV_TCP) {
        return received;
    }
    if (!same_token_on_notification(client, mine)) {
        return -1;
    }
    const size_t rest = static_cast<size_t>(received) - mine.length;
    std::memmove(buffer, buffer + mine.length, rest);
    buffer[rest] = '\0';
    return static_cast<ssize_t>(rest);
}

}  // namespace

int receive_client(Client* client)
{
    char buffer[read_size + 1];
    buffer[read_size] = '\0';
    Server* request = client->request;
    // A read of 0 bytes (the peer closed) is no read failure: the empty text
    // is rejected below as a request without a method.
    ssize_t received = request->receive(request, buffer, read_size);
    if (received <= 0 && stopping.load()) {
        return 0;  // woken by shutdown_server: nothing to report
    }
    if (received == -1) {
        KV_REPORT_SOCKET_LIMITED("Impossible de recevoire les données du client");
        return 0;
    }
    if (first_read && received > 0) {
        first_read = false;
        received = settle_late_token(client, buffer, received);
        if (received < 0) {
            end_client = true;
            return 0;
        }
        if (received == 0) {
            return 1;  // the token line alone: no request, no answer
        }
    }
    Request parsed;
    bool threw = false;
    const char* failure = parse_request(buffer, &parsed);
    if (failure == nullptr) {
        failure = dispatch_request(parsed, client->id, &threw);
    }
    if (failure == nullptr && !threw) {
        return 1;
    }
    if (failure != nullptr) {
        report_request_failure(failure);
    }
    send_err_client(client->id, ERR_BAD_REQUEST);
    return 0;
}

int send_client(int id, const JsonEncoder* encoder)
{
    if (!single_line(encoder)) {
        return 0;
    }
    // A removal from another thread shuts the held client's connections
    // down, so a late answer fails at the send, as it would after a lookup
    // that raced with the removal.
    const bool own = served_client != nullptr && served_client->id == id;
    Client* client = own ? served_client : client_acquire(id);
    if (client == nullptr) {
        // Also an answer to a client that has just left: a peer's doing.
        KV_REPORT_MESSAGE_LIMITED("Le client n'existe pas");
        return 0;
    }
    int result = 0;
    if (char* line = json_encode_framed(encoder, "", "\n")) {
        // Queued as notifications are: the handler goes on at once, whether
        // the client reads or not, and responses from several threads stay
        // whole and in order.
        if (Outbound* out = client_request_out(client)) {
            switch (outbound_post(out, line, std::strlen(line))) {
            case OUTBOUND_WRITTEN:
            case OUTBOUND_QUEUED:
                result = 1;
                break;
            case OUTBOUND_CUT:
                KV_REPORT_MESSAGE("Réponses en attente au-delà de la limite, client déconnecté");
                break;
            default:
                break;
            }
        } else {
            result = client->request->send(client->request, line);
        }
        std::free(line);
    }
    if (result == 0) {
        KV_REPORT_MESSAGE_LIMITED("Impossible de repondre à la requete du client");
    }
    if (!own) {
        client_release(client);
    }
    return result;
}

void send_err_client(int id, int index)
{
    if (index != ERR_UNKNOWN && index != ERR_BAD_REQUEST) {
        index = ERR_UNKNOWN;
    }
    JsonEncoder encoder;
    ini_encoder(&encoder);
    add_string(&encoder, wire::error_status_key, error_code[index]);
    add_string(&encoder, wire::error_message_key, error_message[index]);
    if (send_client(id, &encoder) == 0) {
        KV_REPORT_MESSAGE_LIMITED("Impossible d'avertir le client de l'erreur");
    }
    clean_json_encoder(&encoder);
}

// Out of line: the report's line buffer would otherwise sit in the frame of
// every client thread, below which its reads run, and cost each idle client
// one more page of stack.
namespace {
[[gnu::noinline, gnu::cold]] void report_detach_failure(int failed)
{
    errno = failed;
    KV_REPORT_PERROR("Impossible de détacher le thread client ");
}
}  // namespace

void* client_thread(void* arg)
{
    // Unlike the listeners, a client thread that cannot detach itself still
    // serves its client: its client is in the registry already and has no
    // other thread. Only its resources outlive it.
    if (const int failed = pthread_detach(pthread_self()); failed != 0) {
        report_detach_failure(failed);
    }
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // The thread holds its client for its whole life, so that a removal from
    // another thread cannot release it under a read.
    Client* client = client_acquire(id);
    if (client == nullptr) {
        if (!stopping.load()) {
            KV_REPORT_MESSAGE("Le client n'existe pas");
        }
        detail::client_counts().left(id);
        thread_ended(Role::client);
        return nullptr;
    }
    served_client = client;
    // A client with a stray's connection is never heard of.
    const bool heard = settle_token_before_join(client);
    // Before the first read, so that the application hears of a client
    // before any of its requests reaches a handler.
    if (heard) {
        client_event(&ClientEvents::join, &ClientListener::join, "d'arrivée du client", id);
    }
    int failures = 0;
    first_read = true;
    end_client = !heard;
    while (!end_client) {
        if (receive_client(client) == 1) {
            failures = 0;
            continue;
        }
        if (stopping.load() || end_client) {
            break;
        }
        KV_REPORT_MESSAGE_LIMITED("Erreur lors de la reception d'une requete du client");
        if (++failures == max_failures) {
            std::fputs("Fin client (timeout)\n", stdout);
            std::fflush(stdout);
            break;
        }
    }
    served_client = nullptr;
    // Whatever ended the thread (three failures, remove_client or
    // clean_clientlist from the application, shutdown_server), the client is
    // out of the registry when the application hears that it left, and it
    // hears it once: this thread is the only one that says so.
    remove_client(id);
    if (heard) {
        client_event(&ClientEvents::leave, &ClientListener::leave, "de départ du client", id);
    }
    client_release(client);
    detail::client_counts().left(id);
    thread_ended(Role::client);
    return nullptr;
}

// --- Game ports ------------------------------------------------------------

void ini_server()
{
    arraylist_ini(&get);
    arraylist_ini(&post);
}

void add_handler(const char* method, const char* name, HandlerFn handler)
{
    if (std::strcmp(method, "POST") == 0) {
        arraylist_add(&post, name, std::move(handler));
    } else if (std::strcmp(method, "GET") == 0) {
        arraylist_add(&get, name, std::move(handler));
    }
}

int launch_tcp_server(int port)
{
    // The notification port P + 1 must exist too.
    if (port < 0 || port > highest_port - wire::notification_port_offset) {
        KV_REPORT_MESSAGE("Port TCP invalide : de 0 (choisi par le système) à 65534, les notifications prenant le port suivant");
        return 0;
    }
    Server* request = server_create_tcp();
    Server* notification = request != nullptr ? server_create_tcp() : nullptr;
    if (notification == nullptr) {
        KV_REPORT_SOCKET("Impossible de créer les serveurs TCP");
        if (request != nullptr) {
            server_close(request);
        }
        return 0;
    }
    // A failed bind releases its own endpoint; the other one is closed here
    // so that no port stays bound without a thread accepting on it.
    if (port == 0) {
        if (!bind_free_pair(request, notification)) {
            KV_REPORT_SOCKET("Impossible de bind les serveurs TCP");
            server_close(request);
            server_close(notification);
            return 0;
        }
    } else if (bind_endpoint(request, port) == 0) {
        KV_REPORT_SOCKET("Impossible de bind les serveurs TCP");
        server_close(notification);
        return 0;
    } else if (bind_endpoint(notification, port + wire::notification_port_offset) == 0) {
        KV_REPORT_SOCKET("Impossible de bind les serveurs TCP");
        server_close(request);
        return 0;
    }
    const int bound = server_local_port(request);
    auto* pair = static_cast<ServerPair*>(std::malloc(sizeof(ServerPair)));
    if (pair != nullptr) {
        pair->request = request;
        pair->notification = notification;
        std::lock_guard<std::mutex> guard(threads.lock);
        threads.game_ports.push_back(pair);
    }
    if (pair == nullptr || !start_thread(Role::listener, tcp_thread, pair)) {
        KV_REPORT_MESSAGE("Impossible de créer le thread TCP");
        if (pair != nullptr) {
            std::lock_guard<std::mutex> guard(threads.lock);
            threads.game_ports.pop_back();
        }
        server_close(request);
        server_close(notification);
        std::free(pair);
        return 0;
    }
    bound_tcp = bound;
    return 1;
}

namespace {

using detail::JoinClock;
using detail::JoinDesk;
using detail::JoinKind;

// Accepts taken in a row before the waiting connections are looked at
// again (their deadlines, their peers leaving).
constexpr int max_accepts_per_wait = 64;

// What one accept thread holds: its two listening endpoints and the
// connections accepted on them that do not form a client yet.
struct AcceptSide {
    Server* request;
    Server* notification;
    JoinDesk desk;
    AcceptBackoff backoff;
};

// A connection that the accept side gives up is closed through the endpoint
// that accepted it, as every accepted connection is (a failure is reported).
void close_accepted(AcceptSide& side, JoinKind kind, int fd)
{
    Server* listening = kind == JoinKind::request ? side.request : side.notification;
    server_hold_connection(listening, fd);
    server_close_client(listening);
}

void report_drop(detail::JoinDrop why)
{
    switch (why) {
    case detail::JoinDrop::peer_gone:
        break;
    case detail::JoinDrop::request_expired:
        KV_REPORT_MESSAGE_LIMITED("Connexion de notification non reçue à temps, connexion de requête fermée");
        break;
    case detail::JoinDrop::notification_expired:
        KV_REPORT_MESSAGE_LIMITED("Connexion de requête non reçue à temps, connexion de notification fermée");
        break;
    case detail::JoinDrop::pending_per_address:
        KV_REPORT_MESSAGE_LIMITED("Trop de connexions en attente depuis une même adresse, connexion fermée");
        break;
    case detail::JoinDrop::pending_total:
        KV_REPORT_MESSAGE_LIMITED("Trop de connexions en attente, connexion fermée");
        break;
    case detail::JoinDrop::clients_per_address:
        KV_REPORT_MESSAGE_LIMITED("Trop de clients depuis une même adresse, connexion fermée");
        break;
    case detail::JoinDrop::clients_total:
        KV_REPORT_MESSAGE_LIMITED("Trop de clients, connexion fermée");
        break;
    }
}

}  // namespace

namespace detail {

JoinLimits current_join_limits()
{
    JoinLimits limits = resolve_join_limits(pending_per_address_limit.load(), pending_total_limit.load(),
                                            clients_per_address_limit.load(), clients_total_limit.load(),
                                            pairing_timeout_ms.load());
    if (!accepting_clients.load()) {
        // Every new client past the cap, refused and reported as such; the
        // clients already in are not counted against it.
        limits.clients_total = 0;
    }
    return limits;
}

int idle_limit_ms()
{
    return std::max(idle_timeout_ms.load(), 0);
}

void report_refusal(JoinDrop why)
{
    // Never destroyed, as `threads`.
    static ReportBurst* const bursts = new ReportBurst[join_drop_kinds];
    if (bursts[static_cast<int>(why)].first()) {
        report_drop(why);
    }
}

}  // namespace detail

namespace {

void start_client(AcceptSide& side, const JoinDesk::Pair& pair)
{
    consume_token_line(pair.request_fd, pair.request_token_length);
    consume_token_line(pair.notification_fd, pair.notification_token_length);
    Server* request = side.request;
    Server* notification = side.notification;
    // add_client copies the listening endpoints with the connections that
    // they hold, as right after their accepts.
    server_hold_connection(request, pair.request_fd);
    server_hold_connection(notification, pair.notification_fd);
    tune_connection(pair.request_fd);
    tune_connection(pair.notification_fd);
    limit_idle_reads(pair.request_fd);
    // Paired under limits read before set_accepting_clients(0): too late.
    const int id = accepting_clients.load() ? add_client(request, notification) : -1;
    if (id < 0) {
        server_close_client(request);
        server_close_client(notification);
        return;
    }
    detail::client_counts().joined(id, pair.address);
    if (!start_thread(Role::client, client_thread, reinterpret_cast<void*>(static_cast<intptr_t>(id)))) {
        if (thread_shortage.first()) {
            KV_REPORT_MESSAGE("Impossible de créer le thread CLient");
        }
        remove_client(id);
        detail::client_counts().left(id);
    }
}

// Carries out what the desk has decided: closes what it dropped, makes
// clients of what it paired.
void settle(AcceptSide& side)
{
    for (const JoinDesk::Drop& d : side.desk.take_drops()) {
        if (d.report) {
            report_drop(d.why);
        }
        close_accepted(side, d.kind, d.fd);
    }
    for (const JoinDesk::Pair& p : side.desk.take_pairs()) {
        start_client(side, p);
    }
}

// Accepts one connection and hands it to the desk. False when the accept
// failed (reported, and waited after). `requests_waiting`: whether the
// request port had connections waiting when it was last looked at.
bool accept_one(AcceptSide& side, JoinKind kind, bool requests_waiting)
{
    Server* listening = kind == JoinKind::request ? side.request : side.notification;
    if (listening->accept(listening) == 0) {
        if (accept_shortage.first()) {
            KV_REPORT_SOCKET("Impossible d'etablir la connexion TCP");
        }
        side.backoff.failed();
        return false;
    }
    side.backoff.succeeded();
    const int fd = listening->client_fd;
    uint32_t address = 0;
    if (peer_ipv4(fd, &address) == 0) {
        // Reset while it waited in the backlog: nobody to pair.
        server_close_client(listening);
        return true;
    }
    if (kind == JoinKind::request) {
        side.desk.add_request(fd, address, JoinClock::now());
    } else {
        // Its request connection, if it is not taken yet, is among those
        // waiting now: it was queued first.
        const int queued = requests_waiting ? listen_backlog(side.request->socket_fd) : 0;
        side.desk.add_notification(fd, address, JoinClock::now(), queued);
    }
    settle(side);
    return true;
}

// The two listening ports, to be polled. The notification port is listed
// before the request port: poll looks at them in that order, and a client's
// request connection is queued before its notification connection, so when
// a notification connection is seen waiting, its request connection is seen
// too, unless it has been taken already. When both ports hold connections,
// they are taken in turn, a request connection first: taking every request
// connection first would pile up the waiting ones of a busy address past its
// cap. A notification connection whose request connection is still in the
// backlog then gets it as soon as it is taken (see JoinDesk).
std::vector<pollfd> listening(const AcceptSide& side)
{
    return std::vector<pollfd>{{side.notification->socket_fd, POLLIN, 0}, {side.request->socket_fd, POLLIN, 0}};
}

// Takes the connections waiting on the two ports, in turn, at most
// max_accepts_per_wait of them, looking again after each accept.
void accept_waiting(AcceptSide& side, bool notification_ready, bool request_ready)
{
    JoinKind last = JoinKind::notification;
    for (int taken = 0; (request_ready || notification_ready) && taken < max_accepts_per_wait; taken++) {
        const JoinKind kind = request_ready && (!notification_ready || last == JoinKind::notification)
                                  ? JoinKind::request
                                  : JoinKind::notification;
        if (stopping.load() || !accept_one(side, kind, request_ready)) {
            break;
        }
        last = kind;
        std::vector<pollfd> again = listening(side);
        wait_descriptors(again.data(), again.size(), 0);
        notification_ready = again[0].revents != 0;
        request_ready = again[1].revents != 0;
    }
}

int milliseconds_until(const std::optional<JoinClock::time_point>& deadline)
{
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - JoinClock::now()).count();
    return left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

void* tcp_thread(void* arg)
{
    if (pthread_detach(pthread_self()) != 0) {
        thread_ended(Role::listener);
        return nullptr;
    }
    auto* pair = static_cast<ServerPair*>(arg);
    AcceptSide side{pair->request, pair->notification, JoinDesk(peek_peer, detail::client_counts(), peek_token), {}};
    std::vector<pollfd> watched;
    for (;;) {
        side.desk.set_limits(detail::current_join_limits());
        watched = listening(side);
        side.desk.watch(watched);
        // Waiting in poll rather than in accept lets shutdown_server wake the
        // thread without a failed accept to report.
        if (wait_descriptors(watched.data(), watched.size(), milliseconds_until(side.desk.next_deadline())) < 0) {
            side.backoff.failed();
            continue;
        }
        if (stopping.load()) {
            break;
        }
        // Again, for what the wait brought: set_accepting_clients may have
        // changed them meanwhile.
        side.desk.set_limits(detail::current_join_limits());
        const JoinClock::time_point now = JoinClock::now();
        side.desk.watched(watched, 2, now);
        side.desk.expire(now);
        settle(side);
        accept_waiting(side, watched[0].revents != 0, watched[1].revents != 0);
    }
    for (const int fd : side.desk.release_all()) {
        close_accepted(side, JoinKind::request, fd);
    }
    thread_ended(Role::listener);
    return nullptr;
}

int bound_tcp_port()
{
    return bound_tcp.load();
}

int bound_udp_port()
{
    return bound_udp.load();
}

int set_bind_address(const char* ipv4)
{
    in_addr address{htonl(INADDR_ANY)};
    if (ipv4 != nullptr && server_parse_ipv4(ipv4, &address) == 0) {
        KV_REPORT_MESSAGE("Adresse IPv4 invalide (attendu par exemple 127.0.0.1)");
        return 0;
    }
    bind_address = address.s_addr;
    return 1;
}

uint32_t bind_ipv4()
{
    return bind_address.load();
}

void set_join_handler(ClientEventFn handler)
{
    std::lock_guard<std::mutex> guard(client_events.lock);
    client_events.join = std::move(handler);
}

void set_leave_handler(ClientEventFn handler)
{
    std::lock_guard<std::mutex> guard(client_events.lock);
    client_events.leave = std::move(handler);
}

int add_client_listener(ClientEventFn join, ClientEventFn leave)
{
    std::lock_guard<std::mutex> guard(client_events.lock);
    const int token = ++client_events.last_token;
    client_events.listeners.push_back(ClientListener{token, std::move(join), std::move(leave)});
    return token;
}

void remove_client_listener(int token)
{
    std::lock_guard<std::mutex> guard(client_events.lock);
    std::erase_if(client_events.listeners, [token](const ClientListener& l) { return l.token == token; });
}

void set_accepting_clients(int accepting)
{
    accepting_clients = accepting != 0;
}

int serve_client(Server* request, Server* notification, int descriptors)
{
    const int id = accepting_clients.load() ? add_client(request, notification) : -1;
    if (id < 0) {
        return -1;
    }
    // Counted with the game ports' clients, for the client caps; the client
    // thread counts it out when it ends.
    detail::client_counts().joined(id, request->client_addr.sin_addr.s_addr, descriptors);
    if (!start_thread(Role::client, client_thread, reinterpret_cast<void*>(static_cast<intptr_t>(id)))) {
        if (thread_shortage.first()) {
            KV_REPORT_MESSAGE("Impossible de créer le thread CLient");
        }
        remove_client(id);
        detail::client_counts().left(id);
        return -1;
    }
    return id;
}

void add_shutdown_hook(void (*stop)())
{
    std::lock_guard<std::mutex> guard(threads.lock);
    for (void (*hook)() : threads.shutdown_hooks) {
        if (hook == stop) {
            return;
        }
    }
    threads.shutdown_hooks.push_back(stop);
}

void set_server_timeouts(int send_ms, int pairing_ms)
{
    if (send_ms > 0) {
        send_timeout_ms = send_ms;
        outbound_set_linger(send_ms);
    }
    if (pairing_ms > 0) {
        pairing_timeout_ms = pairing_ms;
    }
}

namespace {

// > 0 sets the limit, < 0 puts its default back, 0 leaves it as it is.
void set_limit(std::atomic<int>& limit, int value)
{
    if (value != 0) {
        limit = value > 0 ? value : 0;
    }
}

}  // namespace

void set_join_limits(int pending_per_address, int pending_total, int clients_per_address, int clients_total)
{
    set_limit(pending_per_address_limit, pending_per_address);
    set_limit(pending_total_limit, pending_total);
    set_limit(clients_per_address_limit, clients_per_address);
    set_limit(clients_total_limit, clients_total);
}

void set_idle_timeout(int idle_ms)
{
    set_limit(idle_timeout_ms, idle_ms);
}

void shutdown_server()
{
    std::vector<Server*> discovery;
    std::vector<ServerPair*> game_ports;
    std::vector<void (*)()> hooks;
    stopping = true;
    {
        std::lock_guard<std::mutex> guard(threads.lock);
        discovery.swap(threads.discovery);
        game_ports.swap(threads.game_ports);
        hooks = threads.shutdown_hooks;
    }
    // Waking a socket (shutting it down) ends a thread's wait in accept,
    // poll or receive on it; closing it would not.
    for (Server* endpoint : discovery) {
        server_wake(endpoint->socket_fd);
    }
    for (ServerPair* pair : game_ports) {
        server_wake(pair->request->socket_fd);
        server_wake(pair->notification->socket_fd);
    }
    for (void (*stop)() : hooks) {
        stop();
    }
    wait_for(Role::listener);
    // No client can be added any more. Emptying the registry shuts down the
    // connections of clients still in use, which wakes their threads.
    clean_clientlist();
    wait_for(Role::client);
    // Every client is gone, and its queue with it: the writer has nothing
    // left to write.
    outbound_stop_writer();
    for (Server* endpoint : discovery) {
        server_close(endpoint);
    }
    for (ServerPair* pair : game_ports) {
        server_close(pair->request);
        server_close(pair->notification);
        std::free(pair);
    }
    bound_tcp = 0;
    bound_udp = 0;
    stopping = false;
}

// --- Notifications ---------------------------------------------------------

void set_notification_queue_limit(size_t bytes)
{
    outbound_set_limit(bytes);
}

void set_output_limits(size_t soft_bytes, int soft_ms, size_t hard_bytes)
{
    outbound_set_limits(soft_bytes, soft_ms, hard_bytes);
}

void set_output_budget(size_t bytes)
{
    outbound_set_budget(bytes);
}

int notify_client(Client* client, const char* method, const char* resource, const JsonEncoder* encoder)
{
    if (client == nullptr || !single_line(encoder)) {
        return 0;
    }
    char* message = build_notification(method, resource, encoder);
    const int result = message != nullptr ? send_notification(client, message, std::strlen(message)) : 0;
    std::free(message);
    return result;
}

int notify_clients(Client* const* clients, int count, const char* method, const char* resource,
                   const JsonEncoder* encoder)
{
    if (!single_line(encoder)) {
        return 0;
    }
    if (count <= 0) {
        return 0;
    }
    // Every client receives the same bytes, so the message is built once.
    // A client that cannot be notified costs only its own message: the
    // others after it are notified all the same.
    char* message = build_notification(method, resource, encoder);
    if (message == nullptr) {
        return 0;
    }
    const size_t length = std::strlen(message);
    int notified = 0;
    for (int i = 0; i < count; i++) {
        if (clients[i] != nullptr && send_notification(clients[i], message, length) != 0) {
            notified++;
        }
    }
    std::free(message);
    return notified;
}

int notify_all(const char* method, const char* resource, const JsonEncoder* encoder)
{
    if (!single_line(encoder)) {
        return 0;
    }
    // A snapshot of the live clients, each held, so that none is released
    // while its message is being written; clients added meanwhile wait for
    // the next call. No lock is held across a send.
    Client** clients = nullptr;
    const int n = client_acquire_all(&clients);
    if (n == 0) {
        return 1;
    }
    const int notified = notify_clients(clients, n, method, resource, encoder);
    client_release_all(clients, n);
    return notified == n ? 1 : 0;
}

}  // namespace kestrelvaunty

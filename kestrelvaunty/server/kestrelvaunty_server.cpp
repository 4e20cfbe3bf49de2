#include "kestrelvaunty/server/kestrelvaunty_server.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

const char* const error_code[2] = {"520", "400"};
const char* const error_message[2] = {"Unknown error", "Bad Request"};

ArrayList get = {nullptr, nullptr, 0};
ArrayList post = {nullptr, nullptr, 0};

namespace {

// Largest request or datagram read at once. Buffers hold one byte more, a NUL
// that no read overwrites, so a full read still ends as a text.
constexpr size_t read_size = 2048;

// The search phrase with its NUL: comparing min(length, 34) bytes answers
// exactly the texts that are a prefix of the phrase, the phrase included.
constexpr char search_phrase[] = "looking for kestrelvaunty servers";
constexpr size_t search_compared = sizeof search_phrase;  // 34
constexpr char search_reply[] = "i'm a kestrelvaunty server";

// Three failed requests in a row end a client.
constexpr int max_failures = 3;

// The client that the calling client thread serves and holds for its whole
// life, or null in any other thread. A handler answering its own client
// (the usual case) then needs no registry lookup, and so no registry lock,
// which every client thread would otherwise take twice per request.
thread_local Client* served_client = nullptr;

std::atomic<int> send_timeout_ms{5000};
std::atomic<int> pairing_timeout_ms{3000};

// Keep-alive on accepted connections: first probe after 30 s of silence,
// then every 10 s, the connection dropped after 3 unanswered probes.
constexpr int keepalive_idle_s = 30;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 3;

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
// delayed acknowledgement.
void tune_connection(int fd)
{
    const int ms = send_timeout_ms.load();
    const timeval send_limit = {ms / 1000, (ms % 1000) * 1000};
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_s, sizeof keepalive_idle_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_s, sizeof keepalive_interval_s);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

// Waits up to `timeout_ms` for a connection on a listening endpoint; also
// true when the socket is shut down, so that the accept that follows fails.
bool connection_pending(const Server* listening, int timeout_ms)
{
    pollfd p = {listening->socket_fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// Accepts the notification connection that completes a pair. A client that
// never opens it would hold every later client up, so it gets the pairing
// limit. An accept that fails meanwhile (descriptors exhausted) is tried
// again within that limit: the connection still waits in the backlog, and
// given up it would be paired with the next client's request connection.
bool accept_notification(Server* notification, AcceptBackoff& backoff)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(pairing_timeout_ms.load());
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (!connection_pending(notification, left > 0 ? static_cast<int>(left) : 0)) {
            KV_REPORT_MESSAGE("Connexion de notification non reçue à temps, connexion de requête fermée");
            return false;
        }
        if (stopping.load()) {
            return false;
        }
        if (notification->accept(notification) == 1) {
            return true;
        }
        KV_REPORT_SOCKET("Impossible d'etablir la connexion TCP");
        backoff.failed();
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
    switch (outbound_post(client_notification_out(client), message, length)) {
    case OUTBOUND_WRITTEN:
    case OUTBOUND_QUEUED:
        return 1;
    case OUTBOUND_CUT:
        // The notification connection is shut down already. Shutting the
        // request connection down too ends the client's thread by the
        // three-failures rule, and with it the client.
        KV_REPORT_MESSAGE("Notifications en attente au-delà de la limite, client déconnecté");
        outbound_shutdown(client_request_out(client));
        break;
    default:
        break;
    }
    KV_REPORT_MESSAGE("Impossible de notifier le client");
    return 0;
}

}  // namespace

// --- Discovery -------------------------------------------------------------

int launch_udp_server(int port)
{
    Server* endpoint = server_create_udp();
    if (endpoint == nullptr) {
        KV_REPORT_SOCKET("Impossible de créer le serveur UDP");
        return 0;
    }
    // A failed bind has already released the endpoint.
    if (endpoint->bind(endpoint, port) == 0) {
        KV_REPORT_SOCKET("Impossible de bind le serveur UDP");
        return 0;
    }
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
            KV_REPORT_SOCKET("Impossible de recevoir le demande de recherche");
            continue;
        }
        // The datagram's text ends at its first NUL; the zero-filled buffer
        // and its final NUL make strlen stop within the datagram.
        if (!is_search(buffer)) {
            continue;
        }
        if (endpoint->send(endpoint, search_reply) == 0) {
            KV_REPORT_SOCKET("Impossible de repondre à la recherche");
        }
    }
    thread_ended(Role::listener);
    return nullptr;
}

// --- Requests --------------------------------------------------------------

int receive_client(Client* client)
{
    char buffer[read_size + 1];
    buffer[read_size] = '\0';
    Server* request = client->request;
    // A read of 0 bytes (the peer closed) is no read failure: the empty text
    // is rejected below as a request without a method.
    const ssize_t received = request->receive(request, buffer, read_size);
    if (received <= 0 && stopping.load()) {
        return 0;  // woken by shutdown_server: nothing to report
    }
    if (received == -1) {
        KV_REPORT_SOCKET("Impossible de recevoire les données du client");
        return 0;
    }

    const char* failure = nullptr;
    JsonParser params;
    bool parsed = false;
    const size_t text_length = std::strlen(buffer);
    // Only byte 0 decides the method; the name follows "POST " or "GET ".
    size_t start = 0;
    const ArrayList* table = nullptr;
    if (buffer[0] == 'P') {
        start = 5;
        table = &post;
    } else if (buffer[0] == 'G') {
        start = 4;
        table = &get;
    }

    if (table == nullptr) {
        failure = "Methode incorrect";
    } else if (start >= text_length || buffer[start] == '\n') {
        // A text that ends before the name's first byte has no name either.
        failure = "Aucune ressource demandée";
    } else {
        char* name = buffer + start;
        auto* line_end = static_cast<char*>(std::memchr(name, '\n', text_length - start));
        char* name_end = line_end != nullptr ? line_end : buffer + text_length;
        const bool has_body = *name_end == '\n';
        // The name is terminated in place: what follows its "\n" is the body,
        // which the parser copies, so the buffer needs no second copy.
        *name_end = '\0';
        if (table == &post) {
            if (!has_body) {
                failure = "Absence de parametre en POST";
            } else if (json_parse(&params, name_end + 1) != 0) {
                failure = "Impossible de parser le JSON";
            } else {
                parsed = true;
            }
        }
        if (failure == nullptr &&
            arraylist_call(table, name, client->id, parsed ? &params : nullptr) == -1) {
            failure = "Impossible d'executer le callback";
        }
    }

    if (parsed) {
        clean_json_parser(&params);
    }
    if (failure != nullptr) {
        KV_REPORT_MESSAGE(failure);
        send_err_client(client->id, ERR_BAD_REQUEST);
        return 0;
    }
    return 1;
}

int send_client(int id, const JsonEncoder* encoder)
{
    // A removal from another thread shuts the held client's connections
    // down, so a late answer fails at the send, as it would after a lookup
    // that raced with the removal.
    const bool own = served_client != nullptr && served_client->id == id;
    Client* client = own ? served_client : client_acquire(id);
    if (client == nullptr) {
        KV_REPORT_MESSAGE("Le client n'existe pas");
        return 0;
    }
    int result = 0;
    if (char* line = json_encode_framed(encoder, "", "\n")) {
        // Under the connection's lock: a response from another thread waits
        // for this one to be written whole instead of landing inside it.
        result = outbound_send(client_request_out(client), client->request, line);
        std::free(line);
    }
    if (result == 0) {
        KV_REPORT_MESSAGE("Impossible de repondre à la requete du client");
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
    add_string(&encoder, "statut", error_code[index]);
    add_string(&encoder, "message", error_message[index]);
    if (send_client(id, &encoder) == 0) {
        KV_REPORT_MESSAGE("Impossible d'avertir le client de l'erreur");
    }
    clean_json_encoder(&encoder);
}

void* client_thread(void* arg)
{
    pthread_detach(pthread_self());
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // The thread holds its client for its whole life, so that a removal from
    // another thread cannot release it under a read.
    Client* client = client_acquire(id);
    if (client == nullptr) {
        if (!stopping.load()) {
            KV_REPORT_MESSAGE("Le client n'existe pas");
        }
        thread_ended(Role::client);
        return nullptr;
    }
    served_client = client;
    int failures = 0;
    for (;;) {
        if (receive_client(client) == 1) {
            failures = 0;
            continue;
        }
        if (stopping.load()) {
            break;
        }
        KV_REPORT_MESSAGE("Erreur lors de la reception d'une requete du client");
        if (++failures == max_failures) {
            std::fputs("Fin client (timeout)\n", stdout);
            std::fflush(stdout);
            remove_client(id);
            break;
        }
    }
    served_client = nullptr;
    client_release(client);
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
    if (request->bind(request, port) == 0) {
        KV_REPORT_SOCKET("Impossible de bind les serveurs TCP");
        server_close(notification);
        return 0;
    }
    const int notification_port = static_cast<uint16_t>(static_cast<unsigned>(port) + 1u);
    if (notification->bind(notification, notification_port) == 0) {
        KV_REPORT_SOCKET("Impossible de bind les serveurs TCP");
        server_close(request);
        return 0;
    }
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
    return 1;
}

void* tcp_thread(void* arg)
{
    if (pthread_detach(pthread_self()) != 0) {
        thread_ended(Role::listener);
        return nullptr;
    }
    auto* pair = static_cast<ServerPair*>(arg);
    Server* request = pair->request;
    Server* notification = pair->notification;
    AcceptBackoff backoff;
    for (;;) {
        // Waiting in poll rather than in accept lets shutdown_server wake the
        // thread without a failed accept to report.
        connection_pending(request, -1);
        if (stopping.load()) {
            break;
        }
        if (request->accept(request) == 0) {
            KV_REPORT_SOCKET("Impossible d'etablir la connexion TCP");
            backoff.failed();
            continue;
        }
        // Connections are paired by order: the next one on the notification
        // port belongs to the request connection just accepted.
        if (!accept_notification(notification, backoff)) {
            server_close_client(request);
            continue;
        }
        backoff.succeeded();
        tune_connection(request->client_fd);
        tune_connection(notification->client_fd);
        const int id = add_client(request, notification);
        if (id < 0) {
            server_close_client(request);
            server_close_client(notification);
            continue;
        }
        if (!start_thread(Role::client, client_thread, reinterpret_cast<void*>(static_cast<intptr_t>(id)))) {
            KV_REPORT_MESSAGE("Impossible de créer le thread CLient");
            remove_client(id);
        }
    }
    thread_ended(Role::listener);
    return nullptr;
}

void set_server_timeouts(int send_ms, int pairing_ms)
{
    if (send_ms > 0) {
        send_timeout_ms = send_ms;
    }
    if (pairing_ms > 0) {
        pairing_timeout_ms = pairing_ms;
    }
}

void shutdown_server()
{
    std::vector<Server*> discovery;
    std::vector<ServerPair*> game_ports;
    stopping = true;
    {
        std::lock_guard<std::mutex> guard(threads.lock);
        discovery.swap(threads.discovery);
        game_ports.swap(threads.game_ports);
    }
    // Shutting a socket down wakes a thread blocked in accept, poll or
    // receive on it; closing it would not.
    for (Server* endpoint : discovery) {
        shutdown(endpoint->socket_fd, SHUT_RDWR);
    }
    for (ServerPair* pair : game_ports) {
        shutdown(pair->request->socket_fd, SHUT_RDWR);
        shutdown(pair->notification->socket_fd, SHUT_RDWR);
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
    stopping = false;
}

// --- Notifications ---------------------------------------------------------

void set_notification_queue_limit(size_t bytes)
{
    outbound_set_limit(bytes);
}

int notify_client(Client* client, const char* method, const char* resource, const JsonEncoder* encoder)
{
    if (client == nullptr) {
        return 0;
    }
    char* message = build_notification(method, resource, encoder);
    const int result = message != nullptr ? send_notification(client, message, std::strlen(message)) : 0;
    std::free(message);
    return result;
}

int notify_all(const char* method, const char* resource, const JsonEncoder* encoder)
{
    // A snapshot of the live clients, each held, so that none is released
    // while its message is being written; clients added meanwhile wait for
    // the next call. No lock is held across a send.
    Client** clients = nullptr;
    const int n = client_acquire_all(&clients);
    if (n == 0) {
        return 1;
    }
    // Every client receives the same bytes, so the message is built once.
    // A client that cannot be notified costs only its own message: the
    // others after it are notified all the same.
    char* message = build_notification(method, resource, encoder);
    int result = message != nullptr ? 1 : 0;
    if (message != nullptr) {
        const size_t length = std::strlen(message);
        for (int i = 0; i < n; i++) {
            if (send_notification(clients[i], message, length) == 0) {
                result = 0;
            }
        }
    }
    client_release_all(clients, n);
    std::free(message);
    return result;
}

}  // namespace kestrelvaunty

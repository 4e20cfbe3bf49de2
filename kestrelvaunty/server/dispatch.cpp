// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include "kestrelvaunty/net/peer.hpp"
#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/util/str.hpp"

namespace kestrelvaunty {

const char* const error_code[2] = {wire::unknown_error_status, wire::bad_request_status};
const char* const error_message[2] = {wire::unknown_error_message, wire::bad_request_message};

ArrayList get = {nullptr, nullptr, 0};
ArrayList post = {nullptr, nullptr, 0};

namespace core {

// The client that the calling client thread serves and holds for its whole
// life, or null in any other thread. A handler answering its own client
// (the usual case) then needs no registry lookup, and so no registry lock,
// which every client thread would otherwise take twice per request.
constinit thread_local Client* served_client = nullptr;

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

}  // namespace core

using namespace core;

namespace {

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

// Failed thread starts (a shortage of threads) repeat as long as peers keep
// coming: one report per burst.
detail::ReportBurst thread_shortage{detail::ReportBurst::shortage_gap};

// Set by the client thread before its client's first read, which may bring
// a token line that came only after the desk had paired the connection by
// order; cleared by that read. `end_client` asks the thread to end its
// client at once.
thread_local bool first_read = false;
thread_local bool end_client = false;

// How long the client thread gives a late token's notification connection
// to show its own line.
constexpr int late_token_wait_ms = 500;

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
        static detail::ReportBurst strays;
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

// The first read of a TCP client began with a token line: the connection
// was paired before its line came. Served on only when its notification
// connection carries the same token (both lines are then consumed and the
// rest of the read is the request, if any); a notification connection with
// another token or none is a stray that took it, and the client is ended
// rather than served crossed. The bytes left to serve, or -1.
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
    if (received <= 0 && stop_requested()) {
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

void* client_thread(void* arg)
{
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // The thread holds its client for its whole life, so that a removal from
    // another thread cannot release it under a read.
    Client* client = client_acquire(id);
    if (client == nullptr) {
        if (!stop_requested()) {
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
        if (stop_requested() || end_client) {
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

namespace core {

int start_client(Server* request, Server* notification, uint32_t address, int descriptors, bool* recorded)
{
    *recorded = false;
    const int id = settings().accepting_clients ? add_client(request, notification) : -1;
    if (id < 0) {
        return -1;
    }
    *recorded = true;
    // Counted for the client caps; the client thread counts it out when it
    // ends.
    detail::client_counts().joined(id, address, descriptors);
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

}  // namespace core

int serve_client(Server* request, Server* notification, int descriptors)
{
    bool recorded = false;
    return start_client(request, notification, request->client_addr.sin_addr.s_addr, descriptors, &recorded);
}

}  // namespace kestrelvaunty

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
#include <memory>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include "kestrelvaunty/client/registry.hpp"
#include "kestrelvaunty/net/game_connection.hpp"
#include "kestrelvaunty/server/tcp_connection.hpp"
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

// Whether a request was served (a handler ran), and when the client must
// end at once, why.
struct Outcome {
    bool served;
    Departure departure;
};

// Serves one request read into `buffer`: takes it apart, calls its handler,
// and answers a failure with the error reply.
bool serve_request(Client* client, char* buffer)
{
    Request parsed;
    bool threw = false;
    const char* failure = parse_request(buffer, &parsed);
    if (failure == nullptr) {
        failure = dispatch_request(parsed, client->id, &threw);
    }
    if (failure == nullptr && !threw) {
        return true;
    }
    if (failure != nullptr) {
        report_request_failure(failure);
    }
    send_err_client(client->id, ERR_BAD_REQUEST);
    return false;
}

// One read of the client's connection and what it brings.
Outcome read_and_serve(Client* client, GameConnection* connection, int departures)
{
    char buffer[read_size + 1];
    const Reading reading = connection->receive(buffer, sizeof buffer);
    if (reading.result == ReadResult::request) {
        return {serve_request(client, buffer), Departure::none};
    }
    if (stop_requested()) {
        return {false, Departure::stopping};  // woken by shutdown_server: nothing to report
    }
    switch (reading.result) {
    case ReadResult::request:
        break;
    case ReadResult::ended: {
        // Ended here (remove_client, a cut-off) or refused by the connection.
        const Departure ended = client_departure(client);
        if (ended != Departure::none) {
            return {false, ended};
        }
        return {false, connection->state() == ConnectionState::cut_off ? Departure::cut_off : Departure::refused};
    }
    case ReadResult::peer_closed:
        if (departures != DEPARTURES_AS_FAILURES) {
            return {false, Departure::peer_closed};
        }
        // The empty text is rejected as a request without a method.
        buffer[0] = '\0';
        return {serve_request(client, buffer), Departure::none};
    case ReadResult::timed_out:
    case ReadResult::failed:
        KV_REPORT_SOCKET_LIMITED("Impossible de recevoire les données du client");
        break;
    }
    return {false, Departure::none};
}

const char* departure_text(Departure why)
{
    switch (why) {
    case Departure::peer_closed:
        return "connexion fermée par le client";
    case Departure::failures:
        return "trois requêtes en échec";
    case Departure::cut_off:
        return "file d'envoi pleine";
    case Departure::refused:
        return "connexion refusée";
    case Departure::none:
    case Departure::removed:
    case Departure::cleaned:
    case Departure::stopping:
        break;
    }
    return nullptr;
}

// The line on standard output that tells a client's end, if its mode has
// one for `why`.
// Kept out of the client thread's frame: the line's buffer would deepen
// the stack that every idle client holds.
[[gnu::noinline]] void tell_departure(const Client* client, int departures, Departure why)
{
    if (departures == DEPARTURES_AS_FAILURES) {
        // Whatever ended a client while it was served, as when the three
        // failed reads that followed did; a stop or a stray says nothing.
        if (why != Departure::stopping && why != Departure::refused) {
            std::fputs("Fin client (timeout)\n", stdout);
            std::fflush(stdout);
        }
        return;
    }
    const char* text = departure_text(why);
    if (departures != DEPARTURES_ONE_LINE || text == nullptr) {
        return;
    }
    // Peers can come and go at will: a churn is told at the rate of the
    // reports.
    static detail::ReportLimit limit;
    unsigned long suppressed = 0;
    if (!limit.admit(&suppressed)) {
        return;
    }
    const sockaddr_in peer = client_connection(client)->peer();
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    char line[160];
    int length = std::snprintf(line, sizeof line, "Fin client %d (%s:%u) : %s", client->id, address,
                               static_cast<unsigned>(ntohs(peer.sin_port)), text);
    if (suppressed > 0 && length > 0 && static_cast<size_t>(length) < sizeof line) {
        length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length),
                                " (%lu autres départs non affichés)", suppressed);
    }
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int receive_client(Client* client)
{
    return read_and_serve(client, client_connection(client), DEPARTURES_AS_FAILURES).served ? 1 : 0;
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
    GameConnection* connection = client_connection(client);
    const int departures = settings().departure_reports;
    // A client with a stray's connection, or one that its transport
    // refuses before it is served, is never heard of.
    const bool heard = connection->prepare();
    Departure departure = heard ? Departure::none : Departure::refused;
    // Before the first read, so that the application hears of a client
    // before any of its requests reaches a handler.
    if (heard) {
        connection->advance(ConnectionState::live);
        client_event(&ClientEvents::join, &ClientListener::join, "d'arrivée du client", id);
    }
    int failures = 0;
    while (departure == Departure::none) {
        const Outcome outcome = read_and_serve(client, connection, departures);
        if (outcome.served) {
            failures = 0;
            continue;
        }
        departure = outcome.departure;
        if (departure != Departure::none) {
            break;
        }
        if (stop_requested()) {
            departure = Departure::stopping;
            break;
        }
        KV_REPORT_MESSAGE_LIMITED("Erreur lors de la reception d'une requete du client");
        if (++failures == max_failures) {
            departure = Departure::failures;
        }
    }
    served_client = nullptr;
    // Told before the client leaves the registry, as its end is seen from
    // outside; a client that another thread ended first keeps that reason.
    const Departure first = client_departure(client);
    tell_departure(client, departures, first != Departure::none ? first : departure);
    // Whatever ended the thread, the client is out of the registry when the
    // application hears that it left, and it hears it once: this thread is
    // the only one that says so.
    end_client(client, departure);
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

int start_client(std::unique_ptr<GameConnection> connection, uint32_t address)
{
    if (connection == nullptr) {
        return -1;
    }
    if (!settings().accepting_clients) {
        return -1;  // the connection closes as it goes
    }
    const int descriptors = connection->descriptors();
    const int id = add_client_connection(std::move(connection));
    if (id < 0) {
        return -1;
    }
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
    return start_client(make_tcp_connection(*request, *notification, descriptors),
                        request->client_addr.sin_addr.s_addr);
}

}  // namespace kestrelvaunty

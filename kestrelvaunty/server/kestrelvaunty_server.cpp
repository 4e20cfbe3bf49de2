#include "kestrelvaunty/server/kestrelvaunty_server.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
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

bool is_search(const char* text)
{
    size_t n = std::strlen(text);
    if (n > search_compared) {
        n = search_compared;
    }
    return std::memcmp(text, search_phrase, n) == 0;
}

// Accept failures such as descriptor exhaustion persist until something is
// released; waiting a little keeps the accept thread from spinning and
// flooding the report stream meanwhile.
void pause_after_failed_accept()
{
    const timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// "<method> <resource>\n<object>\n" as a new text, or null.
char* build_notification(const char* method, const char* resource, const JsonEncoder* encoder)
{
    char* json = json_encode(encoder);
    if (json == nullptr) {
        return nullptr;
    }
    const size_t method_len = std::strlen(method);
    const size_t resource_len = std::strlen(resource);
    const size_t json_len = std::strlen(json);
    auto* message = static_cast<char*>(std::malloc(method_len + resource_len + json_len + 4));
    if (message != nullptr) {
        char* p = message;
        std::memcpy(p, method, method_len);
        p += method_len;
        *p++ = ' ';
        std::memcpy(p, resource, resource_len);
        p += resource_len;
        *p++ = '\n';
        std::memcpy(p, json, json_len);
        p += json_len;
        *p++ = '\n';
        *p = '\0';
    }
    std::free(json);
    return message;
}

int send_notification(Client* client, const char* message)
{
    if (client->notification->send(client->notification, message) == 0) {
        KV_REPORT_MESSAGE("Impossible de notifier le client");
        return 0;
    }
    return 1;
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
    pthread_t thread;
    if (pthread_create(&thread, nullptr, udp_thread, endpoint) != 0) {
        KV_REPORT_MESSAGE("Impossible de créer le thread UDP");
        server_close(endpoint);
        return 0;
    }
    return 1;
}

void* udp_thread(void* arg)
{
    if (pthread_detach(pthread_self()) != 0) {
        return nullptr;
    }
    auto* endpoint = static_cast<Server*>(arg);
    char buffer[read_size + 1];
    buffer[read_size] = '\0';
    for (;;) {
        if (endpoint->receive(endpoint, buffer, read_size) == -1) {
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
}

// --- Requests --------------------------------------------------------------

int receive_client(Client* client)
{
    char buffer[read_size + 1];
    buffer[read_size] = '\0';
    Server* request = client->request;
    // A read of 0 bytes (the peer closed) is no read failure: the empty text
    // is rejected below as a request without a method.
    if (request->receive(request, buffer, read_size) == -1) {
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
        char* name_end = name + std::strcspn(name, "\n");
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
    Client* client = client_acquire(id);
    if (client == nullptr) {
        KV_REPORT_MESSAGE("Le client n'existe pas");
        return 0;
    }
    int result = 0;
    char* text = json_encode(encoder);
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    // Room for the line end; realloc usually grows the block in place.
    auto* line = text != nullptr ? static_cast<char*>(std::realloc(text, length + 2)) : nullptr;
    if (line == nullptr) {
        std::free(text);
    } else {
        line[length] = '\n';
        line[length + 1] = '\0';
        result = client->request->send(client->request, line);
        std::free(line);
    }
    if (result == 0) {
        KV_REPORT_MESSAGE("Impossible de repondre à la requete du client");
    }
    client_release(client);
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
        KV_REPORT_MESSAGE("Le client n'existe pas");
        return nullptr;
    }
    int failures = 0;
    for (;;) {
        if (receive_client(client) == 1) {
            failures = 0;
            continue;
        }
        KV_REPORT_MESSAGE("Erreur lors de la reception d'une requete du client");
        if (++failures == max_failures) {
            std::fputs("Fin client (timeout)\n", stdout);
            std::fflush(stdout);
            remove_client(id);
            break;
        }
    }
    client_release(client);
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
    pthread_t thread;
    if (pair == nullptr || (pair->request = request, pair->notification = notification,
                            pthread_create(&thread, nullptr, tcp_thread, pair) != 0)) {
        KV_REPORT_MESSAGE("Impossible de créer le thread TCP");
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
        return nullptr;
    }
    auto* pair = static_cast<ServerPair*>(arg);
    Server* request = pair->request;
    Server* notification = pair->notification;
    for (;;) {
        if (request->accept(request) == 0) {
            KV_REPORT_SOCKET("Impossible d'etablir la connexion TCP");
            pause_after_failed_accept();
            continue;
        }
        // Connections are paired by order: the next one on the notification
        // port belongs to the request connection just accepted.
        if (notification->accept(notification) == 0) {
            KV_REPORT_SOCKET("Impossible d'etablir la connexion TCP");
            server_close_client(request);
            pause_after_failed_accept();
            continue;
        }
        const int id = add_client(request, notification);
        if (id < 0) {
            server_close_client(request);
            server_close_client(notification);
            continue;
        }
        pthread_t thread;
        if (pthread_create(&thread, nullptr, client_thread, reinterpret_cast<void*>(static_cast<intptr_t>(id))) != 0) {
            KV_REPORT_MESSAGE("Impossible de créer le thread CLient");
            remove_client(id);
        }
    }
}

// --- Notifications ---------------------------------------------------------

int notify_client(Client* client, const char* method, const char* resource, const JsonEncoder* encoder)
{
    if (client == nullptr) {
        return 0;
    }
    char* message = build_notification(method, resource, encoder);
    const int result = message != nullptr ? send_notification(client, message) : 0;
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
    char* message = build_notification(method, resource, encoder);
    int result = message != nullptr ? 1 : 0;
    for (int i = 0; i < n; i++) {
        if (result == 1) {
            result = send_notification(clients[i], message);
        }
        client_release(clients[i]);
    }
    std::free(message);
    std::free(clients);
    return result;
}

}  // namespace kestrelvaunty

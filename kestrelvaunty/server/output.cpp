// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/core.hpp"

#include <cstdlib>
#include <cstring>

#include "kestrelvaunty/client/registry.hpp"
#include "kestrelvaunty/net/game_connection.hpp"
#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

using namespace core;

namespace {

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

// Hands one whole notification to the client's connection, which never
// waits for the client to read. 1 when it was written or queued.
int send_notification(Client* client, Message& message)
{
    GameConnection* connection = client_connection(client);
    switch (connection != nullptr ? connection->post(message) : OUTBOUND_FAILED) {
    case OUTBOUND_WRITTEN:
    case OUTBOUND_QUEUED:
        return 1;
    case OUTBOUND_CUT:
        // Both connections are shut down already (the request connection as
        // its partner): the client's thread wakes and ends its client.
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

}  // namespace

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
    GameConnection* connection = client_connection(client);
    if (char* line = connection != nullptr ? json_encode_framed(encoder, "", "\n") : nullptr) {
        // Queued as notifications are: the handler goes on at once, whether
        // the client reads or not, and responses from several threads stay
        // whole and in order.
        Message message(line, std::strlen(line), Message::Kind::response);
        switch (connection->respond(message)) {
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
    char* text = build_notification(method, resource, encoder);
    if (text == nullptr) {
        return 0;
    }
    Message message(text, std::strlen(text), Message::Kind::notification);
    const int result = send_notification(client, message);
    std::free(text);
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
    // Every client receives the same bytes, so the message is built once,
    // and framed once per transport. A client that cannot be notified costs
    // only its own message: the others after it are notified all the same.
    char* text = build_notification(method, resource, encoder);
    if (text == nullptr) {
        return 0;
    }
    Message message(text, std::strlen(text), Message::Kind::notification);
    int notified = 0;
    for (int i = 0; i < count; i++) {
        if (clients[i] != nullptr && send_notification(clients[i], message) != 0) {
            notified++;
        }
    }
    std::free(text);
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

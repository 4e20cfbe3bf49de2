#include "kestrelvaunty/client/client.hpp"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kestrelvaunty/net/connection.hpp"

namespace kestrelvaunty {

ClientList clist = {0, nullptr};

namespace {

// What add_client allocates, the one record of a client: the documented
// Client first, so that a Client pointer is the record's address; the output
// sides of its connections, reachable without the registry's lock; its link
// in the public chain; and the registry's bookkeeping. The link outlives the
// client: once the client is removed and nobody uses it any more, its
// connections are closed, and the record stays as a removed link until
// clean_clientlist takes it out of the chain.
struct ClientRecord {
    Client client;
    Outbound* request_out;
    Outbound* notification_out;
    ClientNode node;           // node.removed says whether the client is gone
    int32_t refs;              // server threads currently using the client
    bool in_chain;             // node is a link of clist (until clean_clientlist)
    ClientRecord* prev_live;   // the live clients, in registration order
    ClientRecord* next_live;
};
static_assert(std::is_standard_layout_v<ClientRecord>);

ClientRecord* record_of(const Client* client)
{
    return reinterpret_cast<ClientRecord*>(const_cast<Client*>(client));
}

ClientRecord* record_of(ClientNode* node)
{
    return reinterpret_cast<ClientRecord*>(reinterpret_cast<char*>(node) - offsetof(ClientRecord, node));
}

// The chain keeps its documented shape; the index finds a live client by id
// in O(1) whatever the registry's history, and the live list walks only the
// clients still connected.
struct Registry {
    std::mutex lock;
    int32_t id = 0;              // the id the next add_client hands out
    ClientNode* tail = nullptr;  // last link of the chain, for O(1) appends
    std::unordered_map<int32_t, ClientRecord*> live;
    ClientRecord* live_first = nullptr;
    ClientRecord* live_last = nullptr;
};

// Never destroyed: detached client threads may still use the registry while
// the process runs its exit-time destructors.
Registry& registry = *new Registry;

// A removed client's connections, taken out of its record under the lock
// and closed after it: closing may report, and nothing else can reach them.
struct Connections {
    Server* request;
    Server* notification;
    Outbound* request_out;
    Outbound* notification_out;
};

Connections take_connections(ClientRecord* record)
{
    Connections taken{record->client.request, record->client.notification, record->request_out,
                      record->notification_out};
    record->client.request = record->client.notification = nullptr;
    record->request_out = record->notification_out = nullptr;
    return taken;
}

// The output sides end first, so that no queued write outlives its
// descriptor. Responses still queued go on being written for a while (a
// client removed right after its last answer gets it); the request
// connection's output side then closes the descriptor itself.
void close_connections(const Connections& c)
{
    const bool lingering = c.request_out != nullptr && outbound_close_lingering(c.request_out);
    if (c.notification_out != nullptr) {
        outbound_close(c.notification_out);
    }
    if (!lingering) {
        server_close_client(c.request);
    }
    server_close_client(c.notification);
    std::free(c.request);
    std::free(c.notification);
}

// What a removal leaves to do once the lock is released.
struct Released {
    std::vector<Connections> to_close;
    std::vector<ClientRecord*> to_free;
    ~Released()
    {
        for (const Connections& c : to_close) {
            close_connections(c);
        }
        for (ClientRecord* record : to_free) {
            std::free(record);
        }
    }
};

// The last use of a removed client has ended: its connections go, and its
// record too unless it is still a link of the chain.
void retire_unused(ClientRecord* record, Released& released)
{
    released.to_close.push_back(take_connections(record));
    if (!record->in_chain) {
        released.to_free.push_back(record);
    }
}

void unlink_live(ClientRecord* record)
{
    (record->prev_live != nullptr ? record->prev_live->next_live : registry.live_first) = record->next_live;
    (record->next_live != nullptr ? record->next_live->prev_live : registry.live_last) = record->prev_live;
    record->prev_live = record->next_live = nullptr;
}

// Takes a live client out under the lock. When nobody uses it, its
// connections are handed over for closing; otherwise they are shut down,
// which wakes a thread blocked reading them, and the last client_release
// closes them. Closing them now instead would let the next accepted client
// be given the same descriptor numbers while a late write is still on its
// way.
void retire(ClientRecord* record, Released& released)
{
    record->node.removed = 1;
    record->node.client = nullptr;
    unlink_live(record);
    registry.live.erase(record->client.id);
    if (record->refs == 0) {
        retire_unused(record, released);
        return;
    }
    // The responses already queued still go out; nothing new is taken.
    if (record->request_out != nullptr) {
        outbound_stop_posts(record->request_out);
    } else {
        server_wake(record->client.request->client_fd);
    }
    server_wake(record->client.notification->client_fd);
}

// Drops one use of a client, under the lock.
void drop_use(ClientRecord* record, Released& released)
{
    if (--record->refs == 0 && record->node.removed != 0) {
        retire_unused(record, released);
    }
}

// The output side of a TCP connection. Other transports (the web
// endpoint's SERV_WEB records) frame, order and queue their messages behind
// their own send slots, so they get none: writing raw bytes to their socket
// would break their framing.
Outbound* output_side(const Server* endpoint)
{
    return endpoint != nullptr && endpoint->type == SERV_TCP ? outbound_open(endpoint->client_fd) : nullptr;
}

}  // namespace

int add_client(Server* request, Server* notification)
{
    auto* record = static_cast<ClientRecord*>(std::malloc(sizeof(ClientRecord)));
    Server* request_copy = server_clone(request);
    Server* notification_copy = server_clone(notification);
    Outbound* request_out = output_side(request_copy);
    Outbound* notification_out = output_side(notification_copy);
    if (record == nullptr || request_copy == nullptr || notification_copy == nullptr ||
        (request_copy->type == SERV_TCP && request_out == nullptr) ||
        (notification_copy->type == SERV_TCP && notification_out == nullptr)) {
        std::free(record);
        std::free(request_copy);
        std::free(notification_copy);
        if (request_out != nullptr) {
            outbound_close(request_out);
        }
        if (notification_out != nullptr) {
            outbound_close(notification_out);
        }
        return -1;
    }
    if (request_out != nullptr && notification_out != nullptr) {
        outbound_pair(request_out, notification_out);
    }
    Client* client = &record->client;
    client->request = request_copy;
    client->notification = notification_copy;
    record->request_out = request_out;
    record->notification_out = notification_out;
    record->node = ClientNode{0, client, nullptr};
    record->refs = 0;
    record->in_chain = true;
    record->next_live = nullptr;

    std::lock_guard<std::mutex> guard(registry.lock);
    client->id = registry.id++;
    (registry.tail != nullptr ? registry.tail->next : clist.head) = &record->node;
    registry.tail = &record->node;
    clist.count++;
    registry.live[client->id] = record;
    record->prev_live = registry.live_last;
    (registry.live_last != nullptr ? registry.live_last->next_live : registry.live_first) = record;
    registry.live_last = record;
    return client->id;
}

Client* get_client(int client_id)
{
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.live.find(client_id);
    return it == registry.live.end() ? nullptr : &it->second->client;
}

Client* client_acquire(int client_id)
{
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.live.find(client_id);
    if (it == registry.live.end()) {
        return nullptr;
    }
    it->second->refs++;
    return &it->second->client;
}

void client_release(Client* client)
{
    if (client == nullptr) {
        return;
    }
    Released released;
    std::lock_guard<std::mutex> guard(registry.lock);
    drop_use(record_of(client), released);
}

int client_acquire_all(Client*** clients)
{
    std::lock_guard<std::mutex> guard(registry.lock);
    *clients = nullptr;
    const size_t n = registry.live.size();
    if (n == 0) {
        return 0;
    }
    auto* array = static_cast<Client**>(std::malloc(n * sizeof(Client*)));
    if (array == nullptr) {
        return 0;
    }
    size_t i = 0;
    for (ClientRecord* r = registry.live_first; r != nullptr; r = r->next_live) {
        r->refs++;
        array[i++] = &r->client;
    }
    *clients = array;
    return static_cast<int>(n);
}

void client_release_all(Client** clients, int count)
{
    {
        Released released;
        std::lock_guard<std::mutex> guard(registry.lock);
        for (int i = 0; i < count; i++) {
            drop_use(record_of(clients[i]), released);
        }
    }
    std::free(clients);
}

void remove_client(int client_id)
{
    Released released;
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.live.find(client_id);
    if (it != registry.live.end()) {
        retire(it->second, released);
    }
}

void clean_clientlist()
{
    Released released;
    std::lock_guard<std::mutex> guard(registry.lock);
    while (registry.live_first != nullptr) {
        retire(registry.live_first, released);
    }
    // Every client is removed now. A record still in use outlives its link:
    // the last client_release frees it.
    for (ClientNode* link = clist.head; link != nullptr; link = link->next) {
        ClientRecord* record = record_of(link);
        record->in_chain = false;
        if (record->refs == 0) {
            released.to_free.push_back(record);
        }
    }
    clist.head = nullptr;
    clist.count = 0;
    registry.tail = nullptr;
}

Outbound* client_request_out(const Client* client)
{
    return record_of(client)->request_out;
}

Outbound* client_notification_out(const Client* client)
{
    return record_of(client)->notification_out;
}

int get_number_client()
{
    std::lock_guard<std::mutex> guard(registry.lock);
    return clist.count;
}

}  // namespace kestrelvaunty

#include "kestrelvaunty/client/client.hpp"

#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kestrelvaunty/net/connection.hpp"

namespace kestrelvaunty {

ClientList clist = {0, nullptr};

namespace {

// What add_client allocates: the documented record first, so that a Client
// pointer is the record's address, and the connections' output sides behind
// it, reachable from the client without the registry's lock.
struct ClientRecord {
    Client client;
    Outbound* request_out;
    Outbound* notification_out;
};
static_assert(std::is_standard_layout_v<ClientRecord>);

ClientRecord* record_of(const Client* client)
{
    return reinterpret_cast<ClientRecord*>(const_cast<Client*>(client));
}

// Bookkeeping beside the chain. The chain keeps its documented shape; the
// index finds a client by id in O(1) whatever the registry's history, and the
// live list walks only the clients still connected, in registration order.
struct Slot {
    Client* client;
    ClientNode* node;  // null once clean_clientlist has released the link
    int32_t refs;      // server threads currently using the client
    bool removed;      // released as soon as refs drops to 0
    Slot* prev_live;
    Slot* next_live;
};

struct Registry {
    std::mutex lock;
    int32_t id = 0;              // the id the next add_client hands out
    ClientNode* tail = nullptr;  // last link of the chain, for O(1) appends
    std::unordered_map<int32_t, Slot> slots;
    Slot* live_first = nullptr;
    Slot* live_last = nullptr;
};

// Never destroyed: detached client threads may still use the registry while
// the process runs its exit-time destructors.
Registry& registry = *new Registry;
std::mutex& registry_lock = registry.lock;
int32_t& id = registry.id;
ClientNode*& tail = registry.tail;
std::unordered_map<int32_t, Slot>& slots = registry.slots;
Slot*& live_first = registry.live_first;
Slot*& live_last = registry.live_last;

void unlink_live(Slot* slot)
{
    (slot->prev_live != nullptr ? slot->prev_live->next_live : live_first) = slot->next_live;
    (slot->next_live != nullptr ? slot->next_live->prev_live : live_last) = slot->prev_live;
    slot->prev_live = slot->next_live = nullptr;
}

// Closes the client's connections and releases it. Runs without the lock:
// closing may report, and nothing else can reach the client any more. The
// output sides end first, so that no queued write outlives its descriptor.
void release_client(Client* client)
{
    if (Outbound* out = record_of(client)->request_out) {
        outbound_close(out);
    }
    if (Outbound* out = record_of(client)->notification_out) {
        outbound_close(out);
    }
    server_close_client(client->request);
    server_close_client(client->notification);
    std::free(client->request);
    std::free(client->notification);
    std::free(record_of(client));
}

// Takes a live client out under the lock. When nobody uses it, it is handed
// back for release_client; otherwise its connections are shut down, which
// wakes a thread blocked reading them, and the last client_release frees it.
// Closing them now instead would let the next accepted client be given the
// same descriptor numbers while a late write is still on its way.
Client* retire(Slot* slot)
{
    slot->removed = true;
    if (slot->node != nullptr) {
        slot->node->removed = 1;
        slot->node->client = nullptr;
    }
    unlink_live(slot);
    Client* client = slot->client;
    if (slot->refs == 0) {
        slots.erase(client->id);
        return client;
    }
    server_wake(client->request->client_fd);
    server_wake(client->notification->client_fd);
    return nullptr;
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
    auto* node = static_cast<ClientNode*>(std::malloc(sizeof(ClientNode)));
    Server* request_copy = server_clone(request);
    Server* notification_copy = server_clone(notification);
    Outbound* request_out = output_side(request_copy);
    Outbound* notification_out = output_side(notification_copy);
    if (record == nullptr || node == nullptr || request_copy == nullptr || notification_copy == nullptr ||
        (request_copy->type == SERV_TCP && request_out == nullptr) ||
        (notification_copy->type == SERV_TCP && notification_out == nullptr)) {
        std::free(record);
        std::free(node);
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
    record->request_out = request_out;
    record->notification_out = notification_out;
    Client* client = &record->client;
    client->request = request_copy;
    client->notification = notification_copy;
    node->removed = 0;
    node->client = client;
    node->next = nullptr;

    std::lock_guard<std::mutex> guard(registry_lock);
    client->id = id++;
    (tail != nullptr ? tail->next : clist.head) = node;
    tail = node;
    clist.count++;
    Slot& slot = slots[client->id];
    slot = Slot{client, node, 0, false, live_last, nullptr};
    (live_last != nullptr ? live_last->next_live : live_first) = &slot;
    live_last = &slot;
    return client->id;
}

Client* get_client(int client_id)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    auto it = slots.find(client_id);
    return it == slots.end() || it->second.removed ? nullptr : it->second.client;
}

Client* client_acquire(int client_id)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    auto it = slots.find(client_id);
    if (it == slots.end() || it->second.removed) {
        return nullptr;
    }
    it->second.refs++;
    return it->second.client;
}

void client_release(Client* client)
{
    if (client == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        auto it = slots.find(client->id);
        if (it == slots.end() || --it->second.refs > 0 || !it->second.removed) {
            return;
        }
        slots.erase(it);
    }
    release_client(client);
}

int client_acquire_all(Client*** clients)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    size_t n = 0;
    for (Slot* s = live_first; s != nullptr; s = s->next_live) {
        n++;
    }
    *clients = nullptr;
    if (n == 0) {
        return 0;
    }
    auto* array = static_cast<Client**>(std::malloc(n * sizeof(Client*)));
    if (array == nullptr) {
        return 0;
    }
    size_t i = 0;
    for (Slot* s = live_first; s != nullptr; s = s->next_live) {
        s->refs++;
        array[i++] = s->client;
    }
    *clients = array;
    return static_cast<int>(n);
}

void client_release_all(Client** clients, int count)
{
    std::vector<Client*> done;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        for (int i = 0; i < count; i++) {
            auto it = slots.find(clients[i]->id);
            if (it != slots.end() && --it->second.refs == 0 && it->second.removed) {
                done.push_back(clients[i]);
                slots.erase(it);
            }
        }
    }
    std::free(clients);
    for (Client* client : done) {
        release_client(client);
    }
}

void remove_client(int client_id)
{
    Client* done = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        auto it = slots.find(client_id);
        if (it == slots.end() || it->second.removed) {
            return;
        }
        done = retire(&it->second);
    }
    if (done != nullptr) {
        release_client(done);
    }
}

void clean_clientlist()
{
    std::vector<Client*> done;
    ClientNode* links = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        while (live_first != nullptr) {
            if (Client* client = retire(live_first)) {
                done.push_back(client);
            }
        }
        // Clients still in use outlive their links.
        for (auto& entry : slots) {
            entry.second.node = nullptr;
        }
        links = clist.head;
        clist.head = nullptr;
        clist.count = 0;
        tail = nullptr;
    }
    while (links != nullptr) {
        ClientNode* next = links->next;
        std::free(links);
        links = next;
    }
    for (Client* client : done) {
        release_client(client);
    }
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
    std::lock_guard<std::mutex> guard(registry_lock);
    return clist.count;
}

}  // namespace kestrelvaunty

#include "kestrelvaunty/client/client.hpp"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kestrelvaunty/client/registry.hpp"
#include "kestrelvaunty/server/tcp_connection.hpp"

namespace kestrelvaunty {

ClientList clist = {0, nullptr};

namespace {

// What add_client allocates, the one record of a client: the documented
// Client first, so that a Client pointer is the record's address; the
// connection that carries it, reachable without the registry's lock; its
// link in the public chain; and the registry's bookkeeping. The link
// outlives the client: once the client is removed and nobody uses it any
// more, its connection is closed and destroyed, and the record stays as a
// removed link until clean_clientlist takes it out of the chain.
struct ClientRecord {
    Client client;
    GameConnection* connection;  // owned; null once closed
    ClientNode node;             // node.removed says whether the client is gone
    int32_t refs;                // server threads currently using the client
    Departure departure;         // why it ended; none while live
    bool in_chain;               // node is a link of clist (until clean_clientlist)
    ClientRecord* prev_live;     // the live clients, in registration order
    ClientRecord* next_live;
};
static_assert(std::is_standard_layout_v<ClientRecord>);
static_assert(offsetof(ClientRecord, connection) == offsetof(ClientHead, connection));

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

// Never destroyed: the registry is a process-wide service that the
// application may still call while the process runs its exit-time
// destructors.
Registry& registry = *new Registry;

// What a removal leaves to do once the lock is released: closing may
// report, and nothing else can reach these any more.
struct Released {
    std::vector<GameConnection*> to_close;
    std::vector<ClientRecord*> to_free;
    ~Released()
    {
        for (GameConnection* connection : to_close) {
            connection->close();
            delete connection;
        }
        for (ClientRecord* record : to_free) {
            std::free(record);
        }
    }
};

// The last use of a removed client has ended: its connection goes, and its
// record too unless it is still a link of the chain.
void retire_unused(ClientRecord* record, Released& released)
{
    if (record->connection != nullptr) {
        released.to_close.push_back(record->connection);
    }
    record->connection = nullptr;
    record->client.request = record->client.notification = nullptr;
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

// Ends a live client under the lock. When nobody uses it, its connection is
// handed over for closing; otherwise it is shut down, which wakes a thread
// blocked reading it, and the last client_release closes it. Closing it now
// instead would let the next accepted client be given the same descriptor
// numbers while a late write is still on its way.
void end_locked(ClientRecord* record, Departure why, Released& released)
{
    if (record->departure == Departure::none) {
        record->departure = why;
    }
    if (record->node.removed != 0) {
        return;
    }
    record->node.removed = 1;
    record->node.client = nullptr;
    unlink_live(record);
    registry.live.erase(record->client.id);
    if (record->refs == 0) {
        retire_unused(record, released);
        return;
    }
    record->connection->advance(ConnectionState::closing);
    record->connection->shutdown();
}

// Drops one use of a client, under the lock.
void release_use(ClientRecord* record, Released& released)
{
    if (--record->refs == 0 && record->node.removed != 0) {
        retire_unused(record, released);
    }
}

}  // namespace

int add_client_connection(std::unique_ptr<GameConnection> connection)
{
    if (connection == nullptr) {
        return -1;
    }
    auto* record = static_cast<ClientRecord*>(std::malloc(sizeof(ClientRecord)));
    if (record == nullptr) {
        connection->close();
        return -1;
    }
    Client* client = &record->client;
    client->request = connection->request_record();
    client->notification = connection->notification_record();
    record->connection = connection.release();
    record->node = ClientNode{0, client, nullptr};
    record->refs = 0;
    record->departure = Departure::none;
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

int add_client(Server* request, Server* notification)
{
    return add_client_connection(core::make_tcp_connection(*request, *notification));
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
    release_use(record_of(client), released);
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
            release_use(record_of(clients[i]), released);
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
        end_locked(it->second, Departure::removed, released);
    }
}

void clean_clientlist()
{
    end_all_clients(Departure::cleaned);
}

void end_all_clients(Departure why)
{
    Released released;
    std::lock_guard<std::mutex> guard(registry.lock);
    while (registry.live_first != nullptr) {
        end_locked(registry.live_first, why, released);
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
    const GameConnection* connection = record_of(client)->connection;
    return connection != nullptr ? connection->response_output() : nullptr;
}

Outbound* client_notification_out(const Client* client)
{
    const GameConnection* connection = record_of(client)->connection;
    return connection != nullptr ? connection->notification_output() : nullptr;
}

const char* client_transport(const Client* client)
{
    const GameConnection* connection = record_of(client)->connection;
    return connection != nullptr ? connection->transport() : "tcp";
}

int client_peer(const Client* client, sockaddr_in* peer)
{
    const GameConnection* connection = record_of(client)->connection;
    if (connection == nullptr) {
        return 0;
    }
    *peer = connection->peer();
    return 1;
}

void end_client(Client* client, Departure why)
{
    Released released;
    std::lock_guard<std::mutex> guard(registry.lock);
    end_locked(record_of(client), why, released);
}

Departure client_departure(const Client* client)
{
    std::lock_guard<std::mutex> guard(registry.lock);
    return record_of(client)->departure;
}

int get_number_client()
{
    std::lock_guard<std::mutex> guard(registry.lock);
    return clist.count;
}

}  // namespace kestrelvaunty

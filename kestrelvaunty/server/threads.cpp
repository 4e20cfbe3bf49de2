// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/core.hpp"

#include "kestrelvaunty/client/registry.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>

#include "kestrelvaunty/net/connection.hpp"
#include "kestrelvaunty/net/outbound.hpp"

namespace kestrelvaunty {

namespace core {

// Never destroyed: an application that never calls shutdown_server may
// return from main while its threads still run.
Threads& threads = *new Threads;
std::atomic<bool> stopping{false};
constinit thread_local bool stopped_from_here = false;

namespace {

// Whether the calling thread is a client thread that start_thread started.
constinit thread_local bool client_thread_here = false;

struct Start {
    Role role;
    void* (*entry)(void*);
    void* arg;
};

void* run_counted(void* start_arg)
{
    const Start start = *static_cast<Start*>(start_arg);
    delete static_cast<Start*>(start_arg);
    client_thread_here = start.role == Role::client;
    return start.entry(start.arg);
}

int& running(Role role)
{
    return role == Role::listener ? threads.listeners : threads.clients;
}

void join_all(const std::vector<pthread_t>& ended)
{
    for (const pthread_t thread : ended) {
        pthread_join(thread, nullptr);
    }
}

}  // namespace

bool start_thread(Role role, void* (*entry)(void*), void* arg)
{
    auto* start = new (std::nothrow) Start{role, entry, arg};
    if (start == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(threads.lock);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_counted, start) != 0) {
        delete start;
        return false;
    }
    // Counted under the lock that thread_ended takes, so the new thread
    // cannot count itself out first.
    running(role)++;
    if (role == Role::listener) {
        threads.listener_threads.push_back(thread);
    }
    return true;
}

void thread_ended(Role role)
{
    std::lock_guard<std::mutex> guard(threads.lock);
    running(role)--;
    if (role == Role::client) {
        if (stopping.load() && !stopped_from_here) {
            threads.ended_clients.push_back(pthread_self());  // for shutdown_server to join
        } else {
            // Its client left while the server runs (or the thread stopped
            // the server itself): nobody waits for it. Decided under the
            // lock under which shutdown_server sets `stopping`, so every
            // thread that a stop ends is joined.
            pthread_detach(pthread_self());
        }
    }
    threads.ended.notify_all();
}

}  // namespace core

using namespace core;

namespace {

// Every client whose transport can say that the server is going away is
// told, all at once, and the stop waits a short while at most, a quarter
// of a second, for their answers (a peer that does not answer is cut off
// all the same).
void tell_going_away()
{
    Client** clients = nullptr;
    const int count = client_acquire_all(&clients);
    std::vector<GameConnection*> told;
    for (int i = 0; i < count; i++) {
        GameConnection* connection = client_connection(clients[i]);
        if (connection != nullptr && connection->going_away()) {
            told.push_back(connection);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    for (GameConnection* connection : told) {
        // Its thread ends its client once the peer's close has come.
        while (connection->state() < ConnectionState::closing && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    client_release_all(clients, count);
}

}  // namespace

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

void shutdown_server()
{
    std::vector<Server*> discovery;
    std::vector<ServerPair*> game_ports;
    std::vector<void (*)()> hooks;
    {
        std::lock_guard<std::mutex> guard(threads.lock);
        stopping = true;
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
    std::vector<pthread_t> listeners;
    {
        std::lock_guard<std::mutex> guard(threads.lock);
        listeners.swap(threads.listener_threads);
    }
    join_all(listeners);
    // No client can be added any more.
    tell_going_away();
    // Emptying the registry shuts down the connections of clients still in
    // use, which wakes their threads.
    end_all_clients(Departure::stopping);
    // A handler may stop the server from its client's thread, which cannot
    // join itself: that thread ends once its handler returns.
    const bool from_client = client_thread_here;
    if (from_client) {
        stopped_from_here = true;
    }
    std::vector<pthread_t> clients;
    {
        std::unique_lock<std::mutex> guard(threads.lock);
        threads.ended.wait(guard, [from_client] { return threads.clients == (from_client ? 1 : 0); });
        clients.swap(threads.ended_clients);
    }
    join_all(clients);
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

}  // namespace kestrelvaunty

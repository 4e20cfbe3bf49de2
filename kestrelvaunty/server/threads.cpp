// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/core.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <pthread.h>

#include "kestrelvaunty/net/connection.hpp"
#include "kestrelvaunty/net/outbound.hpp"

namespace kestrelvaunty {

namespace core {

// Never destroyed: detached threads may still end while the process runs its
// exit-time destructors.
Threads& threads = *new Threads;
std::atomic<bool> stopping{false};

namespace {

int& running(Role role)
{
    return role == Role::listener ? threads.listeners : threads.clients;
}

}  // namespace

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

}  // namespace core

using namespace core;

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

}  // namespace kestrelvaunty

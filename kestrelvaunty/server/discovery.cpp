// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/core.hpp"

#include <cstring>
#include <mutex>

#include "kestrelvaunty/net/wire.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

using namespace core;

namespace {

// The search phrase with its NUL: comparing min(length, 34) bytes answers
// exactly the texts that are a prefix of the phrase, the phrase included.
constexpr const char* search_phrase = wire::discovery_phrase;
constexpr size_t search_compared = sizeof wire::discovery_phrase;  // 34
constexpr const char* search_reply = wire::discovery_reply;

bool is_search(const char* text)
{
    size_t n = std::strlen(text);
    if (n > search_compared) {
        n = search_compared;
    }
    return std::memcmp(text, search_phrase, n) == 0;
}

}  // namespace

int launch_udp_server(int port)
{
    if (port < 0 || port > highest_port) {
        KV_REPORT_MESSAGE("Port UDP invalide : de 0 (choisi par le système) à 65535");
        return 0;
    }
    Server* endpoint = server_create_udp();
    if (endpoint == nullptr) {
        KV_REPORT_SOCKET("Impossible de créer le serveur UDP");
        return 0;
    }
    // A failed bind has already released the endpoint.
    if (bind_endpoint(endpoint, port) == 0) {
        KV_REPORT_SOCKET("Impossible de bind le serveur UDP");
        return 0;
    }
    const int bound = server_local_port(endpoint);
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
    bound_udp = bound;
    return 1;
}

void* udp_thread(void* arg)
{
    auto* endpoint = static_cast<Server*>(arg);
    char buffer[read_size + 1];
    buffer[read_size] = '\0';
    for (;;) {
        const ssize_t received = endpoint->receive(endpoint, buffer, read_size);
        if (stopping.load()) {
            break;
        }
        if (received == -1) {
            KV_REPORT_SOCKET_LIMITED("Impossible de recevoir le demande de recherche");
            continue;
        }
        // The datagram's text ends at its first NUL; the zero-filled buffer
        // and its final NUL make strlen stop within the datagram.
        if (!is_search(buffer)) {
            continue;
        }
        if (endpoint->send(endpoint, search_reply) == 0) {
            KV_REPORT_SOCKET_LIMITED("Impossible de repondre à la recherche");
        }
    }
    thread_ended(Role::listener);
    return nullptr;
}

int bound_udp_port()
{
    return bound_udp.load();
}

}  // namespace kestrelvaunty

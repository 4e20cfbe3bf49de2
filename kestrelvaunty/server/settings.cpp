// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/core.hpp"

#include <algorithm>
#include <atomic>

#include <netinet/in.h>

#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

namespace core {

std::atomic<int> send_timeout_ms{5000};
std::atomic<int> pairing_timeout_ms{3000};
// 0 in the join limits: the default; 0 as the idle limit: none.
std::atomic<int> pending_per_address_limit{0};
std::atomic<int> pending_total_limit{0};
std::atomic<int> clients_per_address_limit{0};
std::atomic<int> clients_total_limit{0};
std::atomic<int> idle_timeout_ms{0};
// set_accepting_clients: false while the game takes nobody new.
std::atomic<bool> accepting_clients{true};

// Where launches bind (network byte order): every local IPv4 address unless
// set_bind_address chose one.
std::atomic<in_addr_t> bind_address{htonl(INADDR_ANY)};

}  // namespace core

using namespace core;

namespace detail {

JoinLimits current_join_limits()
{
    JoinLimits limits = resolve_join_limits(pending_per_address_limit.load(), pending_total_limit.load(),
                                            clients_per_address_limit.load(), clients_total_limit.load(),
                                            pairing_timeout_ms.load());
    if (!accepting_clients.load()) {
        // Every new client past the cap, refused and reported as such; the
        // clients already in are not counted against it.
        limits.clients_total = 0;
    }
    return limits;
}

int idle_limit_ms()
{
    return std::max(idle_timeout_ms.load(), 0);
}

}  // namespace detail

int set_bind_address(const char* ipv4)
{
    in_addr address{htonl(INADDR_ANY)};
    if (ipv4 != nullptr && server_parse_ipv4(ipv4, &address) == 0) {
        KV_REPORT_MESSAGE("Adresse IPv4 invalide (attendu par exemple 127.0.0.1)");
        return 0;
    }
    bind_address = address.s_addr;
    return 1;
}

uint32_t bind_ipv4()
{
    return bind_address.load();
}

void set_accepting_clients(int accepting)
{
    accepting_clients = accepting != 0;
}

void set_server_timeouts(int send_ms, int pairing_ms)
{
    if (send_ms > 0) {
        send_timeout_ms = send_ms;
        outbound_set_linger(send_ms);
    }
    if (pairing_ms > 0) {
        pairing_timeout_ms = pairing_ms;
    }
}

namespace {

// > 0 sets the limit, < 0 puts its default back, 0 leaves it as it is.
void set_limit(std::atomic<int>& limit, int value)
{
    if (value != 0) {
        limit = value > 0 ? value : 0;
    }
}

}  // namespace

void set_join_limits(int pending_per_address, int pending_total, int clients_per_address, int clients_total)
{
    set_limit(pending_per_address_limit, pending_per_address);
    set_limit(pending_total_limit, pending_total);
    set_limit(clients_per_address_limit, clients_per_address);
    set_limit(clients_total_limit, clients_total);
}

void set_idle_timeout(int idle_ms)
{
    set_limit(idle_timeout_ms, idle_ms);
}

}  // namespace kestrelvaunty

// The server core is written in several files; its reports name the
// module's one file, as they always have.
#define KV_REPORT_FILE_NAME "kestrelvaunty_server.cpp"

#include "kestrelvaunty/server/core.hpp"

#include <algorithm>
#include <mutex>

#include <netinet/in.h>

#include "kestrelvaunty/net/outbound.hpp"
#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

namespace core {

namespace {

std::mutex settings_lock;
Settings current;

// Changes the settings under their lock.
template <typename Change>
void change(Change&& apply)
{
    std::lock_guard<std::mutex> guard(settings_lock);
    apply(current);
}

}  // namespace

Settings settings()
{
    std::lock_guard<std::mutex> guard(settings_lock);
    return current;
}

}  // namespace core

using namespace core;

namespace detail {

JoinLimits current_join_limits()
{
    const Settings s = settings();
    JoinLimits limits = resolve_join_limits(s.pending_per_address, s.pending_total, s.clients_per_address,
                                            s.clients_total, s.pairing_timeout_ms);
    if (!s.accepting_clients) {
        // Every new client past the cap, refused and reported as such; the
        // clients already in are not counted against it.
        limits.clients_total = 0;
    }
    return limits;
}

int idle_limit_ms()
{
    return std::max(settings().idle_timeout_ms, 0);
}

}  // namespace detail

int set_bind_address(const char* ipv4)
{
    in_addr address{htonl(INADDR_ANY)};
    if (ipv4 != nullptr && server_parse_ipv4(ipv4, &address) == 0) {
        KV_REPORT_MESSAGE("Adresse IPv4 invalide (attendu par exemple 127.0.0.1)");
        return 0;
    }
    change([&](Settings& s) { s.bind_address = address.s_addr; });
    return 1;
}

uint32_t bind_ipv4()
{
    return settings().bind_address;
}

void set_accepting_clients(int accepting)
{
    change([&](Settings& s) { s.accepting_clients = accepting != 0; });
}

void set_departure_reports(int mode)
{
    if (mode == DEPARTURES_AS_FAILURES || mode == DEPARTURES_ONE_LINE || mode == DEPARTURES_SILENT) {
        change([&](Settings& s) { s.departure_reports = mode; });
    }
}

void set_server_timeouts(int send_ms, int pairing_ms)
{
    if (send_ms > 0) {
        change([&](Settings& s) { s.send_timeout_ms = send_ms; });
        outbound_set_linger(send_ms);
    }
    if (pairing_ms > 0) {
        change([&](Settings& s) { s.pairing_timeout_ms = pairing_ms; });
    }
}

namespace {

// > 0 sets the limit, < 0 puts its default back, 0 leaves it as it is.
void set_limit(int& limit, int value)
{
    if (value != 0) {
        limit = value > 0 ? value : 0;
    }
}

}  // namespace

void set_join_limits(int pending_per_address, int pending_total, int clients_per_address, int clients_total)
{
    change([&](Settings& s) {
        set_limit(s.pending_per_address, pending_per_address);
        set_limit(s.pending_total, pending_total);
        set_limit(s.clients_per_address, clients_per_address);
        set_limit(s.clients_total, clients_total);
    });
}

void set_idle_timeout(int idle_ms)
{
    change([&](Settings& s) { set_limit(s.idle_timeout_ms, idle_ms); });
}

}  // namespace kestrelvaunty

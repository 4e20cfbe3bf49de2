#include "kestrelvaunty/net/connection.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

namespace {

timeval as_timeval(int ms)
{
    // The remainder keeps tv_usec below one second: 2500 ms gives 2 s and 500000 us. A zero
    // timeval means no limit to the socket, not an immediate timeout.
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

// One option; a failure is reported and tells the caller through the result.
bool set_option(int fd, int level, int name, const void* value, socklen_t length)
{
    if (::setsockopt(fd, level, name, value, length) == 0) {
        return true;
    }
    KV_REPORT_PERROR("Impossible de modifier les options de la connexion ");
    return false;
}

}  // namespace

int server_tune_connection(int fd, const ConnectionOptions& options)
{
    const int on = 1;
    bool all = true;
    if (options.send_timeout_ms > 0) {
        const timeval send_limit = as_timeval(options.send_timeout_ms);
        all &= set_option(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    }
    all &= set_option(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    all &= set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, &options.keepalive_idle_s, sizeof options.keepalive_idle_s);
    all &=
        set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, &options.keepalive_interval_s, sizeof options.keepalive_interval_s);
    all &= set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, &options.keepalive_probes, sizeof options.keepalive_probes);
    if (options.no_delay) {
        all &= set_option(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return all ? 1 : 0;
}

int server_limit_reads(int fd, int timeout_ms)
{
    const timeval read_limit = as_timeval(timeout_ms);
    return set_option(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) ? 1 : 0;
}

int server_wake(int fd)
{
    // Linux marks an unconnected socket shut down and wakes its waiters,
    // yet answers ENOTCONN: the wake-up has happened.
    if (::shutdown(fd, SHUT_RDWR) == 0 || errno == ENOTCONN) {
        return 1;
    }
    KV_REPORT_PERROR_LIMITED("Impossible d'arrêter la socket ");
    return 0;
}

}  // namespace kestrelvaunty

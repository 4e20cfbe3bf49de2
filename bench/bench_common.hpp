#pragma once
// What the server benchmarks share: the descriptor limit they raise, their
// client connections (over the test kit's sockets) and the statistics of
// their repetitions.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "support/net.hpp"
#include "support/requests.hpp"

namespace kvbench {

// The descriptor of a connection as a raw int, or -1. Reads give up after
// `read_limit` (0: never).
inline int client_descriptor(kvtest::Fd fd, std::chrono::milliseconds read_limit)
{
    if (fd && read_limit.count() > 0) {
        kvtest::set_receive_timeout(fd.get(), read_limit);
    }
    return fd.release();
}

// A blocking TCP connection to 127.0.0.1:port, or -1; a receive buffer
// above 0 is set before the connection.
inline int connect_client(int port, std::chrono::milliseconds read_limit, int receive_buffer = 0)
{
    return client_descriptor(kvtest::connect_tcp(port, receive_buffer), read_limit);
}

// The same from the address `source` of 127.0.0.0/8.
inline int connect_client_from(const std::string& source, int port, std::chrono::milliseconds read_limit)
{
    return client_descriptor(kvtest::connect_from(source, port), read_limit);
}

// A client of the request-path benchmarks: no Nagle delay, reads bounded to
// 5 s.
inline int connect_loopback(int port)
{
    const int fd = connect_client(port, std::chrono::seconds(5));
    if (fd >= 0) {
        kvtest::set_no_delay(fd);
    }
    return fd;
}

// Thousands of clients hold thousands of descriptors on each side: the soft
// limit goes up to the hard one, within this process.
inline void raise_nofile()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline rlim_t nofile_limit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Resident set of a process in KiB, from /proc; -1 when unreadable.
inline long rss_kib(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

inline double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median of the ratios a[i] / b[i] of measurements taken one right after the
// other: on a busy machine whose speed drifts between repetitions, pairs
// measured back to back compare better than medians taken apart.
inline double paired_ratio(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        if (b[i] > 0) {
            ratios.push_back(a[i] / b[i]);
        }
    }
    return median(ratios);
}

}  // namespace kvbench

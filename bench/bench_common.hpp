#pragma once
// What the server benchmarks share: the descriptor limit they raise, and the
// statistics of their repetitions.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <sys/resource.h>

namespace kvbench {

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

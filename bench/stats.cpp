// SPDX-License-Identifier: ISC
#include "stats.h"

#include <algorithm>
#include <stddef.h>

Stats stats_of(std::vector<double> v) {
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    // This is roughly rank ceil(0.99·n). For n = 100 it gives 99.999999, truncated to 99, so v[98]
    // (the 99th smallest); for n = 1 it gives 1, so v[0].
    size_t i99 = (size_t)((double)n * 0.99 + 0.999999);
    s.p99 = v[std::min(n - 1, i99 == 0 ? 0 : i99 - 1)];
    s.min = v.front();
    s.max = v.back();
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / (double)n;
    return s;
}

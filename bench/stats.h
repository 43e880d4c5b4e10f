// SPDX-License-Identifier: ISC
// Order statistics of a series of samples.
#pragma once

#include <vector>

struct Stats {
    double median = 0, p99 = 0, max = 0, min = 0, mean = 0;
};

Stats stats_of(std::vector<double> v);

// SPDX-License-Identifier: ISC
// The bus stand-in's clock for its time-outs: monotonic milliseconds, which
// a change of the wall clock does not move.
#pragma once

#include <time.h>

static inline long long platform_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

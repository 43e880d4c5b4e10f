// SPDX-License-Identifier: ISC
#include "spool/spool.h"

#include <sys/time.h>

int64_t now_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // For example 5 s and 250999 µs give 5250 ms: microseconds truncate.
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

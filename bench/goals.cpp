// SPDX-License-Identifier: ISC
#include "goals.h"

// The toggle may come the reply's own transit time (microseconds) early:
// the timer is added right before the reply is sent, hence -1 ms.
const Goal goals[] = {
    {"bus.median_ratio", GOAL_AT_MOST, 4, "≤ 4×"},
    {"bus.p99_ratio", GOAL_AT_MOST, 4, "≤ 4×"},
    {"bus.rate", GOAL_AT_LEAST, 20000, "≥ 20,000"},
    {"busfree.median_ratio", GOAL_AT_MOST, 4, "≤ 4×"},
    {"busfree.p99_ratio", GOAL_AT_MOST, 4, "≤ 4×"},
    {"busfree.rate", GOAL_AT_LEAST, 20000, "≥ 20,000"},
    {"size.mips", GOAL_AT_MOST, 40 * 1024, "≤ 40 KiB"},
    {"size.mips_gpiod2", GOAL_AT_MOST, 40 * 1024, "≤ 40 KiB"},
    {"needed.x86_64.cxx", GOAL_AT_MOST, 0, "no C++ runtime"},
    {"needed.x86_64_gpiod2.cxx", GOAL_AT_MOST, 0, "no C++ runtime"},
    {"needed.mips.cxx", GOAL_AT_MOST, 0, "no C++ runtime"},
    {"needed.mips_gpiod2.cxx", GOAL_AT_MOST, 0, "no C++ runtime"},
    {"idle.rss_ratio", GOAL_AT_MOST, 1.3, "≤ 1.3"},
    {"idle.pss_ratio", GOAL_AT_MOST, 1.3, "≤ 1.3"},
    {"musl.idle.rss_ratio", GOAL_AT_MOST, 1.3, "≤ 1.3"},
    {"cpu.pct", GOAL_AT_MOST, 0.02, "≤ 0.02 %"},
    {"cpu.wakeups_per_s", GOAL_AT_MOST, 1.1, "≤ 1.1 wakeups/s"},
    {"toggle.median_ms", GOAL_AT_LEAST, -1, "within +150 ms"},
    {"toggle.median_ms", GOAL_AT_MOST, 150, "within +150 ms"},
    {"toggle.max_ms", GOAL_AT_MOST, 150, "within +150 ms"},
    {"toggle.min_ms", GOAL_AT_LEAST, -1, "within +150 ms"},
    {"fresh.median_ms", GOAL_AT_MOST, 1100, "≤ 1.1 s"},
    {"fresh.max_ms", GOAL_AT_MOST, 1100, "≤ 1.1 s"},
};

// Counted from the array's size, so it follows any row added or removed; it counts rows, not
// measures: toggle.median_ms has two rows, a lower and an upper bound, so 23 rows cover 22 keys.
const int goal_count = (int)(sizeof(goals) / sizeof(goals[0]));

// SPDX-License-Identifier: ISC
// The benchmark's goals: one row per bound on a measured value.
#pragma once

enum GoalCmp { GOAL_AT_MOST, GOAL_AT_LEAST };

struct Goal {
    const char *measure; // result key, or a ratio the report derives
    GoalCmp cmp;
    double bound;
    const char *text; // as the table's goal column shows it
};

extern const Goal goals[];
extern const int goal_count;

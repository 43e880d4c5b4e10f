// SPDX-License-Identifier: ISC
// Timer service hooks for tests only: the daemon never looks timers up by
// descriptor nor counts them.
#pragma once

#include "timer/timer.h"

// The registered timer with this descriptor, or none.
Timer *timer_find_by_fd(int fd);

// Number of registered timers.
int timer_count(void);

// SPDX-License-Identifier: ISC
// Spool writer hooks for tests only: the daemon always pauses 2 s and names
// files from the wall clock and rand.
#pragma once

#include <stdint.h>

// The pause after each recipient, in seconds (2).
extern unsigned spool_pause_s;
// The clock (now_ms) and random source (rand) used in file names.
extern int64_t (*spool_clock)(void);
extern int (*spool_rand)(void);

// SPDX-License-Identifier: ISC
// What the benchmark reads from /proc: its own reads, the machine's CPU
// time, a process's memory and CPU time.
#pragma once

#include <sys/types.h>

// Bytes this process has read so far (rchar), and the size of this read.
void self_io(long long *rchar, long long *own_read);

// Busy and total time of all CPUs so far, in clock ticks.
void machine_cpu(long long *busy, long long *total);

// Rss and Pss of a process, in kB; false when unreadable.
bool mem_kb(pid_t pid, long *rss, long *pss);

// CPU time of all threads of a process in seconds (-1 when unreadable);
// precise: from the scheduler's runtime rather than clock ticks.
double cpu_s(pid_t pid, long long *switches, bool *precise);

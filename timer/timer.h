// SPDX-License-Identifier: ISC
// Timer service: one-shot and periodic timers on timer descriptors, served
// by one poll thread that calls each timer's expiry function.
#pragma once

#include <stdint.h>

struct Timer;

// Called on the timer thread, once per observed expiry; may remove its own timer.
typedef void (*TimerCallback)(Timer *timer, void *cb_data);

struct Timer {
    int32_t timer_fd;        // the timer descriptor
    TimerCallback on_expire; // may be none: expiries are then just consumed
    void *cb_data;           // handed to on_expire unchanged
    uint32_t interval_ms;    // delay and interval as given to timer_add
    int32_t periodic;        // exactly 1 means periodic
    Timer *next_timer;       // next (older) timer of the list
};

constexpr int TIMER_POLL_CAPACITY = 1000;  // entries of the poll array
constexpr int TIMER_POLL_TIMEOUT_MS = 100; // only when the thread cannot be woken
// Descriptors left free below the process's limit for everything else:
// standard streams, the bus and its event loop, the timer thread's wake
// descriptor, the GPIO chips and their lines, and a reply file being
// written.
constexpr int TIMER_FD_HEADROOM = 32;

// Most timers registered at once: the descriptor limit (RLIMIT_NOFILE)
// less TIMER_FD_HEADROOM, and never more than TIMER_POLL_CAPACITY.
int timer_capacity(void);

// Starts the timer thread: 1 on success (or when it already runs), 0 when
// the thread could not be created.
int timer_service_start(void);

// Registers a timer that first expires after interval_ms (0: never) and,
// when periodic is 1, every interval_ms after that. Returns none when out
// of memory or descriptors, or when timer_capacity() timers are
// registered already (errno ENOSPC).
Timer *timer_add(uint32_t interval_ms, TimerCallback on_expire, int periodic, void *cb_data);

// Closes and frees the timer (none: nothing), unlinking it if registered.
// Called from another thread while the timer's function runs, it waits for
// the function to return.
void timer_remove(Timer *timer);

// Ends the timer thread (waiting for a running expiry function), then
// removes every timer. Safe without a prior start and when repeated; does
// nothing when called from an expiry function.
void timer_service_stop(void);

// What timer_service_stop_report calls for each timer it removes, once the
// thread has ended: the timer and the milliseconds left until it would have
// expired (0 when it is due already, or never will be). It must not call
// the timer service.
typedef void (*TimerDropReport)(Timer *timer, uint32_t ms_left);

// timer_service_stop, telling report (if not none) of every timer dropped.
void timer_service_stop_report(TimerDropReport report);

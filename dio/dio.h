// SPDX-License-Identifier: ISC
// Digital I/O: the output line DO and the input line DI, their sampler and
// the output toggle. Only dio/ talks to libgpiod; the rest of the daemon
// goes through these calls.
#pragma once

#include <atomic>
#include <stdint.h>

struct Timer;

#define DIO_DO_CHIP "/dev/gpiochip0"
#define DIO_DO_OFFSET 2
#define DIO_DI_CHIP "/dev/gpiochip1"
#define DIO_DI_OFFSET 5
#define DIO_CONSUMER "sms_gpio"

// Last values read by the sampler; 0 until the first successful read.
extern std::atomic<uint16_t> cached_di;
extern std::atomic<uint16_t> cached_do;

// The sampler loops while this is set; shutdown clears it.
extern std::atomic<bool> running;

void dio_lines_open(void);
void *dio_sampler_main(void *arg);
void dio_lines_close(void);

// Sets DO and reads it back, with no other use of the line in between.
// False when DO was never requested; otherwise *readback is the value read,
// -1 when the read failed.
bool dio_do_set(int value, int *readback);

// Expiry function of the toggle timer: inverts DO, then removes the timer.
void do_toggle_cb(Timer *timer, void *cb_data);

// For a toggle timer that a shutdown drops (a TimerDropReport): logs the
// value the toggle would have written to DO, and when.
void do_toggle_dropped(Timer *timer, uint32_t ms_left);

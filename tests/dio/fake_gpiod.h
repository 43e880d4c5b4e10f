// SPDX-License-Identifier: ISC
// Link-time stand-ins for the libgpiod calls the daemon makes, one per API
// (fake_gpiod_v1.cpp, fake_gpiod_v2.cpp) over the same record, so tests can
// make each step fail on purpose and see what the daemon did, whichever
// back end it is built with.
#pragma once

#include <atomic>
#include <string>

struct FakeLine {
    bool chip_present = true;      // opening the chip succeeds
    bool line_present = true;      // the line's offset is found on the chip
    int request_errno = 0;         // non-zero: the request fails with it
    std::atomic<int> get_errno{0}; // non-zero: reads fail with it (the sampler reads it)
    int set_errno = 0;             // non-zero: sets fail with it
    bool set_ignored = false;      // a set "succeeds" but the value stays
    std::atomic<int> value{0};     // logical value of the line
    int call_us = 0;               // every call on the line lasts this long
    // What the daemon did:
    bool requested = false;
    bool output = false;
    bool active_low = false;
    int initial = -1;    // an output's initial logical value
    int other_flags = 0; // anything else asked of the line
    std::string consumer;
    unsigned offset = ~0u;
    int releases = 0;
    int closes = 0;
    // Calls on this line that began while another one was still running.
    std::atomic<int> overlaps{0};
    std::atomic<int> busy{0};
};

// Index 0 is /dev/gpiochip0 (DO), 1 is /dev/gpiochip1 (DI).
extern FakeLine fake_lines[2];

void fake_gpiod_reset();

// The stand-ins' chip: 0 is /dev/gpiochip0, 1 is /dev/gpiochip1.
struct gpiod_chip {
    int index;
};

// Marks one call on a line for its lifetime, counting overlaps.
struct FakeCall {
    explicit FakeCall(FakeLine &line);
    ~FakeCall();
    FakeLine &f;
};

// Sets errno and returns -1.
int fake_fail(int err);

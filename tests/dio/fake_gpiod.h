// A link-time stand-in for the libgpiod calls the daemon makes, so tests
// can make each of them fail on purpose and see what the daemon did.
#pragma once

#include <atomic>
#include <string>

struct FakeLine {
    bool chip_present = true;      // gpiod_chip_open succeeds
    bool line_present = true;      // gpiod_chip_get_line succeeds
    int request_errno = 0;         // non-zero: the request fails with it
    std::atomic<int> get_errno{0}; // non-zero: reads fail with it (the sampler reads it)
    int set_errno = 0;             // non-zero: sets fail with it
    bool set_ignored = false;      // a set "succeeds" but the value stays
    std::atomic<int> value{0};     // logical value of the line
    // What the daemon did:
    bool requested = false;
    int request_flags = -1;
    int request_default = -1;
    std::string consumer;
    unsigned offset = ~0u;
    int releases = 0;
    int closes = 0;
};

// Index 0 is /dev/gpiochip0 (DO), 1 is /dev/gpiochip1 (DI).
extern FakeLine fake_lines[2];

void fake_gpiod_reset();

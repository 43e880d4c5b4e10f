// SPDX-License-Identifier: ISC
// The stand-ins' shared state, and the chip calls, which both APIs have
// alike. Compiled with each stand-in, against its API's header.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gpiod.h>
#include <new>
#include <thread>

#include "fake_gpiod.h"

FakeLine fake_lines[2];

void fake_gpiod_reset() {
    for (FakeLine &f : fake_lines) {
        f.~FakeLine();
        new (&f) FakeLine();
    }
}

static gpiod_chip chips[2] = {{0}, {1}};

struct gpiod_chip *gpiod_chip_open(const char *path) {
    int i = strcmp(path, "/dev/gpiochip0") == 0 ? 0 : strcmp(path, "/dev/gpiochip1") == 0 ? 1 : -1;
    if (i < 0 || !fake_lines[i].chip_present) {
        errno = ENOENT;
        return nullptr;
    }
    return &chips[i];
}

void gpiod_chip_close(struct gpiod_chip *chip) {
    fake_lines[chip->index].closes++;
}

FakeCall::FakeCall(FakeLine &line) : f(line) {
    if (f.busy.fetch_add(1) > 0)
        f.overlaps++;
    if (f.call_us)
        std::this_thread::sleep_for(std::chrono::microseconds(f.call_us));
}

FakeCall::~FakeCall() {
    f.busy.fetch_sub(1);
}

int fake_fail(int err) {
    errno = err;
    return -1;
}

// SPDX-License-Identifier: ISC
// Inside dio/: what the common line code shares with the toggle, and what
// each libgpiod back end (gpiod_v1.cpp, gpiod_v2.cpp) provides to it.
#pragma once

#include <pthread.h>

enum DioLine { DIO_DO = 0, DIO_DI = 1 };

struct DioLineDesc {
    const char *chip;
    unsigned offset;
    bool output;
    // The set-up steps' reports, written with perror.
    const char *open_error, *get_error, *request_error;
};

extern const DioLineDesc dio_lines[2];

// Held around every libgpiod call on a line: the library's line objects
// are not safe to use from two threads at once, and the bus, timer and
// sampler threads all use DO.
extern pthread_mutex_t dio_lock;

// The line was requested and is not yet released.
bool dio_line_ready(DioLine line);

// The back end. Each call is made with dio_lock held; the failing ones
// leave errno set. The set-up steps come in order and stop at the first
// failure; a chip that was opened stays open until dio_gpiod_close.
bool dio_gpiod_open_chip(DioLine line);
bool dio_gpiod_find_line(DioLine line);
bool dio_gpiod_request(DioLine line);
// The logical value (active-low: 1 is a low pin), or -1.
int dio_gpiod_get(DioLine line);
// 0, or -1.
int dio_gpiod_set(DioLine line, int value);
// Release the requested line, then close the chip; each only if there.
void dio_gpiod_release(DioLine line);
void dio_gpiod_close(DioLine line);

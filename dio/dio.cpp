// SPDX-License-Identifier: ISC
// Line set-up, sampling and release, common to both libgpiod back ends.
// Both lines are requested active-low, so every value here is logical: 1 is
// a low pin.
#include "dio/dio.h"

#include <stdio.h>
#include <unistd.h>

#include "dio/line.h"

std::atomic<uint16_t> cached_di{0};
std::atomic<uint16_t> cached_do{0};
std::atomic<bool> running{true};

pthread_mutex_t dio_lock = PTHREAD_MUTEX_INITIALIZER;

const DioLineDesc dio_lines[2] = {
    {DIO_DO_CHIP, DIO_DO_OFFSET, true, "Failed to open gpiochip0",
     "Failed to get output line on chip0", "Failed to request output line on chip0"},
    {DIO_DI_CHIP, DIO_DI_OFFSET, false, "Failed to open gpiochip1",
     "Failed to get input line on chip1", "Failed to request input line on chip1"},
};

// Published only once the request succeeded, so another thread sees either
// no line or a requested one.
static std::atomic<bool> ready[2];

bool dio_line_ready(DioLine line) {
    return ready[line].load(std::memory_order_acquire);
}

// DO side first; a failure there never keeps DI from being set up.
void dio_lines_open(void) {
    for (DioLine line : {DIO_DO, DIO_DI}) {
        const DioLineDesc &desc = dio_lines[line];
        pthread_mutex_lock(&dio_lock);
        const char *error = !dio_gpiod_open_chip(line)   ? desc.open_error
                            : !dio_gpiod_find_line(line) ? desc.get_error
                            : !dio_gpiod_request(line)   ? desc.request_error
                                                         : nullptr;
        if (error)
            perror(error);
        else
            ready[line].store(true, std::memory_order_release);
        pthread_mutex_unlock(&dio_lock);
    }
}

bool dio_do_set(int value, int *readback) {
    if (!dio_line_ready(DIO_DO))
        return false;
    pthread_mutex_lock(&dio_lock);
    // The read-back decides what the sender is told, not the set's result.
    dio_gpiod_set(DIO_DO, value);
    *readback = dio_gpiod_get(DIO_DO);
    pthread_mutex_unlock(&dio_lock);
    return true;
}

static void dio_sample(DioLine line, std::atomic<uint16_t> &cache) {
    if (!dio_line_ready(line))
        return;
    pthread_mutex_lock(&dio_lock);
    int v = dio_gpiod_get(line);
    pthread_mutex_unlock(&dio_lock);
    if (v >= 0)
        cache.store((uint16_t)v);
}

void *dio_sampler_main(void *) {
    dio_lines_open();
    while (running.load()) {
        dio_sample(DIO_DI, cached_di);
        dio_sample(DIO_DO, cached_do);
        usleep(1000000);
    }
    return nullptr;
}

// Lines first, then chips. A toggle that comes too late finds no line
// rather than a released one.
void dio_lines_close(void) {
    pthread_mutex_lock(&dio_lock);
    for (DioLine line : {DIO_DO, DIO_DI}) {
        ready[line].store(false, std::memory_order_release);
        dio_gpiod_release(line);
    }
    for (DioLine line : {DIO_DO, DIO_DI})
        dio_gpiod_close(line);
    pthread_mutex_unlock(&dio_lock);
}

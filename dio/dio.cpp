// Line set-up, sampling and release. Both lines are requested active-low,
// so every value here is logical: 1 is a low pin.
#include "dio/dio.h"

#include <gpiod.h>
#include <stdio.h>
#include <unistd.h>

std::atomic<uint16_t> cached_di{0};
std::atomic<uint16_t> cached_do{0};
std::atomic<gpiod_line *> do_line{nullptr};
std::atomic<gpiod_line *> di_line{nullptr};
std::atomic<bool> running{true};

// Written by the sampler during set-up, read at shutdown after it joined.
static gpiod_chip *do_chip;
static gpiod_chip *di_chip;

void dio_lines_open(void) {
    do_chip = gpiod_chip_open(DIO_DO_CHIP);
    if (!do_chip) {
        perror("Failed to open gpiochip0");
    } else {
        gpiod_line *line = gpiod_chip_get_line(do_chip, DIO_DO_OFFSET);
        if (!line)
            perror("Failed to get output line on chip0");
        else if (gpiod_line_request_output_flags(line, DIO_CONSUMER,
                                                 GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0) < 0)
            perror("Failed to request output line on chip0");
        else
            do_line.store(line, std::memory_order_release);
    }

    di_chip = gpiod_chip_open(DIO_DI_CHIP);
    if (!di_chip) {
        perror("Failed to open gpiochip1");
        return;
    }
    gpiod_line *line = gpiod_chip_get_line(di_chip, DIO_DI_OFFSET);
    if (!line) {
        perror("Failed to get input line on chip1");
        return;
    }
    if (gpiod_line_request_input_flags(line, DIO_CONSUMER, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) <
        0) {
        perror("Failed to request input line on chip1");
        return;
    }
    di_line.store(line, std::memory_order_release);
}

static void dio_sample(const std::atomic<gpiod_line *> &line, std::atomic<uint16_t> &cache) {
    gpiod_line *l = line.load(std::memory_order_acquire);
    if (!l)
        return;
    int v = gpiod_line_get_value(l);
    if (v >= 0)
        cache.store((uint16_t)v);
}

void *dio_sampler_main(void *) {
    dio_lines_open();
    while (running.load()) {
        dio_sample(di_line, cached_di);
        dio_sample(do_line, cached_do);
        usleep(1000000);
    }
    return nullptr;
}

void dio_lines_close(void) {
    if (gpiod_line *l = do_line.load(std::memory_order_acquire))
        gpiod_line_release(l);
    if (gpiod_line *l = di_line.load(std::memory_order_acquire))
        gpiod_line_release(l);
    if (do_chip)
        gpiod_chip_close(do_chip);
    if (di_chip)
        gpiod_chip_close(di_chip);
}

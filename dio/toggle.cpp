// SPDX-License-Identifier: ISC
// The output toggle that a "do" command with a timeout schedules. It
// inverts whatever DO holds when it fires, and always removes its timer.
#include <errno.h>
#include <stdio.h>

#include "dio/dio.h"
#include "dio/line.h"
#include "timer/timer.h"

void do_toggle_cb(Timer *timer, void *) {
    puts("Toggling DO......");
    if (!dio_line_ready(DIO_DO)) {
        puts("Error: Output line not initialized");
        timer_remove(timer);
        return;
    }
    // Read, invert and read again as one step on the line; the log follows.
    pthread_mutex_lock(&dio_lock);
    int value = dio_gpiod_get(DIO_DO);
    int err = errno, set = -1, toggled = -1;
    if (value >= 0) {
        set = dio_gpiod_set(DIO_DO, value == 0 ? 1 : 0);
        err = errno;
        if (set >= 0)
            toggled = dio_gpiod_get(DIO_DO);
    }
    pthread_mutex_unlock(&dio_lock);

    errno = err;
    if (value < 0) {
        perror("Failed to read current DO value");
    } else {
        printf("Current value: %d\n", value);
        if (set < 0) {
            errno = err;
            perror("Failed to set DO value");
        } else {
            printf("Toggled value: %d\n", toggled);
        }
    }
    timer_remove(timer);
}

void do_toggle_dropped(Timer *timer, uint32_t ms_left) {
    if (timer->on_expire != do_toggle_cb)
        return;
    int value = -1;
    if (dio_line_ready(DIO_DO)) {
        pthread_mutex_lock(&dio_lock);
        value = dio_gpiod_get(DIO_DO);
        pthread_mutex_unlock(&dio_lock);
    }
    if (value < 0)
        printf("Toggle dropped at shutdown: due in %u.%03u s, DO not readable\n", ms_left / 1000,
               ms_left % 1000);
    else
        printf("Toggle dropped at shutdown: DO would have been set to %d in %u.%03u s\n",
               value == 0 ? 1 : 0, ms_left / 1000, ms_left % 1000);
}

// The output toggle that a "do" command with a timeout schedules. It
// inverts whatever DO holds when it fires, and always removes its timer.
#include <gpiod.h>
#include <stdio.h>

#include "dio/dio.h"
#include "timer/timer.h"

void do_toggle_cb(Timer *timer, void *) {
    puts("Toggling DO......");
    gpiod_line *line = do_line.load(std::memory_order_acquire);
    if (!line) {
        puts("Error: Output line not initialized");
    } else {
        int value = gpiod_line_get_value(line);
        if (value < 0) {
            perror("Failed to read current DO value");
        } else {
            printf("Current value: %d\n", value);
            if (gpiod_line_set_value(line, value == 0 ? 1 : 0) < 0)
                perror("Failed to set DO value");
            else
                printf("Toggled value: %d\n", gpiod_line_get_value(line));
        }
    }
    timer_remove(timer);
}

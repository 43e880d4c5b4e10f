// SPDX-License-Identifier: ISC
// The back end for libgpiod 1.x (the kernel's v1 character-device calls).
#include <gpiod.h>

#include "dio/dio.h"
#include "dio/line.h"

// Per-line state, indexed by DioLine: the opened chip, the line object found on it, and that same
// object once its request succeeded. requested stays null until then, so release skips a line that
// was only found.
static gpiod_chip *chips[2];
static gpiod_line *found[2];
static gpiod_line *requested[2];

bool dio_gpiod_open_chip(DioLine line) {
    chips[line] = gpiod_chip_open(dio_lines[line].chip);
    return chips[line] != nullptr;
}

bool dio_gpiod_find_line(DioLine line) {
    found[line] = gpiod_chip_get_line(chips[line], dio_lines[line].offset);
    return found[line] != nullptr;
}

bool dio_gpiod_request(DioLine line) {
    // The last argument is the output's starting value: logical 0, which under the active-low flag
    // is a high pin.
    int rc = dio_lines[line].output
                 ? gpiod_line_request_output_flags(found[line], DIO_CONSUMER,
                                                   GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0)
                 : gpiod_line_request_input_flags(found[line], DIO_CONSUMER,
                                                  GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
    if (rc < 0)
        return false;
    requested[line] = found[line];
    return true;
}

int dio_gpiod_get(DioLine line) {
    return gpiod_line_get_value(requested[line]);
}

int dio_gpiod_set(DioLine line, int value) {
    return gpiod_line_set_value(requested[line], value);
}

void dio_gpiod_release(DioLine line) {
    if (requested[line])
        gpiod_line_release(requested[line]);
    requested[line] = nullptr;
}

// Closing the chip frees its line objects too.
void dio_gpiod_close(DioLine line) {
    if (chips[line])
        gpiod_chip_close(chips[line]);
    chips[line] = nullptr;
    // found is cleared with the chip, whose close took its line object, so no stale pointer
    // outlives it.
    found[line] = nullptr;
}

// SPDX-License-Identifier: ISC
// The back end for libgpiod 2.x (the kernel's v2 character-device calls,
// which kernels built without the v1 ones still have). One request per
// line; reads and writes go through the request.
#include <errno.h>
#include <gpiod.h>

#include "dio/dio.h"
#include "dio/line.h"

static gpiod_chip *chips[2];
static gpiod_line_request *requests[2];

bool dio_gpiod_open_chip(DioLine line) {
    chips[line] = gpiod_chip_open(dio_lines[line].chip);
    return chips[line] != nullptr;
}

// 2.x has no line object to get; asking for the line's details is the same
// check (the offset exists on the chip) with the same error.
bool dio_gpiod_find_line(DioLine line) {
    gpiod_line_info *info = gpiod_chip_get_line_info(chips[line], dio_lines[line].offset);
    if (!info)
        return false;
    gpiod_line_info_free(info);
    return true;
}

bool dio_gpiod_request(DioLine line) {
    const DioLineDesc &desc = dio_lines[line];
    gpiod_line_settings *settings = gpiod_line_settings_new();
    gpiod_line_config *line_config = gpiod_line_config_new();
    gpiod_request_config *request_config = gpiod_request_config_new();
    bool ok = settings && line_config && request_config;
    if (ok) {
        // Active-low, and an output starts inactive: logical 0, a high pin.
        gpiod_line_settings_set_active_low(settings, true);
        ok = gpiod_line_settings_set_direction(settings, desc.output
                                                             ? GPIOD_LINE_DIRECTION_OUTPUT
                                                             : GPIOD_LINE_DIRECTION_INPUT) == 0 &&
             (!desc.output ||
              gpiod_line_settings_set_output_value(settings, GPIOD_LINE_VALUE_INACTIVE) == 0) &&
             gpiod_line_config_add_line_settings(line_config, &desc.offset, 1, settings) == 0;
    }
    if (ok) {
        gpiod_request_config_set_consumer(request_config, DIO_CONSUMER);
        requests[line] = gpiod_chip_request_lines(chips[line], request_config, line_config);
        ok = requests[line] != nullptr;
    }
    int err = errno;
    if (request_config)
        gpiod_request_config_free(request_config);
    if (line_config)
        gpiod_line_config_free(line_config);
    if (settings)
        gpiod_line_settings_free(settings);
    errno = err;
    return ok;
}

int dio_gpiod_get(DioLine line) {
    gpiod_line_value v = gpiod_line_request_get_value(requests[line], dio_lines[line].offset);
    return v == GPIOD_LINE_VALUE_ERROR ? -1 : v == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0;
}

int dio_gpiod_set(DioLine line, int value) {
    return gpiod_line_request_set_value(requests[line], dio_lines[line].offset,
                                        value ? GPIOD_LINE_VALUE_ACTIVE
                                              : GPIOD_LINE_VALUE_INACTIVE);
}

void dio_gpiod_release(DioLine line) {
    if (requests[line])
        gpiod_line_request_release(requests[line]);
    requests[line] = nullptr;
}

void dio_gpiod_close(DioLine line) {
    if (chips[line])
        gpiod_chip_close(chips[line]);
    chips[line] = nullptr;
}

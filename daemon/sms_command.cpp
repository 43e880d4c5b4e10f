// SPDX-License-Identifier: ISC
// One SMS command, from its text to the reply SMS and the toggle timer.
// Needs nothing of the bus.
#include "daemon/sms_command.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "command/command.h"
#include "dio/dio.h"
#include "spool/spool.h"
#include "timer/timer.h"

static void handle_set(const DioCommand &cmd, const char *number) {
    char reply[256];
    printf("SET_DIO: pin='%s', value=%d", cmd.pin, cmd.value);
    int readback;
    if (dio_do_set(cmd.value, &readback)) {
        // The read-back decides what the sender is told.
        snprintf(reply, sizeof(reply),
                 readback == cmd.value ? "DO Value %d Set Successfully" : "DO Value %d Set Failed",
                 readback);
    } else {
        puts(" [ERROR] GPIO Output not initialized");
        snprintf(reply, sizeof(reply), "Error: GPIO Hardware Not Active");
    }
    send_sms_reply(number, reply);

    if (!cmd.has_timeout) {
        puts(" (no timeout)");
    } else {
        printf(",toggle timeout=%d\n", cmd.timeout);
        // A zero timeout means no toggle: its timer would never fire and never
        // go away. The parser bounds the timeout so the product fits 32 bits.
        // Added only now, right before the bus reply: the timeout runs from
        // the moment the caller has its answer.
        if (cmd.timeout > 0 && !timer_add((uint32_t)cmd.timeout * 1000u, do_toggle_cb, 0, nullptr))
            printf("[ERROR] Toggle not scheduled: %s\n",
                   errno == ENOSPC ? "too many toggles pending" : strerror(errno));
    }
}

void handle_sms_command(const char *text, const char *number) {
    spool_log_field("MSG='", text, "'");
    spool_log_field("Phone Number='", number, "'");
    DioCommand cmd = parse_dio_command(text);
    char reply[256];
    if (!cmd.valid) {
        puts("Command is INVALID");
        snprintf(reply, sizeof(reply), "[ERROR] INVALID COMMAND: %s", cmd.message);
        send_sms_reply(number, reply);
    } else if (cmd.type == SET_DIO) {
        handle_set(cmd, number);
    } else {
        puts("GET_STATUS");
        snprintf(reply, sizeof(reply), "DIO STATUS DO: %d, DI: %d", cached_do.load(),
                 cached_di.load());
        send_sms_reply(number, reply);
    }
}

// SPDX-License-Identifier: ISC
// What every record from parse_dio_command keeps, whatever the text: shared
// by the parser's tests and its fuzz target.
#pragma once

#include <string.h>

#include "command/command.h"

// The first invariant that cmd breaks, or none.
inline const char *dio_command_fault(const DioCommand &cmd) {
    if (cmd.type != SET_DIO && cmd.type != GET_STATUS && cmd.type != INVALID)
        return "type range";
    if (cmd.valid != (cmd.type != INVALID))
        return "valid exactly when the type is not INVALID";
    if (!memchr(cmd.pin, '\0', sizeof cmd.pin))
        return "pin terminated";
    if (!memchr(cmd.message, '\0', sizeof cmd.message))
        return "message terminated";
    if ((cmd.message[0] != '\0') != !cmd.valid)
        return "message non-empty exactly when invalid";
    if (cmd.has_timeout && cmd.type != SET_DIO)
        return "has_timeout implies SET_DIO";
    if (cmd.has_timeout && (cmd.timeout < 0 || cmd.timeout > 4294967))
        return "timeout within 0..4294967";
    if (cmd.type == SET_DIO) {
        if (strcmp(cmd.pin, "DO") != 0)
            return "SET_DIO names DO";
        if (cmd.value != 0 && cmd.value != 1)
            return "SET_DIO value is 0 or 1";
        if (!cmd.has_timeout && cmd.timeout != -1)
            return "no timeout is -1";
    }
    return nullptr;
}

// SPDX-License-Identifier: ISC
// SMS command language: turns the text of one SMS into a DioCommand.
#pragma once

#include <stdint.h>

enum DioCommandType : int32_t { SET_DIO = 0, GET_STATUS = 1, INVALID = 2 };

struct DioCommand {
    DioCommandType type; // INVALID unless the text was accepted
    char pin[16];        // "DO" once the verb was accepted
    int32_t value;       // requested output value (0 or 1 when valid)
    int32_t timeout;     // seconds before the output is inverted; -1 for none
    bool valid;          // true exactly when type is SET_DIO or GET_STATUS
    bool has_timeout;    // a third word was given and accepted
    char message[128];   // error text for the sender when not valid
};

// The longest accepted timeout: the toggle's delay is timeout * 1000 in
// 32-bit unsigned milliseconds.
constexpr int32_t DIO_TIMEOUT_MAX = 4294967;

// Parses one zero-terminated SMS text (not null). Logs a rejection on
// standard output; keeps no state between calls.
DioCommand parse_dio_command(const char *text);

// SPDX-License-Identifier: ISC
// SMS command language: "do VALUE [TIMEOUT]" and "get dio status".
#include "command/command.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static_assert(sizeof(DioCommandType) == 4, "the command type is a 32-bit field");
static_assert(DIO_TIMEOUT_MAX == UINT32_MAX / 1000, "the toggle's delay must fit 32 bits");

namespace {

constexpr size_t COMMAND_TEXT_MAX = 255;
constexpr const char *COMMAND_NEED_WORDS =
    "ERROR: Need at least 'DO 0' or 'DO 1' or 'get dio status'";

// Rejects the command: logs the whole line, and keeps as much of it as fits
// in the message (the message is cut, the log line is not).
__attribute__((format(printf, 2, 3))) void command_reject(DioCommand *cmd, const char *fmt, ...) {
    // A word is at most 255 bytes and every text is short, so this holds it.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) {
        // Cannot happen with our formats; still never leave the message empty.
        snprintf(line, sizeof line, "%s", "ERROR: Invalid command");
    }
    printf("%s\n", line);
    size_t len = strnlen(line, sizeof cmd->message - 1);
    // The message goes into a reply SMS: a cut never splits a character.
    for (int i = 0; i < 3 && len > 0 && ((unsigned char)line[len] & 0xC0) == 0x80; i++)
        len--;
    memcpy(cmd->message, line, len);
    cmd->message[len] = '\0';
}

enum CommandRange { COMMAND_IN_RANGE, COMMAND_ABOVE, COMMAND_BELOW };

// Reads the leading decimal number of a word as atoi does ("1x" is 1, "x"
// is 0), but reports a number outside 32 bits instead of wrapping it.
// The result is saturated when out of range.
CommandRange command_read_int(const char *word, int32_t *out) {
    int saved = errno;
    long long v = strtoll(word, nullptr, 10);
    errno = saved;
    if (v > INT32_MAX) {
        *out = INT32_MAX;
        return COMMAND_ABOVE;
    }
    if (v < INT32_MIN) {
        *out = INT32_MIN;
        return COMMAND_BELOW;
    }
    *out = (int32_t)v;
    return COMMAND_IN_RANGE;
}

bool command_is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

DioCommand parse_dio_command(const char *text) {
    DioCommand cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.type = INVALID;
    cmd.timeout = -1;

    char buf[COMMAND_TEXT_MAX + 1];
    size_t len = strnlen(text, COMMAND_TEXT_MAX);
    memcpy(buf, text, len);
    buf[len] = '\0';

    // Every run of white space becomes one space; a leading run stays.
    size_t w = 0;
    bool in_space = false;
    for (size_t r = 0; r < len; r++) {
        if (command_is_space(buf[r])) {
            if (!in_space) {
                buf[w++] = ' ';
                in_space = true;
            }
        } else {
            buf[w++] = buf[r];
            in_space = false;
        }
    }
    if (w > 0 && buf[w - 1] == ' ')
        w--;
    buf[w] = '\0';

    // ASCII letters only, whatever locale the process runs in.
    for (size_t i = 0; i < w; i++) {
        if (buf[i] >= 'A' && buf[i] <= 'Z')
            buf[i] = (char)(buf[i] - 'A' + 'a');
    }

    if (strcmp(buf, "get dio status") == 0) {
        cmd.type = GET_STATUS;
        cmd.valid = true;
        return cmd;
    }

    char *words[3];
    int count = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(buf, " ", &save); tok && count < 3;
         tok = strtok_r(nullptr, " ", &save))
        words[count++] = tok;

    if (count < 2) {
        puts(COMMAND_NEED_WORDS);
        snprintf(cmd.message, sizeof cmd.message, "%s", COMMAND_NEED_WORDS);
        return cmd;
    }

    if (strcasecmp(words[0], "do") != 0) {
        // The buffer, not the word: a leading space is kept in what is shown.
        command_reject(&cmd, "ERROR: Invalid command '%s'", buf);
        return cmd;
    }

    snprintf(cmd.pin, sizeof cmd.pin, "%s", "DO");
    if (command_read_int(words[1], &cmd.value) != COMMAND_IN_RANGE ||
        (cmd.value != 0 && cmd.value != 1)) {
        command_reject(&cmd, "ERROR: Value must be 0 or 1, got '%s'", words[1]);
        return cmd;
    }

    if (count == 3) {
        CommandRange range = command_read_int(words[2], &cmd.timeout);
        if (range == COMMAND_BELOW || cmd.timeout < 0) {
            command_reject(&cmd, "ERROR: Timeout must be >= 0, got '%s'", words[2]);
            return cmd;
        }
        if (range == COMMAND_ABOVE || cmd.timeout > DIO_TIMEOUT_MAX) {
            command_reject(&cmd, "ERROR: Timeout must be <= 4294967, got '%s'", words[2]);
            return cmd;
        }
        cmd.has_timeout = true;
    }

    cmd.type = SET_DIO;
    cmd.valid = true;
    return cmd;
}

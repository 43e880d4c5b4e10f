// SPDX-License-Identifier: ISC
// Fuzz target: the SMS command parser over arbitrary texts. Checks the
// invariants of every returned record, and that the parser judges only the
// first 255 characters and ignores the case of ASCII letters.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command/command.h"
#include "command_invariants.h"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "command_fuzz: %s\n", what);
        abort();
    }
}

static void check_record(const DioCommand &cmd) {
    const char *fault = dio_command_fault(cmd);
    check(fault == nullptr, fault);
}

static bool same_outcome(const DioCommand &a, const DioCommand &b) {
    return a.type == b.type && a.valid == b.valid && a.has_timeout == b.has_timeout &&
           (a.type != SET_DIO || (a.value == b.value && a.timeout == b.timeout));
}

// A zero-terminated copy in an allocation of its own, so that a read past
// the terminator is caught.
static char *copy_text(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = copy_text(data, size);
    DioCommand cmd = parse_dio_command(text);
    check_record(cmd);

    // Only the first 255 characters count.
    size_t len = strlen(text);
    if (len > 255) {
        char *cut = copy_text(data, 255);
        DioCommand short_cmd = parse_dio_command(cut);
        check(same_outcome(cmd, short_cmd) && strcmp(cmd.message, short_cmd.message) == 0,
              "judged on the first 255 characters");
        free(cut);
    }

    // Case of ASCII letters does not matter (messages echo the folded text).
    for (size_t i = 0; i < len; i++) {
        if (text[i] >= 'a' && text[i] <= 'z')
            text[i] = (char)(text[i] - 'a' + 'A');
    }
    DioCommand upper = parse_dio_command(text);
    check_record(upper);
    check(same_outcome(cmd, upper) && strcmp(cmd.message, upper.message) == 0, "case-insensitive");
    free(text);
    return 0;
}

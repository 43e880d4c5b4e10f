// SPDX-License-Identifier: ISC
// Fuzz target: the hook's configuration file over arbitrary bytes. A file
// that parses yields digit-only numbers and a PIN without spaces; one that
// does not yields a reason and no PIN. Every listed number is then allowed
// in each of its written forms, and the PIN is demanded exactly.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "smshook/access.h"
#include "smshook/config.h"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "hookconf_fuzz: %s\n", what);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static HookConfig cfg;
    char err[128];
    err[0] = '\0';
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    memcpy(copy, data, size);
    int rc = hook_config_parse(copy, size, &cfg, err, sizeof err);
    free(copy);
    if (rc != 0) {
        check(rc == -1, "failure is -1");
        check(err[0] != '\0' && memchr(err, '\0', sizeof err), "a reason");
        check(cfg.pin[0] == '\0', "no PIN from a broken file");
        return 0;
    }
    check(cfg.n_numbers >= 0 && cfg.n_numbers <= HOOK_MAX_NUMBERS, "number count");
    size_t plen = strnlen(cfg.pin, sizeof cfg.pin);
    check(plen < sizeof cfg.pin, "PIN terminated");
    for (size_t i = 0; i < plen; i++)
        check((unsigned char)cfg.pin[i] > ' ' && cfg.pin[i] != 0x7f, "PIN printable");

    char text[HOOK_PIN_MAX + 8];
    snprintf(text, sizeof text, "%s%sx", cfg.pin, plen ? " " : "");
    for (int i = 0; i < cfg.n_numbers; i++) {
        const char *n = cfg.numbers[i];
        size_t len = strnlen(n, HOOK_NUMBER_MAX);
        check(len < (size_t)HOOK_NUMBER_MAX, "number terminated");
        for (size_t k = 0; k < len; k++)
            check(n[k] >= '0' && n[k] <= '9', "number of digits");
        if (!len)
            continue;
        char forms[3][HOOK_NUMBER_MAX + 3];
        snprintf(forms[0], sizeof forms[0], "%s", n);
        snprintf(forms[1], sizeof forms[1], "+%s", n);
        snprintf(forms[2], sizeof forms[2], "00%s", n);
        // Written bare, a number that begins with 00 loses them: not this one.
        bool bare_differs = n[0] == '0' && n[1] == '0';
        for (int k = bare_differs ? 1 : 0; k < 3; k++) {
            const char *f = forms[k];
            const char *command;
            check(hook_access(&cfg, f, text, &command) == ACCESS_OK, "a listed number is allowed");
            check(strcmp(command, "x") == 0, "the command without the PIN");
            if (plen)
                check(hook_access(&cfg, f, "x", &command) == ACCESS_PIN, "the PIN is demanded");
        }
    }
    const char *command;
    if (cfg.n_numbers == 0)
        check(hook_access(&cfg, "4917000001", text, &command) == ACCESS_NO_ALLOW_LIST,
              "no list refuses all");
    return 0;
}

// SPDX-License-Identifier: ISC
#include "smshook/access.h"

#include <string.h>

const char *hook_verdict_text(HookVerdict v) {
    switch (v) {
    case ACCESS_OK:
        return "allowed";
    case ACCESS_NO_ALLOW_LIST:
        return "no allow-list is configured";
    case ACCESS_SENDER:
        return "sender not on the allow-list";
    case ACCESS_PIN:
        return "wrong or missing PIN";
    }
    return "refused";
}

static bool sender_allowed(const HookConfig *cfg, const char *sender) {
    char norm[HOOK_NUMBER_MAX];
    if (hook_number_normalise(sender, norm) != 0)
        return false;
    for (int i = 0; i < cfg->n_numbers; i++)
        if (cfg->numbers[i][0] && strcmp(cfg->numbers[i], norm) == 0)
            return true;
    return false;
}

// Compares the text's first characters with the PIN in time that depends
// only on the PIN's length, never on where the first difference is.
static bool pin_matches(const char *pin, const char *text) {
    size_t n = strlen(pin);
    unsigned diff = 0;
    bool ended = false;
    for (size_t i = 0; i < n; i++) {
        // Past the text's end (which depends on the text, not the PIN),
        // compare with a byte no PIN holds.
        if (!ended && text[i] == '\0')
            ended = true;
        unsigned char t = ended ? 0 : (unsigned char)text[i];
        diff |= (unsigned)(t ^ (unsigned char)pin[i]);
    }
    return !ended && diff == 0 && text[n] == ' ';
}

HookVerdict hook_access(const HookConfig *cfg, const char *sender, const char *text,
                        const char **command) {
    *command = nullptr;
    if (cfg->n_numbers == 0)
        return ACCESS_NO_ALLOW_LIST;
    if (!sender_allowed(cfg, sender))
        return ACCESS_SENDER;
    if (cfg->pin[0]) {
        if (!pin_matches(cfg->pin, text))
            return ACCESS_PIN;
        *command = text + strlen(cfg->pin) + 1;
    } else {
        *command = text;
    }
    return ACCESS_OK;
}

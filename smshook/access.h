// SPDX-License-Identifier: ISC
// Who may send commands: the allow-list of senders and the optional PIN.
#pragma once

#include "smshook/config.h"

// Why an SMS was refused; ACCESS_OK when it may go to the daemon.
enum HookVerdict : int {
    ACCESS_OK = 0,
    ACCESS_NO_ALLOW_LIST, // nothing configured: every SMS is refused
    ACCESS_SENDER,        // the sender is not on the allow-list
    ACCESS_PIN,           // a PIN is set and the text does not begin with it and a space
};

// The log wording of a verdict.
const char *hook_verdict_text(HookVerdict v);

// Decides on one SMS. On ACCESS_OK, *command points into text: past the PIN
// and its space when a PIN is set, else at text itself.
HookVerdict hook_access(const HookConfig *cfg, const char *sender, const char *text,
                        const char **command);

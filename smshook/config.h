// SPDX-License-Identifier: ISC
// The hook's configuration: who may send commands, and the optional PIN.
// Read from a file in the router's configuration syntax (/etc/config/textgate).
#pragma once

#include <stddef.h>

constexpr int HOOK_MAX_NUMBERS = 64;
constexpr int HOOK_NUMBER_MAX = 32; // digits of one normalised number, and its terminator
constexpr int HOOK_PIN_MAX = 33;    // a PIN of up to 32 characters, and its terminator
constexpr size_t HOOK_CONFIG_MAX = 64 * 1024;
constexpr const char *HOOK_CONFIG_PATH = "/etc/config/textgate";

struct HookConfig {
    // Normalised allow-list entries (digits only); an entry that is not a
    // number is kept as empty and matches nothing.
    char numbers[HOOK_MAX_NUMBERS][HOOK_NUMBER_MAX];
    int n_numbers;
    int n_unusable;         // entries that are not numbers
    char pin[HOOK_PIN_MAX]; // empty: no PIN
};

// Parses len bytes of configuration text. Only sections of type "sms" are
// read: "list allow_number" (or "option allow_number") and "option pin".
// Returns 0, or -1 with a reason in err (the PIN is never quoted in it).
int hook_config_parse(const char *data, size_t len, HookConfig *cfg, char *err, size_t errlen);

// Reads and parses the file at path; -1 with a reason when it cannot be read.
int hook_config_load(const char *path, HookConfig *cfg, char *err, size_t errlen);

// Copies a number without a leading "+" or "00" into out; -1 when the rest
// is empty, longer than HOOK_NUMBER_MAX - 1, or holds anything but digits.
int hook_number_normalise(const char *in, char *out);

// SPDX-License-Identifier: ISC
// Fuzz target: the hook's reading of a received SMS file over arbitrary
// bytes, and the access decision on what it read. A parsed text is always
// well-formed UTF-8 without a NUL, the sender is one line, and the log form
// of the sender is printable and bounded.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "smshook/access.h"
#include "smshook/message.h"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "smsfile_fuzz: %s\n", what);
        abort();
    }
}

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
static bool strict_utf8(const unsigned char *s, size_t n) {
    for (size_t i = 0; i < n;) {
        unsigned char b = s[i];
        size_t len = b < 0x80                   ? 1
                     : (b >= 0xC2 && b <= 0xDF) ? 2
                     : (b >= 0xE0 && b <= 0xEF) ? 3
                     : (b >= 0xF0 && b <= 0xF4) ? 4
                                                : 0;
        if (!len || i + len > n)
            return false;
        uint32_t c = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            c = c << 6 | (s[i + k] & 0x3F);
        }
        static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < min[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

static HookConfig cfg;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const char conf[] = "config sms\n\tlist allow_number '+4917000001'\n\toption pin 4711\n";
    char err[64];
    check(hook_config_parse(conf, sizeof conf - 1, &cfg, err, sizeof err) == 0, "fixed config");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static SmsMessage msg;
    // A copy of its own, so that a read past the end is caught.
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    memcpy(copy, data, size);
    SmsFileError e = sms_file_parse(copy, size, &msg);
    free(copy);
    check(e >= SMS_FILE_OK && e <= SMS_FILE_TOO_LARGE, "error code range");
    check(sms_file_error_text(e) != nullptr, "error text");
    if (e != SMS_FILE_OK)
        return 0;

    size_t flen = strnlen(msg.from, sizeof msg.from);
    check(flen > 0 && flen < sizeof msg.from, "sender present and terminated");
    check(!strchr(msg.from, '\n'), "sender is one line");
    size_t tlen = strnlen(msg.text, sizeof msg.text);
    check(tlen < sizeof msg.text && tlen <= 3 * size, "text terminated and bounded");
    check(strict_utf8((const unsigned char *)msg.text, tlen), "text is UTF-8");

    char esc[4 * SMS_FROM_MAX + 4];
    hook_escape(msg.from, flen, esc, sizeof esc);
    for (const char *p = esc; *p; p++)
        check(*p >= 0x20 && *p < 0x7f && *p != '"', "escaped sender printable, no quote");

    const char *command = nullptr;
    HookVerdict v = hook_access(&cfg, msg.from, msg.text, &command);
    if (v == ACCESS_OK) {
        check(strncmp(msg.text, "4711 ", 5) == 0, "allowed only with the PIN");
        check(command == msg.text + 5, "the command follows the PIN");
    } else {
        check(command == nullptr, "no command when refused");
    }
    return 0;
}

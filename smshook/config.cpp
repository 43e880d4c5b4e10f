// SPDX-License-Identifier: ISC
#include "smshook/config.h"

#include "smshook/file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Example: "+4930123" and "004930123" both give "4930123". A lone "+" or "00" gives an empty
// result and -1. At most 31 digits fit. On failure, out may hold a partial copy, which the caller
// must clear.
int hook_number_normalise(const char *in, char *out) {
    if (in[0] == '+')
        in++;
    else if (in[0] == '0' && in[1] == '0')
        in += 2;
    size_t n = 0;
    for (; in[n]; n++) {
        if (in[n] < '0' || in[n] > '9' || n + 1 >= (size_t)HOOK_NUMBER_MAX)
            return -1;
        out[n] = in[n];
    }
    out[n] = '\0';
    return n ? 0 : -1;
}

namespace {

// One line split into words. A word is made of bare characters, '...' (taken
// as is) and "..." (a backslash takes the next character as is), joined when
// they touch; a backslash outside quotes does the same. A "#" that starts a
// word ends the line.
constexpr int MAX_WORDS = 4;
constexpr size_t WORD_MAX = 256;

struct Line {
    char words[MAX_WORDS][WORD_MAX];
    int n;
};

// Returns nullptr or the reason the line is malformed. It never reports how far it read, so the
// caller finds the next line itself. Example: 'a b'"c" becomes the single word "a bc". In a#b the
// '#' does not start a word, so it stays part of that word.
const char *split_line(const char *p, const char *end, Line *line) {
    line->n = 0;
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r'))
            p++;
        if (p >= end || *p == '\n' || *p == '#')
            break;
        if (line->n == MAX_WORDS)
            return "too many words";
        char *w = line->words[line->n++];
        size_t n = 0;
        char quote = 0;
        while (p < end) {
            char c = *p;
            if (!quote && (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
                break;
            p++;
            if (c == '\n')
                return "line end inside quotes";
            // A quote ends only on the same character that opened it, so "it's" inside double
            // quotes keeps its apostrophe.
            if (quote == c) {
                quote = 0;
                continue;
            }
            if (!quote && (c == '\'' || c == '"')) {
                quote = c;
                continue;
            }
            // Inside single quotes a backslash is an ordinary character. Everywhere else it takes
            // the next character as is, including a quote or a space.
            if (c == '\\' && quote != '\'') {
                if (p >= end || *p == '\n')
                    return "backslash at the end of a line";
                c = *p++;
            }
            if (c == '\0')
                return "NUL character";
            if (n + 1 >= WORD_MAX)
                return "word too long";
            w[n++] = c;
        }
        if (quote)
            return "unterminated quote";
        w[n] = '\0';
    }
    return nullptr;
}

} // namespace

int hook_config_parse(const char *data, size_t len, HookConfig *cfg, char *err, size_t errlen) {
    memset(cfg, 0, sizeof(*cfg));
    const char *p = data;
    const char *end = data + len;
    bool in_sms = false;
    // Static, so calls to the parser must not overlap.
    static Line line;
    for (int lineno = 1; p < end; lineno++) {
        const char *why = split_line(p, end, &line);
        // The next line starts after the newline found here, even when split_line stopped early
        // with an error.
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        p = nl ? nl + 1 : end;
        if (!why && line.n > 0) {
            const char *kw = line.words[0];
            if (strcmp(kw, "package") == 0) {
                if (line.n != 2)
                    why = "package takes one name";
            } else if (strcmp(kw, "config") == 0) {
                if (line.n < 2 || line.n > 3)
                    why = "config takes a type and an optional name";
                else
                    in_sms = strcmp(line.words[1], "sms") == 0;
            } else if (strcmp(kw, "option") == 0 || strcmp(kw, "list") == 0) {
                if (line.n != 3)
                    why = "option and list take a name and a value";
                else if (in_sms && strcmp(line.words[1], "allow_number") == 0) {
                    if (cfg->n_numbers == HOOK_MAX_NUMBERS)
                        why = "more allow_number entries than the hook keeps";
                    else if (hook_number_normalise(line.words[2], cfg->numbers[cfg->n_numbers++]) !=
                             0) {
                        cfg->numbers[cfg->n_numbers - 1][0] = '\0';
                        cfg->n_unusable++;
                    }
                } else if (in_sms && strcmp(line.words[1], "pin") == 0) {
                    const char *pin = line.words[2];
                    size_t n = strlen(pin);
                    if (n >= (size_t)HOOK_PIN_MAX)
                        why = "the PIN is longer than 32 characters";
                    for (size_t i = 0; !why && i < n; i++)
                        if ((unsigned char)pin[i] <= ' ' || pin[i] == 0x7f)
                            why = "the PIN holds a space or a control character";
                    if (!why)
                        memcpy(cfg->pin, pin, n + 1);
                }
            } else {
                why = "unknown keyword";
            }
        }
        if (why) {
            snprintf(err, errlen, "line %d: %s", lineno, why);
            // On any error the PIN is wiped, so the returned config never carries a PIN from a
            // file that was rejected. The allow-list entries already read remain.
            memset(cfg->pin, 0, sizeof(cfg->pin));
            return -1;
        }
    }
    return 0;
}

int hook_config_load(const char *path, HookConfig *cfg, char *err, size_t errlen) {
    memset(cfg, 0, sizeof(*cfg));
    // One byte larger than the limit, so that hook_read_file can tell an oversized file apart. A
    // result of -2 is reported as the file being too large; any other negative result is reported
    // with errno.
    static char buf[HOOK_CONFIG_MAX + 1];
    long len = hook_read_file(path, buf, sizeof(buf));
    if (len < 0) {
        if (len == -2)
            snprintf(err, errlen, "%s: larger than %zu bytes", path, HOOK_CONFIG_MAX);
        else
            snprintf(err, errlen, "%s: %s", path, strerror(errno));
        return -1;
    }
    char why[128];
    if (hook_config_parse(buf, (size_t)len, cfg, why, sizeof(why)) != 0) {
        snprintf(err, errlen, "%s: %s", path, why);
        return -1;
    }
    return 0;
}

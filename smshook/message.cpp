// SPDX-License-Identifier: ISC
#include "smshook/message.h"

#include "smshook/file.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

const char *sms_file_error_text(SmsFileError e) {
    switch (e) {
    case SMS_FILE_OK:
        return "ok";
    case SMS_FILE_NO_BODY:
        return "no empty line after the header";
    case SMS_FILE_NO_FROM:
        return "no From header";
    case SMS_FILE_BINARY:
        return "binary message";
    case SMS_FILE_ALPHABET:
        return "unknown alphabet";
    case SMS_FILE_UNREADABLE:
        return "message file unreadable";
    case SMS_FILE_TOO_LARGE:
        return "message file too large";
    }
    // Reached only by a value outside the listed enumerators.
    return "bad message file";
}

namespace {

constexpr uint32_t REPLACEMENT = 0xFFFD;

char *put_utf8(char *o, uint32_t c) {
    if (c == 0)
        c = REPLACEMENT; // the bus carries zero-terminated strings
    // UTF-8 length is chosen by range; for example 0x20AC is below 0x10000 and becomes the three
    // bytes E2 82 AC.
    if (c < 0x80) {
        *o++ = (char)c;
    } else if (c < 0x800) {
        *o++ = (char)(0xC0 | (c >> 6));
        *o++ = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = (char)(0xE0 | (c >> 12));
        *o++ = (char)(0x80 | ((c >> 6) & 0x3F));
        *o++ = (char)(0x80 | (c & 0x3F));
    } else {
        *o++ = (char)(0xF0 | (c >> 18));
        *o++ = (char)(0x80 | ((c >> 12) & 0x3F));
        *o++ = (char)(0x80 | ((c >> 6) & 0x3F));
        *o++ = (char)(0x80 | (c & 0x3F));
    }
    return o;
}

// Length of the well-formed UTF-8 sequence at s (at most n bytes), or 0.
size_t utf8_seq(const unsigned char *s, size_t n, uint32_t *cp) {
    unsigned char b = s[0];
    size_t len;
    uint32_t c, min;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (s[i] & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 gives 0, below 0x800), values past 0x10FFFF and UTF-16
    // surrogates.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *cp = c;
    return len;
}

bool valid_utf8(const unsigned char *s, size_t n) {
    uint32_t c;
    for (size_t i = 0; i < n;) {
        size_t l = utf8_seq(s + i, n - i, &c);
        if (!l)
            return false;
        i += l;
    }
    return true;
}

char *from_utf8(const unsigned char *s, size_t n, char *o) {
    uint32_t c;
    for (size_t i = 0; i < n;) {
        size_t l = utf8_seq(s + i, n - i, &c);
        o = put_utf8(o, l ? c : REPLACEMENT);
        // A malformed byte becomes U+FFFD and only that byte is skipped, so "A\xFFB" gives A,
        // U+FFFD, B.
        i += l ? l : 1;
    }
    return o;
}

// ISO-8859-15 is Latin-1 but for eight positions.
char *from_iso8859_15(const unsigned char *s, size_t n, char *o) {
    for (size_t i = 0; i < n; i++) {
        uint32_t c = s[i];
        // Only these eight bytes differ from Latin-1; every other byte is its own code point, and
        // put_utf8 still turns a zero byte into U+FFFD.
        switch (c) {
        case 0xA4:
            c = 0x20AC;
            break;
        case 0xA6:
            c = 0x0160;
            break;
        case 0xA8:
            c = 0x0161;
            break;
        case 0xB4:
            c = 0x017D;
            break;
        case 0xB8:
            c = 0x017E;
            break;
        case 0xBC:
            c = 0x0152;
            break;
        case 0xBD:
            c = 0x0153;
            break;
        case 0xBE:
            c = 0x0178;
            break;
        }
        o = put_utf8(o, c);
    }
    return o;
}

char *from_ucs2be(const unsigned char *s, size_t n, char *o) {
    // Reads 16-bit big-endian units; an odd last byte is dropped.
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint32_t c = (uint32_t)s[i] << 8 | s[i + 1];
        // A high surrogate is paired only when a whole next unit exists and is a low surrogate.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < n) {
            uint32_t lo = (uint32_t)s[i + 2] << 8 | s[i + 3];
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // For example D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and
                // the low unit is consumed.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        // An unpaired surrogate, high or low, becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDFFF)
            c = REPLACEMENT;
        o = put_utf8(o, c);
    }
    return o;
}

// The value of header name in [p, end), trimmed; null when absent. The
// header ends at the first empty line.
bool header(const char *p, const char *end, const char *name, const char **val, size_t *vlen) {
    size_t nlen = strlen(name);
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *le = nl ? nl : end;
        // The name matches case-insensitively and must be followed directly by a colon, so "From
        // :" and "FromX:" do not match; the first matching line wins.
        if ((size_t)(le - p) > nlen && strncasecmp(p, name, nlen) == 0 && p[nlen] == ':') {
            const char *v = p + nlen + 1;
            while (v < le && (*v == ' ' || *v == '\t'))
                v++;
            const char *ve = le;
            // Trailing CR is trimmed too, so CRLF header lines give the same value.
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t' || ve[-1] == '\r'))
                ve--;
            *val = v;
            *vlen = (size_t)(ve - v);
            return true;
        }
        p = nl ? nl + 1 : end;
    }
    return false;
}

bool value_is(const char *v, size_t n, const char *word) {
    // Whole-value, case-insensitive match: "UTF-8x" does not match "UTF-8".
    return strlen(word) == n && strncasecmp(v, word, n) == 0;
}

} // namespace

SmsFileError sms_file_parse(const char *data, size_t len, SmsMessage *msg) {
    msg->from[0] = '\0';
    msg->text[0] = '\0';
    if (len > SMS_FILE_MAX)
        return SMS_FILE_TOO_LARGE;
    // The header ends at the first empty line; a file may not begin with one.
    const char *body = nullptr;
    // Only two consecutive LF bytes end the header; a CRLF blank line does not, and such a file
    // gives SMS_FILE_NO_BODY.
    for (const char *p = data; p + 1 < data + len; p++) {
        if (p[0] == '\n' && p[1] == '\n') {
            body = p + 2;
            break;
        }
    }
    if (!body)
        return SMS_FILE_NO_BODY;
    // hend is the second LF, so the header search still sees the LF that ends the last header
    // line.
    const char *hend = body - 1;
    const char *v;
    size_t vlen;
    // A From of SMS_FROM_MAX - 1 bytes still fits with its terminator; an embedded NUL would
    // shorten the copied string.
    if (!header(data, hend, "From", &v, &vlen) || vlen == 0 || vlen >= SMS_FROM_MAX ||
        memchr(v, '\0', vlen))
        return SMS_FILE_NO_FROM;
    memcpy(msg->from, v, vlen);
    msg->from[vlen] = '\0';

    const unsigned char *b = (const unsigned char *)body;
    size_t blen = (size_t)(data + len - body);
    // Every decoder writes at most three bytes per body byte (two UCS-2 bytes give up to three, a
    // four-byte surrogate pair four), so text's 3 * SMS_FILE_MAX + 1 bytes always suffice.
    char *o = msg->text;
    if (!header(data, hend, "Alphabet", &v, &vlen) || value_is(v, vlen, "ISO") ||
        value_is(v, vlen, "GSM")) {
        o = from_iso8859_15(b, blen, o);
    } else if (value_is(v, vlen, "UTF-8") || value_is(v, vlen, "UTF8")) {
        o = from_utf8(b, blen, o);
    } else if (value_is(v, vlen, "UCS2") || value_is(v, vlen, "UCS-2")) {
        const char *lv;
        size_t llen;
        bool raw;
        if (header(data, hend, "Length", &lv, &llen) && llen > 0 && llen < 12) {
            char num[12];
            memcpy(num, lv, llen);
            num[llen] = '\0';
            char *e;
            unsigned long chars = strtoul(num, &e, 10);
            // strtoul would accept a sign and negate, so a leading '-' is refused, as is trailing
            // junk; for example Length 70 with a 140-byte body is raw.
            raw = *e == '\0' && num[0] != '-' && blen == 2 * chars;
        } else {
            // Without a usable Length, an even size containing a zero byte is taken as raw, as the
            // high byte of any code below 0x100 is zero.
            raw = blen % 2 == 0 && memchr(b, '\0', blen);
        }
        // Not raw means the body was decoded already; ISO-8859-15 accepts any bytes, so it is the
        // last resort.
        if (raw)
            o = from_ucs2be(b, blen, o);
        else if (valid_utf8(b, blen))
            o = from_utf8(b, blen, o);
        else
            o = from_iso8859_15(b, blen, o);
    } else if (value_is(v, vlen, "binary")) {
        return SMS_FILE_BINARY;
    } else {
        return SMS_FILE_ALPHABET;
    }
    *o = '\0';
    return SMS_FILE_OK;
}

SmsFileError sms_file_load(const char *path, SmsMessage *msg) {
    // One byte over SMS_FILE_MAX, so a file of exactly SMS_FILE_MAX bytes is read whole and a
    // larger one fills the buffer and gets -2.
    static char buf[SMS_FILE_MAX + 1];
    long len = hook_read_file(path, buf, sizeof(buf));
    if (len < 0)
        return len == -2 ? SMS_FILE_TOO_LARGE : SMS_FILE_UNREADABLE;
    return sms_file_parse(buf, (size_t)len, msg);
}

static bool plain_char(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '\\' && c != '"';
}

void hook_escape(const char *s, size_t len, char *out, size_t outlen) {
    static const char hex[] = "0123456789abcdef";
    if (outlen == 0)
        return;
    size_t total = 0;
    // First pass: each escaped byte costs four output bytes (\xNN), each plain one one.
    for (size_t i = 0; i < len; i++)
        total += plain_char((unsigned char)s[i]) ? 1 : 4;
    // When it does not all fit, keep room for "...".
    size_t room = total < outlen ? outlen - 1 : (outlen > 4 ? outlen - 4 : 0);
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        bool plain = plain_char(c);
        if (o + (plain ? 1 : 4) > room)
            break;
        if (plain) {
            out[o++] = (char)c;
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        }
    }
    // With outlen 1 to 4 and an overflow, room is 0 and out holds only the terminator.
    if (total >= outlen && outlen > 4) {
        memcpy(out + o, "...", 3);
        o += 3;
    }
    out[o] = '\0';
}

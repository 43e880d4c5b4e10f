// SPDX-License-Identifier: ISC
// One received SMS as the SMS service writes it: header lines ("From: ...",
// "Alphabet: ...", "Length: ..."), an empty line, then the body.
#pragma once

#include <stddef.h>

constexpr size_t SMS_FILE_MAX = 64 * 1024;
constexpr size_t SMS_FROM_MAX = 64;

enum SmsFileError : int {
    SMS_FILE_OK = 0,
    SMS_FILE_NO_BODY,    // no empty line after the header
    SMS_FILE_NO_FROM,    // no usable From header
    SMS_FILE_BINARY,     // a binary message: nothing to hand on as text
    SMS_FILE_ALPHABET,   // an alphabet the hook does not know
    SMS_FILE_UNREADABLE, // the file could not be read
    SMS_FILE_TOO_LARGE,  // larger than SMS_FILE_MAX
};

struct SmsMessage {
    char from[SMS_FROM_MAX]; // the From header's value as written
    // The body as UTF-8, zero-terminated. A character that cannot be
    // decoded, and a NUL, become U+FFFD.
    char text[3 * SMS_FILE_MAX + 1];
};

const char *sms_file_error_text(SmsFileError e);

// Parses len bytes of a message file into msg.
//   Alphabet ISO or GSM (or none): the body is ISO-8859-15.
//   Alphabet UTF-8: the body is UTF-8.
//   Alphabet UCS2: the body is raw UCS-2 (UTF-16) big-endian when its size is
//   twice the Length header (or, without one, even and holding a NUL byte);
//   otherwise it was decoded already: UTF-8 if valid, else ISO-8859-15.
SmsFileError sms_file_parse(const char *data, size_t len, SmsMessage *msg);

// Reads the file at path and parses it.
SmsFileError sms_file_load(const char *path, SmsMessage *msg);

// Writes s (len bytes) into out for a log line: printable ASCII other than
// backslash and double quote as is, everything else as \xNN; cut with "..."
// when out is too small. out is always terminated.
void hook_escape(const char *s, size_t len, char *out, size_t outlen);

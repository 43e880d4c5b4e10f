// SPDX-License-Identifier: ISC
// SMS replies: one file per recipient in the outgoing spool directory of
// the device's SMS sending service.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A recipient list longer than this is refused whole.
constexpr int SPOOL_MAX_RECIPIENTS = 10;
// Longest part of one field that a log line shows.
constexpr size_t SPOOL_LOG_FIELD_MAX = 1024;

// Logs an error and does nothing when either pointer is null.
void send_sms_reply(const char *recipients, const char *text);

// Writes "To: <recipient>\n\n<text>" for each comma-separated recipient,
// pausing after each one. A list of more than 1023 characters or more than
// SPOOL_MAX_RECIPIENTS items gets no file at all. Failures are logged;
// nothing is returned.
void spool_sms(const char *recipients, const char *text);

// Logs one line: prefix, s with control characters escaped and cut after
// SPOOL_LOG_FIELD_MAX bytes (on a character boundary), suffix, and a note
// of the cut if there was one.
void spool_log_field(const char *prefix, const char *s, const char *suffix);

// Wall-clock milliseconds since the Unix epoch.
int64_t now_ms(void);

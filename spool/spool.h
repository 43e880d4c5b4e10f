// SMS replies: one file per recipient in the outgoing spool directory of
// the device's SMS sending service.
#pragma once

#include <stdint.h>

// Logs an error and does nothing when either pointer is null.
void send_sms_reply(const char *recipients, const char *text);

// Writes "To: <recipient>\n\n<text>" for each comma-separated recipient,
// pausing after each one. Failures are logged; nothing is returned.
void spool_sms(const char *recipients, const char *text);

// spool_sms without the pause after the last recipient, for a caller that
// has something to do the moment the last file is written. Returns the
// number of recipients; the caller then owes one spool_pause if it is > 0.
int spool_sms_files(const char *recipients, const char *text);
void spool_pause(void);

// Wall-clock milliseconds since the Unix epoch.
int64_t now_ms(void);

// For tests only: the pause after each recipient in seconds (2), and the
// clock (now_ms) and random source (rand) used in file names.
extern unsigned spool_pause_s;
extern int64_t (*spool_clock)(void);
extern int (*spool_rand)(void);

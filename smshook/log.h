// SPDX-License-Identifier: ISC
// The hook's log: the system log, or a file named on the command line.
// The SMS service treats any output of the hook as an error, so nothing
// goes to standard output or standard error once the log is open.
#pragma once

// Opens the log: the system log when path is null, else path (appended).
void hook_log_open(const char *path);

void hook_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// SPDX-License-Identifier: ISC
#include "smshook/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

static FILE *log_file;

void hook_log_open(const char *path) {
    if (path) {
        log_file = fopen(path, "ae");
        if (log_file)
            return;
    }
    openlog("textgate-sms", LOG_PID, LOG_DAEMON);
}

void hook_log(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (log_file) {
        // One write per line, so lines of hooks running at once never mix.
        fprintf(log_file, "textgate-sms[%d]: %s\n", (int)getpid(), line);
        fflush(log_file);
    } else {
        syslog(LOG_NOTICE, "%s", line);
    }
}

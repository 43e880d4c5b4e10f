// SPDX-License-Identifier: ISC
#include "spool/spool.h"
#include "spool/spool_hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SPOOL_DIR "/var/spool/sms/outgoing/"

constexpr size_t SPOOL_LIST_SIZE = 1024; // a list of up to 1023 characters
constexpr size_t SPOOL_PATH_SIZE = 256;
// A name is taken only by an earlier reply with the same millisecond, index
// and random number, so a few draws always find a free one.
constexpr int SPOOL_NAME_TRIES = 10;

unsigned spool_pause_s = 2;
int64_t (*spool_clock)(void) = now_ms;
int (*spool_rand)(void) = rand;

static bool spool_is_control(unsigned char c) {
    return c < 32 || c == 127;
}

static bool spool_has_control(const char *s) {
    for (; *s; s++) {
        if (spool_is_control((unsigned char)*s))
            return true;
    }
    return false;
}

// Control characters in a logged field would start lines of their own.
static void spool_print_escaped(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\n')
            fputs("\\n", stdout);
        else if (c == '\r')
            fputs("\\r", stdout);
        else if (c == '\t')
            fputs("\\t", stdout);
        else if (spool_is_control(c))
            printf("\\x%02X", c);
        else
            putchar(c);
    }
}

void spool_log_field(const char *prefix, const char *s, const char *suffix) {
    size_t len = strlen(s);
    size_t keep = len;
    if (len > SPOOL_LOG_FIELD_MAX) {
        // Cut before the character that would be split.
        keep = SPOOL_LOG_FIELD_MAX;
        for (int i = 0; i < 3 && keep > 0 && ((unsigned char)s[keep] & 0xC0) == 0x80; i++)
            keep--;
    }
    fputs(prefix, stdout);
    spool_print_escaped(s, keep);
    fputs(suffix, stdout);
    if (keep < len)
        printf(" (cut at %zu of %zu bytes)", keep, len);
    putchar('\n');
}

static bool spool_write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = ENOSPC;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Writes the whole message under the hidden name tmp, which the sending
// service ignores. Returns 0 or the error number; on error nothing is left.
static int spool_write_hidden(const char *tmp, const char *to, const char *text) {
    // O_EXCL: never write through a name that may be linked elsewhere.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    // Readable by the sending service whatever user it runs as, and writable
    // by nobody else, whatever umask the daemon was started with.
    bool ok = fchmod(fd, 0644) == 0 && spool_write_all(fd, "To: ", 4) &&
              spool_write_all(fd, to, strlen(to)) && spool_write_all(fd, "\n\n", 2) &&
              spool_write_all(fd, text, strlen(text));
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        unlink(tmp);
    return err;
}

// The file appears under its final name only once it is complete, and an
// existing spool file is never replaced: link() fails on a taken name.
static void spool_write_file(const char *to, int index, const char *text) {
    char path[SPOOL_PATH_SIZE];
    char tmp[SPOOL_PATH_SIZE + 1];
    unsigned long long ms = (unsigned long long)(uint64_t)spool_clock();
    bool have_tmp = false;
    int err = EEXIST;
    for (int i = 0; i < SPOOL_NAME_TRIES && err == EEXIST; i++) {
        snprintf(path, sizeof path, "/var/spool/sms/outgoing/sms_%llu_%d_%d.txt", ms, index,
                 spool_rand() % 1000);
        if (!have_tmp) {
            snprintf(tmp, sizeof tmp, SPOOL_DIR ".%s", path + strlen(SPOOL_DIR));
            err = spool_write_hidden(tmp, to, text);
            if (err != 0)
                continue; // EEXIST: a leftover hidden file; draw another name
            have_tmp = true;
        }
        err = link(tmp, path) == 0 ? 0 : errno;
    }
    if (have_tmp)
        unlink(tmp);
    if (err == 0)
        printf("Created: %s\n", path);
    else
        printf("Error creating file: %s: %s\n", path, strerror(err));
}

// Sleeps the whole pause: a signal that cuts it short costs no time.
static void spool_pause(void) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += spool_pause_s;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// The number of items the list splits into, counting those that are
// skipped later: each keeps its index.
static int spool_count_items(const char *list) {
    int n = 0;
    for (const char *p = list; *p;) {
        size_t len = strcspn(p, ",");
        n += len > 0;
        p += len;
        p += *p == ',';
    }
    return n;
}

void spool_sms(const char *recipients, const char *text) {
    if (!recipients || !text) {
        puts("Error: Empty recipient or message content");
        return;
    }
    spool_log_field("Processing SMS for: ", recipients, "");

    // A list is taken whole or not at all: a cut one would end in part of a
    // number, and a long one would hold the bus for minutes.
    size_t len = strlen(recipients);
    if (len >= SPOOL_LIST_SIZE) {
        printf("Error: Recipient list too long (%zu characters, at most %zu); no SMS sent\n", len,
               SPOOL_LIST_SIZE - 1);
        return;
    }
    int items = spool_count_items(recipients);
    if (items > SPOOL_MAX_RECIPIENTS) {
        printf("Error: Too many recipients (%d, at most %d); no SMS sent\n", items,
               SPOOL_MAX_RECIPIENTS);
        return;
    }

    char list[SPOOL_LIST_SIZE];
    snprintf(list, sizeof list, "%s", recipients);
    char *save = nullptr;
    int index = 0;
    for (char *to = strtok_r(list, ",", &save); to; to = strtok_r(nullptr, ",", &save), index++) {
        while (*to == ' ')
            to++;
        if (spool_has_control(to)) {
            // It would put header lines of its own into the file.
            spool_log_field("Error: Invalid recipient '", to, "'");
        } else if (*to == '\0') {
            // No SMS service can send to "To: ".
            printf("Error: Empty recipient at index %d\n", index);
        } else {
            printf("Sending to: %s\n", to);
            spool_write_file(to, index, text);
        }
        spool_pause();
    }
}

void send_sms_reply(const char *recipients, const char *text) {
    if (!recipients || !text) {
        puts("Error: Empty recipient or message content");
        return;
    }
    spool_sms(recipients, text);
}

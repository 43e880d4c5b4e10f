// SPDX-License-Identifier: ISC
// Whole-buffer reads and writes on a stream socket for the bus stand-in and
// the benchmark's ping-pong: through interruptions and short transfers.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

// Moves exactly len bytes, reading into buf or sending from it; -1 on an
// error or when the peer closes first. A send to a peer that is gone gives
// -1, not SIGPIPE: a library must not end the process that uses it.
static inline int platform_xfer_all(int fd, char *p, size_t len, int sending) {
    while (len > 0) {
        ssize_t n = sending ? send(fd, p, len, MSG_NOSIGNAL) : read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static inline int platform_read_all(int fd, void *buf, size_t len) {
    return platform_xfer_all(fd, (char *)buf, len, 0);
}

static inline int platform_send_all(int fd, const void *buf, size_t len) {
    return platform_xfer_all(fd, (char *)buf, len, 1);
}

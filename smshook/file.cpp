// SPDX-License-Identifier: ISC
#include "smshook/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

long hook_read_file(const char *path, char *buf, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t len = 0;
    for (;;) {
        // Reads continue at buf + len; EINTR retries the same offset.
        ssize_t r = read(fd, buf + len, cap - len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int e = errno;
            close(fd);
            // Restores the read's errno, which close may change.
            errno = e;
            return -1;
        }
        if (r == 0)
            break;
        len += (size_t)r;
        // Filling cap exactly is refused, so a returned length is at most cap - 1.
        if (len == cap) {
            close(fd);
            return -2;
        }
    }
    close(fd);
    return (long)len;
}

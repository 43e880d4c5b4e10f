// SPDX-License-Identifier: ISC
/* Asks the kernel's GPIO character device for one line through each ABI
 * and prints what it answered: "ok" or the error text. Lets the board show
 * which ABIs its kernel serves, whatever library the daemon was built with.
 *
 *   gpio-abi CHIP v1|v2 info|request LINE
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int ask(int fd, int v2, int request, unsigned line) {
    if (v2 && request) {
        struct gpio_v2_line_request r;
        memset(&r, 0, sizeof r);
        r.offsets[0] = line;
        r.num_lines = 1;
        r.config.flags = GPIO_V2_LINE_FLAG_INPUT;
        strcpy(r.consumer, "gpio-abi");
        if (ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &r) < 0)
            return -1;
        close(r.fd);
    } else if (v2) {
        struct gpio_v2_line_info i;
        memset(&i, 0, sizeof i);
        i.offset = line;
        if (ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &i) < 0)
            return -1;
    } else if (request) {
        struct gpiohandle_request r;
        memset(&r, 0, sizeof r);
        r.lineoffsets[0] = line;
        r.lines = 1;
        r.flags = GPIOHANDLE_REQUEST_INPUT;
        strcpy(r.consumer_label, "gpio-abi");
        if (ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &r) < 0)
            return -1;
        close(r.fd);
    } else {
        struct gpioline_info i;
        memset(&i, 0, sizeof i);
        i.line_offset = line;
        if (ioctl(fd, GPIO_GET_LINEINFO_IOCTL, &i) < 0)
            return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5 || (strcmp(argv[2], "v1") && strcmp(argv[2], "v2")) ||
        (strcmp(argv[3], "info") && strcmp(argv[3], "request"))) {
        fprintf(stderr, "usage: gpio-abi CHIP v1|v2 info|request LINE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 2;
    }
    if (ask(fd, !strcmp(argv[2], "v2"), !strcmp(argv[3], "request"),
            (unsigned)strtoul(argv[4], NULL, 10)) < 0) {
        puts(strerror(errno));
        return 1;
    }
    puts("ok");
    return 0;
}

// SPDX-License-Identifier: ISC
// errtext NAME...: prints the C library's own text for each error name, one
// a line. The board's scenarios compare the daemon's error reports with it,
// built against the same C library as the daemon (glibc and musl word some
// errors differently).
#include <errno.h>
#include <stdio.h>
#include <string.h>

static const struct {
    const char *name;
    int code;
} errors[] = {
    {"EBUSY", EBUSY},
    {"ENOENT", ENOENT},
};

int main(int argc, char **argv) {
    int status = 0;
    for (int i = 1; i < argc; i++) {
        size_t k = 0;
        while (k < sizeof errors / sizeof errors[0] && strcmp(errors[k].name, argv[i]) != 0)
            k++;
        if (k == sizeof errors / sizeof errors[0]) {
            fprintf(stderr, "errtext: unknown error name %s\n", argv[i]);
            status = 2;
            continue;
        }
        puts(strerror(errors[k].code));
    }
    return status;
}

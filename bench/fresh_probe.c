// SPDX-License-Identifier: ISC
/* Input freshness probe, run inside the simulated board by
 * bench/board-freshness.sh:
 *
 *   fresh_probe PULL_FILE CHANGES
 *
 * Flips the simulated input pin's pull (PULL_FILE is its sysfs "pull"
 * attribute) CHANGES times, each at a random moment, and after each flip
 * calls gpio.status over one bus connection until DI_value shows the
 * change. Prints one line per change:
 *
 *   bench fresh_us=DELAY step_us=STEP
 *
 * DELAY runs from just before the pull is written to the end of the first
 * call that shows the change; STEP is the time from the start of the last
 * call that still showed the old value to that end, the most by which
 * DELAY can overstate the true delay. The input is active-low: pulled down
 * reads 1. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <libubox/blobmsg.h>
#include <libubus.h>

static long long probe_now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void probe_on_reply(struct ubus_request *req, int type, struct blob_attr *msg) {
    static const struct blobmsg_policy policy[1] = {
        {.name = "DI_value", .type = BLOBMSG_TYPE_INT32}};
    struct blob_attr *tb[1];
    (void)type;
    if (blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg)) == 0 && tb[0])
        *(int *)req->priv = (int)blobmsg_get_u32(tb[0]);
}

/* DI_value as gpio.status reports it now; -1 when the call fails. */
static int probe_di(struct ubus_context *ctx, uint32_t id) {
    static struct blob_buf b;
    int di = -1;
    blob_buf_init(&b, 0);
    if (ubus_invoke(ctx, id, "status", b.head, probe_on_reply, &di, 5000) != 0)
        return -1;
    return di;
}

static int probe_pull(const char *path, const char *how) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, how, strlen(how));
    close(fd);
    return n == (ssize_t)strlen(how) ? 0 : -1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PULL_FILE CHANGES\n", argv[0]);
        return 2;
    }
    const char *pull = argv[1];
    int changes = atoi(argv[2]);
    struct ubus_context *ctx = ubus_connect(NULL);
    uint32_t id = 0;
    if (!ctx || ubus_lookup_id(ctx, "gpio", &id) != 0) {
        fprintf(stderr, "fresh_probe: no gpio object on the bus\n");
        return 1;
    }
    srand((unsigned)time(NULL));

    /* Start from a known level: pulled down, DI_value 1. */
    int want = 1;
    if (probe_pull(pull, "pull-down") != 0) {
        perror("fresh_probe: cannot write the pull");
        return 1;
    }
    long long limit = probe_now_us() + 5000000;
    while (probe_di(ctx, id) != want) {
        if (probe_now_us() > limit) {
            fprintf(stderr, "fresh_probe: DI_value never became 1\n");
            return 1;
        }
        usleep(10000);
    }

    int failed = 0;
    for (int i = 0; i < changes; i++) {
        usleep((useconds_t)(rand() % 1000) * 1000);
        want = !want;
        long long t0 = probe_now_us();
        if (probe_pull(pull, want ? "pull-down" : "pull-up") != 0) {
            perror("fresh_probe: cannot write the pull");
            return 1;
        }
        long long last = t0, a, b;
        int di;
        do {
            a = probe_now_us();
            di = probe_di(ctx, id);
            b = probe_now_us();
            if (di != want)
                last = a;
        } while (di != want && b - t0 < 5000000);
        if (di != want) {
            fprintf(stderr, "fresh_probe: change %d not shown within 5 s\n", i + 1);
            failed = 1;
            continue;
        }
        printf("bench fresh_us=%lld step_us=%lld\n", b - t0, b - last);
        fflush(stdout);
    }
    ubus_free(ctx);
    return failed;
}

// SPDX-License-Identifier: ISC
#include "smshook/deliver.h"

#include <libubus.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// The daemon answers after writing the reply and pausing 2 s; a call may
// also wait behind others that the daemon handles one at a time.
static constexpr int CALL_TIMEOUT_MS = 30000;
// Pause between connection or lookup attempts while waiting for the bus and the daemon.
static constexpr int RETRY_MS = 250;

struct CallReply {
    char *status;
    size_t len;
};

// Copies only the "status" string into the caller's buffer, truncated to fit. If the reply has no
// status, the buffer stays empty.
static void on_reply(struct ubus_request *req, int, struct blob_attr *msg) {
    static const struct blobmsg_policy policy[] = {{"status", BLOBMSG_TYPE_STRING}};
    struct blob_attr *tb[1] = {};
    CallReply *r = (CallReply *)req->priv;
    if (msg && blobmsg_parse(policy, 1, tb, blob_data(msg), (unsigned)blob_len(msg)) == 0 && tb[0])
        snprintf(r->status, r->len, "%s", blobmsg_get_string(tb[0]));
}

// A monotonic clock keeps wall-clock changes from shortening or stretching the wait.
static long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int hook_deliver(const char *socket, const char *msg, const char *number, int wait_ms, char *status,
                 size_t statuslen, char *err, size_t errlen) {
    status[0] = '\0';
    // With wait_ms 0 there is exactly one attempt. With 1000 there are about five, each followed
    // by a 250 ms pause.
    long long give_up = now_ms() + wait_ms;
    struct ubus_context *ctx;
    uint32_t id = 0;
    for (;;) {
        ctx = ubus_connect(socket);
        if (ctx && ubus_lookup_id(ctx, "ubus_dio_obj", &id) == UBUS_STATUS_OK)
            break;
        bool connected = ctx != nullptr;
        if (ctx)
            ubus_free(ctx);
        if (now_ms() >= give_up) {
            // The message reflects only the last attempt: the bus was reachable but the object was
            // missing, or connecting failed.
            snprintf(err, errlen, "%s", connected ? "the daemon is not on the bus" : "no bus");
            return -1;
        }
        struct timespec pause = {0, RETRY_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }

    struct blob_buf b;
    // Zeroed before blob_buf_init so the buffer does not start from leftover stack contents.
    memset(&b, 0, sizeof(b));
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "msg", msg);
    blobmsg_add_string(&b, "number", number);
    CallReply reply = {status, statuslen};
    // Made once only: a call that timed out may still have been carried out.
    int rc = ubus_invoke(ctx, id, "ubus_dio_method", b.head, on_reply, &reply, CALL_TIMEOUT_MS);
    blob_buf_free(&b);
    ubus_free(ctx);
    if (rc != UBUS_STATUS_OK) {
        snprintf(err, errlen, "the call failed: %s", ubus_strerror(rc));
        return -1;
    }
    // Success can still leave status empty when the reply carried no status string.
    return 0;
}

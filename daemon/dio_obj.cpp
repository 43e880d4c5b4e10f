// SPDX-License-Identifier: ISC
// Bus object "ubus_dio_obj": the SMS-receiving component hands each SMS in
// here.
#include "daemon/dio_obj.h"

#include <stdio.h>

#include "daemon/sms_command.h"

enum { DIO_MSG, DIO_NUMBER, __DIO_MAX };

// In the order of the enum: C++ has no array designators.
static const struct blobmsg_policy dio_policy[__DIO_MAX] = {
    {.name = "msg", .type = BLOBMSG_TYPE_STRING},    // DIO_MSG
    {.name = "number", .type = BLOBMSG_TYPE_STRING}, // DIO_NUMBER
};

static struct blob_buf dio_buf;
static const char dio_reply[] = "Request is being processed!";

static int ubus_dio_method(struct ubus_context *ctx, struct ubus_object *,
                           struct ubus_request_data *req, const char *, struct blob_attr *msg) {
    struct blob_attr *tb[__DIO_MAX];
    if (blobmsg_parse(dio_policy, __DIO_MAX, tb, blob_data(msg), blob_len(msg)) < 0) {
        puts("Failed to parse incoming data");
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    printf("Receive msg from caller: ");
    if (!tb[DIO_MSG] || !tb[DIO_NUMBER]) {
        puts("Missing msg or number fields");
        return UBUS_STATUS_INVALID_ARGUMENT;
    }
    handle_sms_command(blobmsg_get_string(tb[DIO_MSG]), blobmsg_get_string(tb[DIO_NUMBER]));

    // Answered only now: the reply SMS files are already in the spool.
    blob_buf_init(&dio_buf, 0);
    blobmsg_add_field(&dio_buf, BLOBMSG_TYPE_STRING, "status", dio_reply, sizeof(dio_reply));
    ubus_send_reply(ctx, req, dio_buf.head);
    blob_buf_free(&dio_buf);
    return UBUS_STATUS_OK;
}

static const struct ubus_method dio_methods[] = {
    UBUS_METHOD("ubus_dio_method", ubus_dio_method, dio_policy),
};

static struct ubus_object_type dio_type = UBUS_OBJECT_TYPE("ubus_dio_obj", dio_methods);

struct ubus_object ubus_dio_obj = {
    .name = "ubus_dio_obj",
    .type = &dio_type,
    .methods = dio_methods,
    .n_methods = ARRAY_SIZE(dio_methods),
};

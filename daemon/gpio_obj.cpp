// SPDX-License-Identifier: ISC
// Bus object "gpio": answers "status" from the sampler's caches, never from
// the hardware.
#include "daemon/gpio_obj.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "dio/dio.h"

// Re-initialised and freed within each status call, so no content outlives a request.
static struct blob_buf gpio_buf;

// The 32-bit value is stored in network byte order, hence htonl; the field is 4 bytes.
static void gpio_add_u32(const char *name, uint32_t value) {
    uint32_t be = htonl(value);
    blobmsg_add_field(&gpio_buf, BLOBMSG_TYPE_INT32, name, &be, sizeof(be));
}

// It reads only the atomics cached_di and cached_do. The printed values are loaded a second time,
// so they can differ from the ones sent.
static int gpio_status(struct ubus_context *ctx, struct ubus_object *,
                       struct ubus_request_data *req, const char *, struct blob_attr *) {
    puts("GPIO UBUS: Received GPIO status request");
    blob_buf_init(&gpio_buf, 0);
    puts("blob_buf_init successfully");
    gpio_add_u32("DI_value", cached_di.load());
    gpio_add_u32("DO_value", cached_do.load());
    printf("GPIO UBUS: Returning DI=%d, DO=%d\n", cached_di.load(), cached_do.load());
    ubus_send_reply(ctx, req, gpio_buf.head);
    blob_buf_free(&gpio_buf);
    puts("GPIO UBUS: GPIO status request completed");
    return UBUS_STATUS_OK;
}

static const struct ubus_method gpio_methods[] = {
    UBUS_METHOD_NOARG("status", gpio_status),
};

static struct ubus_object_type gpio_type = UBUS_OBJECT_TYPE("gpio", gpio_methods);

// Registered by main alongside ubus_dio_obj; its one method takes no arguments.
struct ubus_object gpio_obj = {
    .name = "gpio",
    .type = &gpio_type,
    .methods = gpio_methods,
    .n_methods = ARRAY_SIZE(gpio_methods),
};

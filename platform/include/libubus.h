// SPDX-License-Identifier: ISC
/* Bus client calls of the host bus stand-in. */
#pragma once

#include <stdint.h>

#include "libubox/blobmsg.h"
#include "libubox/uloop.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
#define UBUS_MAX_OBJECTS 16

enum ubus_msg_status {
    UBUS_STATUS_OK,
    UBUS_STATUS_INVALID_COMMAND,
    UBUS_STATUS_INVALID_ARGUMENT,
    UBUS_STATUS_METHOD_NOT_FOUND,
    UBUS_STATUS_NOT_FOUND,
    UBUS_STATUS_NO_DATA,
    UBUS_STATUS_PERMISSION_DENIED,
    UBUS_STATUS_TIMEOUT,
    UBUS_STATUS_NOT_SUPPORTED,
    UBUS_STATUS_UNKNOWN_ERROR,
    UBUS_STATUS_CONNECTION_FAILED,
    UBUS_STATUS_NO_MEMORY,
    UBUS_STATUS_PARSE_ERROR,
    UBUS_STATUS_SYSTEM_ERROR,
    __UBUS_STATUS_LAST
};

struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct ubus_queued_call;

typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj,
                              struct ubus_request_data *req, const char *method,
                              struct blob_attr *msg);

struct ubus_method {
    const char *name;
    ubus_handler_t handler;
    unsigned long mask;
    unsigned long tags;
    const struct blobmsg_policy *policy;
    int n_policy;
};

struct ubus_object_type {
    const char *name;
    uint32_t id;
    const struct ubus_method *methods;
    int n_methods;
};

struct ubus_object {
    const char *name;
    uint32_t id;
    const char *path;
    struct ubus_object_type *type;
    const struct ubus_method *methods;
    int n_methods;
};

/* One incoming call, as handed to a method handler. */
struct ubus_request_data {
    uint32_t object;
    uint32_t peer; /* the broker's id of this call */
    uint16_t seq;
};

struct ubus_context {
    struct uloop_fd sock;
    uint32_t local_id;
    uint16_t request_seq;
    void (*connection_lost)(struct ubus_context *ctx);
    struct ubus_object *objects[UBUS_MAX_OBJECTS];
    int n_objects;
    unsigned char *rx; /* receive buffer, one frame */
    unsigned int rx_size;
    /* Calls that came in during a synchronous request, run from the loop
     * once it is done. */
    struct ubus_queued_call *queued, *queued_last;
    struct uloop_timeout queued_timer;
    /* While a method handler of this connection runs, its reply frames
     * wait here and leave with the status frame in one write. */
    int held_active;
    unsigned char *held;
    size_t held_len, held_cap;
};

/* What a lookup reports of each object. */
struct ubus_object_data {
    uint32_t id;
    const char *path;
    struct blob_attr *signature; /* named table: method -> table of argument types */
};

struct ubus_request;

typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx, struct ubus_object_data *obj,
                                      void *priv);
/* Reply data of a request; type is the frame type, msg the reply's payload
 * container. The caller's priv is req->priv. */
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);

/* One request of this client (a lookup or a call) while it waits for its
 * answer. */
struct ubus_request {
    struct ubus_context *ctx;
    uint32_t peer;
    uint16_t seq;
    int status_code;
    ubus_data_handler_t data_cb;
    int fd;
    void *priv;
};

#define UBUS_METHOD(_name, _handler, _policy)                                                      \
    {                                                                                              \
        .name = _name, .handler = _handler, .mask = 0, .tags = 0, .policy = _policy,               \
        .n_policy = ARRAY_SIZE(_policy)                                                            \
    }

#define UBUS_METHOD_NOARG(_name, _handler)                                                         \
    { .name = _name, .handler = _handler, .mask = 0, .tags = 0, .policy = NULL, .n_policy = 0 }

#define UBUS_OBJECT_TYPE(_name, _methods)                                                          \
    { .name = _name, .id = 0, .methods = _methods, .n_methods = ARRAY_SIZE(_methods) }

/* Connects to the broker at path (the default socket when NULL); NULL on failure. */
struct ubus_context *ubus_connect(const char *path);
void ubus_free(struct ubus_context *ctx);

/* Registers an object; fills in obj->id. 0 on success, a status code otherwise. */
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);

/* Sends msg (a container, e.g. a blob_buf's head) as reply data of req. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg);

/* Lists the objects whose path is path (all of them when NULL). */
int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

/* Calls a method and waits up to timeout ms (0: no limit); returns the call's
 * status. This bus passes no descriptors: fd must be -1. */
int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
                   struct blob_attr *msg, ubus_data_handler_t cb, void *priv, int timeout, int fd);

static inline int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method,
                              struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
                              int timeout) {
    return ubus_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, -1);
}

/* Reads and handles one incoming frame; the socket's event callback. */
void ubus_handle_event(struct ubus_context *ctx);

static inline void ubus_add_uloop(struct ubus_context *ctx) {
    uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

const char *ubus_strerror(int error);

#ifdef __cplusplus
}
#endif

// SPDX-License-Identifier: ISC
// Bus client: connection, object registration, calls in and out.
#include "libubus.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "fdio.h"
#include "monotonic.h"
#include "proto.h"

// Indexed by ubus_msg_status, so the order of the entries must follow the enum.
static const char *const ubus_status_text[] = {
    "Success",
    "Invalid command",
    "Invalid argument",
    "Method not found",
    "Not found",
    "No response",
    "Permission denied",
    "Request timed out",
    "Operation not supported",
    "Unknown error",
    "Connection failed",
    "Out of memory",
    "Parsing message data failed",
    "System error",
};

const char *ubus_strerror(int error) {
    // Codes outside the table, negative ones included, get a generic text instead of an
    // out-of-bounds read.
    if (error < 0 || error >= __UBUS_STATUS_LAST)
        return "Unknown error";
    return ubus_status_text[error];
}

// Waits until the socket is readable: 1, 0 on time-out, -1 on error.
static int ubus_wait_readable(int fd, long long deadline) {
    // After a signal interrupts poll, the loop starts over and recomputes the time left.
    for (;;) {
        int wait = -1;
        // A negative deadline means waiting without limit, which poll takes as -1.
        if (deadline >= 0) {
            long long left = deadline - platform_now_ms();
            if (left <= 0)
                return 0;
            wait = (int)left;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

// Reads one whole frame into ctx->rx and checks it.
static int ubus_read_frame(struct ubus_context *ctx, struct ubus_frame_hdr *hdr,
                           struct blob_attr **tb) {
    // The frame header plus the payload container's header is the least that reveals the whole
    // frame length.
    uint8_t head[UBUS_FRAME_HDR_LEN + BLOB_HDR_LEN];
    if (platform_read_all(ctx->sock.fd, head, sizeof(head)) < 0)
        return -1;
    // A non-positive result fails the read; a positive one is the full frame length used to size
    // rx.
    long len = ubus_frame_check(head, sizeof(head));
    if (len <= 0)
        return -1;
    // rx only ever grows and is reused for every frame, so tb pointers from one frame are no
    // longer valid after the next read.
    if ((unsigned long)len > ctx->rx_size) {
        unsigned char *rx = (unsigned char *)realloc(ctx->rx, (size_t)len);
        if (!rx)
            return -1;
        ctx->rx = rx;
        ctx->rx_size = (unsigned)len;
    }
    // The bytes already read are copied to the front so rx holds the frame in one piece for
    // parsing.
    memcpy(ctx->rx, head, sizeof(head));
    if (platform_read_all(ctx->sock.fd, ctx->rx + sizeof(head), (size_t)len - sizeof(head)) < 0)
        return -1;
    // tb entries point into ctx->rx.
    return ubus_frame_parse(ctx->rx, (size_t)len, hdr, tb);
}

// Ends the loop only while the socket is still in it. When the broker hangs
// up on an idle client, the loop has already removed the socket, so the
// loop goes on: a program that must notice a lost bus sets its own handler.
static void ubus_default_connection_lost(struct ubus_context *ctx) {
    // When the loop has already removed the socket, nothing is ended here.
    if (ctx->sock.registered)
        uloop_end();
}

// The lost handler runs at most once: eof marks the connection as gone and later failures return
// here.
static void ubus_lost(struct ubus_context *ctx) {
    if (ctx->sock.eof)
        return;
    ctx->sock.eof = true;
    if (ctx->connection_lost)
        ctx->connection_lost(ctx);
}

// While a method handler runs, its reply frames wait in its connection and
// leave with the status frame in one write: the broker and the caller then
// wake once for the whole answer instead of once per frame.
static int ubus_hold_frame(struct ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer,
                           const struct blob_attr *msg) {
    // Each held frame is a header followed by the message container, laid out as on the wire, so
    // the whole held buffer can go out in one send.
    size_t need = ctx->held_len + UBUS_FRAME_HDR_LEN + blob_raw_len(msg);
    if (need > ctx->held_cap) {
        // held grows to exactly what is needed and is kept between calls for reuse.
        unsigned char *p = (unsigned char *)realloc(ctx->held, need);
        if (!p)
            return -1;
        ctx->held = p;
        ctx->held_cap = need;
    }
    uint8_t hdr[UBUS_FRAME_HDR_LEN];
    ubus_frame_pack_hdr(hdr, type, seq, peer);
    memcpy(ctx->held + ctx->held_len, hdr, sizeof(hdr));
    memcpy(ctx->held + ctx->held_len + sizeof(hdr), msg, blob_raw_len(msg));
    ctx->held_len = need;
    return 0;
}

// Appends the status frame behind any held reply frames and writes them all at once.
static int ubus_send_status(struct ubus_context *ctx, uint32_t peer, uint16_t seq, int status) {
    // Zeroed so blob_buf_init allocates fresh storage.
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_u32(&b, UBUS_ATTR_STATUS, (uint32_t)status);
    int r = ubus_hold_frame(ctx, UBUS_MSG_STATUS, seq, peer, b.head);
    blob_buf_free(&b);
    // If the status frame cannot be held, nothing is written and -1 reaches the caller, which
    // treats it as a lost connection.
    if (r == 0)
        r = platform_send_all(ctx->sock.fd, ctx->held, ctx->held_len);
    // Emptied whether the write worked or not, so reply frames of this call never go out with a
    // later answer.
    ctx->held_len = 0;
    return r;
}

static void ubus_handle_invoke(struct ubus_context *ctx, const struct ubus_frame_hdr *hdr,
                               struct blob_attr **tb) {
    // A header-only container, length 4, is handed to handlers when a call carries no data, so msg
    // is never NULL.
    static struct blob_attr empty = {cpu_to_be32(BLOB_HDR_LEN)};
    struct ubus_object *obj = NULL;
    // A call without an object id is looked up as id 0.
    uint32_t id = tb[UBUS_ATTR_OBJID] ? blob_get_u32(tb[UBUS_ATTR_OBJID]) : 0;
    for (int i = 0; i < ctx->n_objects; i++) {
        if (ctx->objects[i]->id == id)
            obj = ctx->objects[i];
    }
    // NOT_FOUND stays when no object matches or the call names no method.
    int status = UBUS_STATUS_NOT_FOUND;
    if (obj && tb[UBUS_ATTR_METHOD]) {
        const char *name = blob_get_string(tb[UBUS_ATTR_METHOD]);
        status = UBUS_STATUS_METHOD_NOT_FOUND;
        for (int i = 0; i < obj->n_methods; i++) {
            if (strcmp(obj->methods[i].name, name) != 0)
                continue;
            struct ubus_request_data req = {id, hdr->peer, hdr->seq};
            struct blob_attr *msg = tb[UBUS_ATTR_DATA] ? tb[UBUS_ATTR_DATA] : &empty;
            // Replies the handler sends through ubus_send_reply are held until the status frame
            // below.
            ctx->held_active = 1;
            // The handler's return value becomes the status sent back to the caller.
            status = obj->methods[i].handler(ctx, obj, &req, name, msg);
            ctx->held_active = 0;
            break;
        }
    }
    // A failed write of the answer counts as a lost connection.
    if (ubus_send_status(ctx, hdr->peer, hdr->seq, status) < 0)
        ubus_lost(ctx);
}

static void ubus_dispatch(struct ubus_context *ctx, const struct ubus_frame_hdr *hdr,
                          struct blob_attr **tb) {
    // Frames of any other type that arrive outside a request are ignored.
    if (hdr->type == UBUS_MSG_INVOKE)
        ubus_handle_invoke(ctx, hdr, tb);
}

// A copy of one incoming call's frame.
struct ubus_queued_call {
    struct ubus_queued_call *next;
    size_t len;
    // A copy of header and payload container, so the call outlives the reuse of rx.
    uint8_t frame[];
};

static void ubus_run_queued(struct uloop_timeout *t) {
    // Recovers the context from the address of its embedded timer.
    struct ubus_context *ctx =
        (struct ubus_context *)((char *)t - offsetof(struct ubus_context, queued_timer));
    // One call per pass, so the loop's other work and signals are not held up.
    struct ubus_queued_call *q = ctx->queued;
    if (!q)
        return;
    ctx->queued = q->next;
    // The last call clears the tail so ubus_queue_call starts a new list; otherwise the timer is
    // re-armed for the next call.
    if (!ctx->queued)
        ctx->queued_last = NULL;
    else
        uloop_timeout_set(&ctx->queued_timer, 0);
    struct ubus_frame_hdr hdr;
    struct blob_attr *tb[UBUS_ATTR_MAX];
    // Calls queued before the connection was lost are dropped without an answer; parsing the copy
    // again points tb into the copy.
    if (!ctx->sock.eof && ubus_frame_parse(q->frame, q->len, &hdr, tb) == 0)
        ubus_dispatch(ctx, &hdr, tb);
    free(q);
}

// Keeps the call just read into ctx->rx for the loop; false when there is
// no memory for it.
static bool ubus_queue_call(struct ubus_context *ctx, size_t len) {
    struct ubus_queued_call *q = (struct ubus_queued_call *)malloc(sizeof(*q) + len);
    if (!q)
        return false;
    q->next = NULL;
    q->len = len;
    memcpy(q->frame, ctx->rx, len);
    // Appended at the tail, so queued calls run in the order they arrived.
    if (ctx->queued_last)
        ctx->queued_last->next = q;
    else
        ctx->queued = q;
    ctx->queued_last = q;
    return true;
}

static void ubus_free_queued(struct ubus_context *ctx) {
    // The timer is cancelled first so ubus_run_queued cannot reach a list that is being freed.
    uloop_timeout_cancel(&ctx->queued_timer);
    while (ctx->queued) {
        struct ubus_queued_call *q = ctx->queued;
        ctx->queued = q->next;
        free(q);
    }
    ctx->queued_last = NULL;
}

// Runs the call in ctx->rx now, or queues it behind earlier ones.
static void ubus_dispatch_or_queue(struct ubus_context *ctx, const struct ubus_frame_hdr *hdr,
                                   struct blob_attr **tb, bool queue) {
    // Frames that are not calls, or any call while queueing is off, are handled right away.
    if (!queue || hdr->type != UBUS_MSG_INVOKE) {
        ubus_dispatch(ctx, hdr, tb);
        return;
    }
    // The frame length is the header plus the payload container's raw length: a 40-byte container
    // gives UBUS_FRAME_HDR_LEN + 40.
    size_t len =
        UBUS_FRAME_HDR_LEN + blob_raw_len((struct blob_attr *)(ctx->rx + UBUS_FRAME_HDR_LEN));
    if (ubus_queue_call(ctx, len)) {
        // A 0 ms timeout runs the queue on the loop's next pass.
        uloop_timeout_set(&ctx->queued_timer, 0);
        return;
    }
    // With no memory to queue it, the call is answered at once with NO_MEMORY.
    if (ubus_send_status(ctx, hdr->peer, hdr->seq, UBUS_STATUS_NO_MEMORY) < 0)
        ubus_lost(ctx);
}

void ubus_handle_event(struct ubus_context *ctx) {
    if (ctx->sock.eof) {
        // Lost already, and the handler kept the socket in the loop.
        uloop_fd_delete(&ctx->sock);
        return;
    }
    struct ubus_frame_hdr hdr;
    struct blob_attr *tb[UBUS_ATTR_MAX];
    if (ubus_read_frame(ctx, &hdr, tb) < 0) {
        ubus_lost(ctx);
        return;
    }
    // While earlier calls wait in the queue, a new call joins them instead of overtaking them.
    ubus_dispatch_or_queue(ctx, &hdr, tb, ctx->queued != NULL);
}

static void ubus_sock_cb(struct uloop_fd *u, unsigned int) {
    // The uloop_fd is the first member of the context.
    ubus_handle_event((struct ubus_context *)u);
}

struct ubus_context *ubus_connect(const char *path) {
    if (!path)
        path = UBUS_UNIX_SOCKET;
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    // A path that would not fit sun_path with its terminator is refused rather than cut short.
    if (strlen(path) >= sizeof(sun.sun_path))
        return NULL;
    strcpy(sun.sun_path, path);
    // SOCK_CLOEXEC keeps the socket from being inherited by programs started with exec.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NULL;
    if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
        close(fd);
        return NULL;
    }
    // calloc leaves counters, buffers, the queue and the held state zero, which the rest of the
    // client starts from.
    struct ubus_context *ctx = (struct ubus_context *)calloc(1, sizeof(*ctx));
    if (!ctx) {
        close(fd);
        return NULL;
    }
    ctx->sock.fd = fd;
    ctx->sock.cb = ubus_sock_cb;
    ctx->connection_lost = ubus_default_connection_lost;
    ctx->queued_timer.cb = ubus_run_queued;
    struct ubus_frame_hdr hdr;
    struct blob_attr *tb[UBUS_ATTR_MAX];
    // The broker speaks first: a HELLO frame must arrive within 5 seconds, and its peer field
    // becomes this client's id.
    if (ubus_wait_readable(fd, platform_now_ms() + 5000) <= 0 ||
        ubus_read_frame(ctx, &hdr, tb) < 0 || hdr.type != UBUS_MSG_HELLO) {
        // ubus_free also closes fd, so it is not closed here.
        ubus_free(ctx);
        return NULL;
    }
    ctx->local_id = hdr.peer;
    return ctx;
}

void ubus_free(struct ubus_context *ctx) {
    if (!ctx)
        return;
    // Taken out of the loop first, so the loop does not watch a closed descriptor.
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    close(ctx->sock.fd);
    ubus_free_queued(ctx);
    free(ctx->rx);
    free(ctx->held);
    free(ctx);
}

// Handles one frame of a request's reply data; tb is indexed by ubus_msg_attr.
typedef void (*ubus_frame_cb)(struct ubus_request *req, struct blob_attr **tb);

// Sends a request and waits for its STATUS frame; DATA frames for it go to
// frame_cb. Calls that come in meanwhile are queued for the loop. timeout
// in ms, 0: none.
static int ubus_sync_request(struct ubus_context *ctx, uint8_t type, uint32_t peer,
                             struct blob_buf *b, struct ubus_request *req, ubus_frame_cb frame_cb,
                             int timeout, uint32_t *objid) {
    // ctx and peer are filled in even when the request fails early.
    req->ctx = ctx;
    req->peer = peer;
    if (ctx->sock.eof)
        return req->status_code = UBUS_STATUS_CONNECTION_FAILED;
    // The 16-bit sequence wraps; answers are matched to this request by it.
    uint16_t seq = req->seq = ++ctx->request_seq;
    if (ubus_frame_send(ctx->sock.fd, type, seq, peer, b->head) < 0) {
        ubus_lost(ctx);
        return req->status_code = UBUS_STATUS_CONNECTION_FAILED;
    }
    // A timeout of 0 or less means no deadline.
    long long deadline = timeout > 0 ? platform_now_ms() + timeout : -1;
    for (;;) {
        int r = ubus_wait_readable(ctx->sock.fd, deadline);
        // On a time-out the request is abandoned; answers that come later carry its old seq and
        // are dropped by the check below in later requests.
        if (r == 0)
            return req->status_code = UBUS_STATUS_TIMEOUT;
        struct ubus_frame_hdr hdr;
        struct blob_attr *tb[UBUS_ATTR_MAX];
        if (r < 0 || ubus_read_frame(ctx, &hdr, tb) < 0) {
            ubus_lost(ctx);
            return req->status_code = UBUS_STATUS_CONNECTION_FAILED;
        }
        if (hdr.type == UBUS_MSG_INVOKE) {
            // Run from the loop once this request is done, as the router's
            // library does: a handler run here could outlast the request.
            ubus_dispatch_or_queue(ctx, &hdr, tb, true);
            // A queued call is not an answer, so waiting goes on.
            continue;
        }
        // Frames with another sequence number, such as late answers to an abandoned request, are
        // dropped.
        if (hdr.seq != seq)
            continue;
        if (hdr.type == UBUS_MSG_DATA && frame_cb)
            frame_cb(req, tb);
        // The STATUS frame ends the request; its DATA frames have already gone to frame_cb.
        if (hdr.type == UBUS_MSG_STATUS) {
            if (objid && tb[UBUS_ATTR_OBJID])
                *objid = blob_get_u32(tb[UBUS_ATTR_OBJID]);
            // A STATUS frame without a status attribute is reported as UNKNOWN_ERROR.
            return req->status_code = tb[UBUS_ATTR_STATUS] ? (int)blob_get_u32(tb[UBUS_ATTR_STATUS])
                                                           : UBUS_STATUS_UNKNOWN_ERROR;
        }
    }
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj) {
    // The fixed object table is full after UBUS_MAX_OBJECTS registrations.
    if (!ctx || !obj || !obj->name || ctx->n_objects >= UBUS_MAX_OBJECTS)
        return UBUS_STATUS_INVALID_ARGUMENT;
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->name);
    if (obj->type && obj->type->name)
        blob_put_string(&b, UBUS_ATTR_OBJTYPE, obj->type->name);
    // The signature holds one named table per method, mapping each argument name to its blobmsg
    // type as a u32.
    void *sig = blob_nest_start(&b, UBUS_ATTR_SIGNATURE);
    for (int i = 0; i < obj->n_methods; i++) {
        const struct ubus_method *m = &obj->methods[i];
        void *args = blobmsg_open_table(&b, m->name);
        for (int j = 0; j < m->n_policy; j++)
            blobmsg_add_u32(&b, m->policy[j].name, (uint32_t)m->policy[j].type);
        blobmsg_close_table(&b, args);
    }
    blob_nest_end(&b, sig);
    uint32_t id = 0;
    struct ubus_request req = {};
    req.fd = -1;
    // The broker's id for the object comes back in the STATUS frame, through objid.
    int status = ubus_sync_request(ctx, UBUS_MSG_ADD_OBJECT, 0, &b, &req, NULL, 5000, &id);
    blob_buf_free(&b);
    // The object is recorded only on success, so incoming calls can find it by that id.
    if (status == UBUS_STATUS_OK) {
        obj->id = id;
        ctx->objects[ctx->n_objects++] = obj;
    }
    return status;
}

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
                    struct blob_attr *msg) {
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    // msg's payload is rewrapped as a DATA attribute; msg's own header is not sent.
    blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
    // Inside a handler the frame is held and leaves with the status; elsewhere it is sent at once.
    int r = ctx->held_active
                ? ubus_hold_frame(ctx, UBUS_MSG_DATA, req->seq, req->peer, b.head)
                : ubus_frame_send(ctx->sock.fd, UBUS_MSG_DATA, req->seq, req->peer, b.head);
    blob_buf_free(&b);
    return r < 0 ? UBUS_STATUS_CONNECTION_FAILED : UBUS_STATUS_OK;
}

// Carries the caller's callback and priv through req->priv to ubus_lookup_frame.
struct ubus_lookup_req {
    ubus_lookup_handler_t cb;
    void *priv;
};

static void ubus_lookup_frame(struct ubus_request *req, struct blob_attr **tb) {
    struct ubus_lookup_req *lookup = (struct ubus_lookup_req *)req->priv;
    // Frames that lack a path or an id are skipped.
    if (!tb[UBUS_ATTR_OBJPATH] || !tb[UBUS_ATTR_OBJID])
        return;
    struct ubus_object_data data = {blob_get_u32(tb[UBUS_ATTR_OBJID]),
                                    blob_get_string(tb[UBUS_ATTR_OBJPATH]),
                                    tb[UBUS_ATTR_SIGNATURE]};
    lookup->cb(req->ctx, &data, lookup->priv);
}

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv) {
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    if (path)
        blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
    struct ubus_lookup_req lookup = {cb, priv};
    struct ubus_request req = {};
    // req.priv carries the lookup, not the caller's priv, which travels inside it.
    req.priv = &lookup;
    req.fd = -1;
    int status =
        ubus_sync_request(ctx, UBUS_MSG_LOOKUP, 0, &b, &req, ubus_lookup_frame, 5000, NULL);
    blob_buf_free(&b);
    return status;
}

// Each match overwrites the id, so when several objects share the path the last one reported is
// kept.
static void ubus_lookup_id_cb(struct ubus_context *, struct ubus_object_data *obj, void *priv) {
    *(uint32_t *)priv = obj->id;
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id) {
    if (!path)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // When no object matches, the callback never runs and *id keeps its old value.
    return ubus_lookup(ctx, path, ubus_lookup_id_cb, id);
}

static void ubus_invoke_frame(struct ubus_request *req, struct blob_attr **tb) {
    // Frames without a DATA attribute, or with no callback set, are skipped.
    if (tb[UBUS_ATTR_DATA] && req->data_cb)
        req->data_cb(req, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
}

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
                   struct blob_attr *msg, ubus_data_handler_t cb, void *priv, int timeout, int fd) {
    // Descriptors do not travel over this bus; refuse rather than drop one.
    if (fd >= 0)
        return UBUS_STATUS_NOT_SUPPORTED;
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    // Object id, method name and the optional data form the call's payload.
    blob_put_u32(&b, UBUS_ATTR_OBJID, obj);
    blob_put_string(&b, UBUS_ATTR_METHOD, method);
    // Only msg's payload is copied, into a DATA attribute.
    if (msg)
        blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
    struct ubus_request req = {};
    req.data_cb = cb;
    req.priv = priv;
    req.fd = fd;
    // The object id also goes into the frame's peer field; timeout is passed on as it is, so 0
    // waits without limit.
    int status =
        ubus_sync_request(ctx, UBUS_MSG_INVOKE, obj, &b, &req, ubus_invoke_frame, timeout, NULL);
    blob_buf_free(&b);
    return status;
}

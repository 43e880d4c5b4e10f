// SPDX-License-Identifier: ISC
// The bus client library inside the test process, against the real broker.
#include <libubus.h>

#include <thread>

#include "daemon_fixture.h"

namespace {

ubus_context *other_ctx; // a second connection of the same process

// Replies, then closes the process's other connection before the status
// goes out: the reply held for this connection must still leave with it.
int reply_then_free_other(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                          blob_attr *) {
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "said", "hello");
    ubus_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    ubus_free(other_ctx);
    other_ctx = nullptr;
    uloop_end();
    return UBUS_STATUS_OK;
}

const ubus_method methods[] = {UBUS_METHOD_NOARG("hello", reply_then_free_other)};
ubus_object_type type = UBUS_OBJECT_TYPE("held_test", methods);
ubus_object object = {
    .name = "held_test", .type = &type, .methods = methods, .n_methods = ARRAY_SIZE(methods)};

TEST_F(DaemonTest, HeldReplyBelongsToItsConnection) {
    uloop_init();
    ubus_context *ctx = ubus_connect(nullptr);
    other_ctx = ubus_connect(nullptr);
    ASSERT_TRUE(ctx && other_ctx);
    ASSERT_EQ(ubus_add_object(ctx, &object), 0);
    uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);

    sandbox::Result r;
    std::thread caller([&] { r = ubus({"call", "held_test", "hello"}); });
    uloop_run_timeout(20000);
    caller.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n\t\"said\": \"hello\"\n}\n");
    ubus_free(ctx);
    ubus_free(other_ctx);
    uloop_done();
}

} // namespace

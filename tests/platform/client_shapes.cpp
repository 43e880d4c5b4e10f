// SPDX-License-Identifier: ISC
// The bus calls and callback types keep the shapes of the router's own
// libraries, so that the client command, the tests and any hook written
// against this build compile unchanged on the router. Building this file
// is the check; it is compiled against whichever bus headers the build uses.
#include <stdint.h>
#include <type_traits>

extern "C" {
#include <libubus.h>
}

template <typename A, typename B> constexpr bool same = std::is_same_v<A, B>;

static_assert(same<ubus_data_handler_t, void (*)(ubus_request *, int, blob_attr *)>);
static_assert(same<decltype(ubus_request::priv), void *>);
static_assert(
    same<decltype(&ubus_invoke_fd), int (*)(ubus_context *, uint32_t, const char *, blob_attr *,
                                            ubus_data_handler_t, void *, int, int)>);
static_assert(same<decltype(&ubus_invoke), int (*)(ubus_context *, uint32_t, const char *,
                                                   blob_attr *, ubus_data_handler_t, void *, int)>);
static_assert(same<decltype(&ubus_lookup_id), int (*)(ubus_context *, const char *, uint32_t *)>);
static_assert(same<ubus_lookup_handler_t, void (*)(ubus_context *, ubus_object_data *, void *)>);
static_assert(same<decltype(&ubus_lookup),
                   int (*)(ubus_context *, const char *, ubus_lookup_handler_t, void *)>);
static_assert(same<ubus_handler_t, int (*)(ubus_context *, ubus_object *, ubus_request_data *,
                                           const char *, blob_attr *)>);
static_assert(same<decltype(&ubus_connect), ubus_context *(*)(const char *)>);
static_assert(same<decltype(&ubus_free), void (*)(ubus_context *)>);
static_assert(same<decltype(&ubus_add_object), int (*)(ubus_context *, ubus_object *)>);
static_assert(
    same<decltype(&ubus_send_reply), int (*)(ubus_context *, ubus_request_data *, blob_attr *)>);
static_assert(same<decltype(ubus_context::connection_lost), void (*)(ubus_context *)>);

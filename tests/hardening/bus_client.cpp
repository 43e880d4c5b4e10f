// SPDX-License-Identifier: ISC
#include "bus_client.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <libubus.h>

#include "platform/proto.h"
#include "sandbox.h"

// Frees the context unconditionally, so a BusClient that never connected passes ubus_free its null
// context.
BusClient::~BusClient() {
    ubus_free(ctx_);
}

bool BusClient::connect() {
    ctx_ = ubus_connect(nullptr);
    return ctx_ != nullptr;
}

// Returns 0 both when the client has no context and when the lookup fails, so callers treat a 0 id
// as absent.
uint32_t BusClient::lookup(const char *path) {
    uint32_t id = 0;
    if (!ctx_ || ubus_lookup_id(ctx_, path, &id) != UBUS_STATUS_OK)
        return 0;
    return id;
}

namespace {

struct GpioReply {
    int di = -1;
    int do_value = -1;
};

// A field missing from the reply, or a reply that does not parse, leaves that GpioReply value at
// -1.
void gpio_reply(ubus_request *req, int, blob_attr *msg) {
    static const blobmsg_policy policy[] = {{"DI_value", BLOBMSG_TYPE_INT32},
                                            {"DO_value", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[2];
    if (blobmsg_parse(policy, 2, tb, blob_data(msg), (unsigned)blob_len(msg)) != 0)
        return;
    auto *r = static_cast<GpioReply *>(req->priv);
    if (tb[0])
        r->di = (int)blobmsg_get_u32(tb[0]);
    if (tb[1])
        r->do_value = (int)blobmsg_get_u32(tb[1]);
}

void sms_reply(ubus_request *req, int, blob_attr *msg) {
    static const blobmsg_policy policy[] = {{"status", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[1];
    // The string is replaced only when a "status" attribute is present; otherwise it keeps the
    // empty value that sms cleared it to.
    if (blobmsg_parse(policy, 1, tb, blob_data(msg), (unsigned)blob_len(msg)) == 0 && tb[0])
        *static_cast<std::string *>(req->priv) = blobmsg_get_string(tb[0]);
}

} // namespace

int BusClient::gpio_status(uint32_t obj, int *di, int *do_value) {
    GpioReply r;
    // Both values are copied out whatever the status, so a failed call still yields -1 for each.
    int status = ubus_invoke(ctx_, obj, "status", nullptr, gpio_reply, &r, 10000);
    *di = r.di;
    *do_value = r.do_value;
    return status;
}

int BusClient::sms(uint32_t obj, const std::string &msg, const std::string &number,
                   std::string *reply, int timeout_ms) {
    // Zeroed first, since blob_buf_init is given the buffer's existing fields.
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "msg", msg.c_str());
    blobmsg_add_string(&b, "number", number.c_str());
    // Cleared before the call so that a reply without "status", or no reply at all, leaves it
    // empty.
    reply->clear();
    int status = ubus_invoke(ctx_, obj, "ubus_dio_method", b.head, sms_reply, reply, timeout_ms);
    blob_buf_free(&b);
    return status;
}

RawClient::~RawClient() {
    close();
}

bool RawClient::connect() {
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", UBUS_UNIX_SOCKET);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // fd_ is kept even when connect fails, so close() or the destructor still releases the socket.
    return fd_ >= 0 && ::connect(fd_, (sockaddr *)&sun, sizeof sun) == 0;
}

bool RawClient::send(const std::vector<uint8_t> &bytes) {
    return sandbox::write_all(fd_, bytes.data(), bytes.size());
}

std::vector<uint8_t> RawClient::read(size_t n, int timeout_ms) {
    std::vector<uint8_t> got;
    pollfd p = {fd_, POLLIN, 0};
    // Only the first poll waits timeout_ms; later polls use 0, so the loop returns what has
    // already arrived. For example, with n=64 and 20 bytes ready, it returns those 20 bytes
    // without waiting again.
    while (got.size() < n && poll(&p, 1, got.empty() ? timeout_ms : 0) > 0) {
        uint8_t buf[4096];
        ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

bool RawClient::wait_closed(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p = {fd_, POLLIN, 0};
        // A timeout or poll error loops back to the time check, which returns false once the
        // deadline passes.
        if (poll(&p, 1, (int)left.count()) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        // End of file, or any read error other than EINTR or EAGAIN (such as a reset), counts as
        // closed; the data read is dropped.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

void RawClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Reset so that a second close, from the destructor, does nothing.
    fd_ = -1;
}

std::vector<uint8_t> bus_attr(unsigned id, const std::vector<uint8_t> &payload) {
    // The id goes in the top byte and the length, including the 4-byte header but not the padding,
    // in the low 24 bits. For a 7-byte payload the length is 11 and the vector is 12 bytes, ending
    // in one zero pad byte.
    uint32_t hdr = (uint32_t)(id << 24) | (uint32_t)(4 + payload.size());
    // Sized once and filled: growing the vector by insert makes GCC 12 at
    // -O3 see a copy out of bounds that is not there.
    std::vector<uint8_t> out((4 + payload.size() + 3) / 4 * 4, 0);
    out[0] = (uint8_t)(hdr >> 24);
    out[1] = (uint8_t)(hdr >> 16);
    out[2] = (uint8_t)(hdr >> 8);
    out[3] = (uint8_t)hdr;
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

std::vector<uint8_t> bus_frame(uint8_t type, uint16_t seq, uint32_t peer,
                               const std::vector<std::vector<uint8_t>> &attrs) {
    std::vector<uint8_t> out(UBUS_FRAME_HDR_LEN);
    ubus_frame_pack_hdr(out.data(), type, seq, peer);
    std::vector<uint8_t> payload;
    for (auto &a : attrs)
        payload.insert(payload.end(), a.begin(), a.end());
    // Each attribute is already padded, so the concatenation is wrapped whole in the root
    // attribute with id 0.
    std::vector<uint8_t> root = bus_attr(0, payload);
    out.insert(out.end(), root.begin(), root.end());
    return out;
}

long proc_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

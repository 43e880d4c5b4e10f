// SPDX-License-Identifier: ISC
// Frame checks shared by the client library and the broker.
#include "proto.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "libubox/blobmsg.h"

// Refuses a bad version or type as soon as the first or second byte arrives, before a whole header
// exists. Until the 8-byte header and the root's blob header are both present it returns 0. After
// that it returns the frame's full length: a root with a raw length of 20 gives 8 + 20 = 28.
long ubus_frame_check(const uint8_t *buf, size_t len) {
    if (len >= 1 && buf[0] != UBUS_FRAME_VERSION)
        return -1;
    if (len >= 2 && buf[1] >= UBUS_MSG_LAST)
        return -1;
    if (len < UBUS_FRAME_HDR_LEN + BLOB_HDR_LEN)
        return 0;
    const struct blob_attr *root = (const struct blob_attr *)(buf + UBUS_FRAME_HDR_LEN);
    size_t raw = blob_raw_len(root);
    // The root must be the id-0 container. Its raw length cannot be shorter than its own header,
    // and the whole frame must fit within UBUS_MAX_FRAME (256 KiB).
    if (blob_id(root) != 0 || raw < BLOB_HDR_LEN || UBUS_FRAME_HDR_LEN + raw > UBUS_MAX_FRAME)
        return -1;
    return (long)(UBUS_FRAME_HDR_LEN + raw);
}

// A string attribute needs a NUL as its last payload byte, so an empty payload is refused.
static bool ubus_attr_is_string(const struct blob_attr *attr) {
    size_t len = blob_len(attr);
    return len >= 1 && ((const char *)blob_data(attr))[len - 1] == '\0';
}

// Seq and peer are written big-endian: seq 0x1234 gives out[2] = 0x12 and out[3] = 0x34.
void ubus_frame_pack_hdr(uint8_t out[UBUS_FRAME_HDR_LEN], uint8_t type, uint16_t seq,
                         uint32_t peer) {
    out[0] = UBUS_FRAME_VERSION;
    out[1] = type;
    out[2] = (uint8_t)(seq >> 8);
    out[3] = (uint8_t)seq;
    out[4] = (uint8_t)(peer >> 24);
    out[5] = (uint8_t)(peer >> 16);
    out[6] = (uint8_t)(peer >> 8);
    out[7] = (uint8_t)peer;
}

void ubus_frame_unpack_hdr(const uint8_t in[UBUS_FRAME_HDR_LEN], struct ubus_frame_hdr *hdr) {
    hdr->version = in[0];
    hdr->type = in[1];
    hdr->seq = (uint16_t)((in[2] << 8) | in[3]);
    hdr->peer = ((uint32_t)in[4] << 24) | ((uint32_t)in[5] << 16) | ((uint32_t)in[6] << 8) | in[7];
}

int ubus_frame_parse(const uint8_t *frame, size_t len, struct ubus_frame_hdr *hdr,
                     struct blob_attr **tb) {
    // The buffer must be exactly one frame. An incomplete prefix (0) and trailing bytes past the
    // frame are both refused.
    long want = ubus_frame_check(frame, len);
    if (want <= 0 || (size_t)want != len)
        return -1;
    ubus_frame_unpack_hdr(frame, hdr);
    const struct blob_attr *root = (const struct blob_attr *)(frame + UBUS_FRAME_HDR_LEN);
    if (blob_parse_untrusted(blob_data(root), blob_len(root), tb, UBUS_ATTR_MAX) < 0)
        return -1;
    // Id 0 is skipped. Each present attribute must have its fixed shape: STATUS and OBJID are 4
    // bytes, the names are NUL-terminated strings, and DATA and SIGNATURE must hold valid blobmsg
    // payloads.
    for (int id = 1; id < UBUS_ATTR_MAX; id++) {
        const struct blob_attr *attr = tb[id];
        if (!attr)
            continue;
        bool ok = false;
        switch (id) {
        case UBUS_ATTR_STATUS:
        case UBUS_ATTR_OBJID:
            ok = blob_len(attr) == 4;
            break;
        case UBUS_ATTR_OBJPATH:
        case UBUS_ATTR_METHOD:
        case UBUS_ATTR_OBJTYPE:
            ok = ubus_attr_is_string(attr);
            break;
        case UBUS_ATTR_DATA:
        case UBUS_ATTR_SIGNATURE:
            ok = blobmsg_check_payload(blob_data(attr), blob_len(attr));
            break;
        }
        if (!ok)
            return -1;
    }
    return 0;
}

int ubus_frame_send(int fd, uint8_t type, uint16_t seq, uint32_t peer,
                    const struct blob_attr *msg) {
    uint8_t hdr[UBUS_FRAME_HDR_LEN];
    ubus_frame_pack_hdr(hdr, type, seq, peer);
    // Two iovecs send the header and the body in one sendmsg without copying them together.
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    struct iovec iov[2] = {{hdr, sizeof(hdr)}, {(void *)msg, blob_raw_len(msg)}};
    size_t left = sizeof(hdr) + blob_raw_len(msg);
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    // Loops over partial writes and retries on EINTR. Any other send error returns -1.
    while (left > 0) {
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        left -= (size_t)n;
        // Step the iovecs over what went out.
        while (n > 0 && mh.msg_iovlen > 0) {
            // With an 8-byte header and a 20-byte body, a send of 10 bytes uses up the header
            // iovec and leaves the body at base+2 with 18 bytes left.
            size_t take = (size_t)n < mh.msg_iov->iov_len ? (size_t)n : mh.msg_iov->iov_len;
            mh.msg_iov->iov_base = (char *)mh.msg_iov->iov_base + take;
            mh.msg_iov->iov_len -= take;
            n -= (ssize_t)take;
            if (mh.msg_iov->iov_len == 0) {
                mh.msg_iov++;
                mh.msg_iovlen--;
            }
        }
    }
    return 0;
}

// SPDX-License-Identifier: ISC
// Frames between bus clients and the broker: an 8-byte header, then one
// container attribute (id 0) whose payload holds the frame's attributes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libubox/blob.h"

enum ubus_msg_type {
    UBUS_MSG_HELLO,      // broker -> client: peer = the client's id
    UBUS_MSG_STATUS,     // end of a request: STATUS (and OBJID after ADD_OBJECT)
    UBUS_MSG_DATA,       // reply data of a call: DATA
    UBUS_MSG_ADD_OBJECT, // client -> broker: OBJPATH, OBJTYPE, SIGNATURE
    UBUS_MSG_LOOKUP,     // client -> broker: OBJPATH or nothing; DATA frames, then STATUS
    UBUS_MSG_INVOKE,     // caller -> broker -> owner: OBJID, METHOD, DATA
    UBUS_MSG_LAST
};

enum ubus_msg_attr {
    UBUS_ATTR_UNSPEC,
    UBUS_ATTR_STATUS,
    UBUS_ATTR_OBJPATH,
    UBUS_ATTR_OBJID,
    UBUS_ATTR_METHOD,
    UBUS_ATTR_DATA,
    UBUS_ATTR_SIGNATURE,
    UBUS_ATTR_OBJTYPE,
    UBUS_ATTR_MAX
};

struct ubus_frame_hdr {
    uint8_t version;
    uint8_t type;
    uint16_t seq;
    uint32_t peer; // request id or object id, depending on the type
};

constexpr uint8_t UBUS_FRAME_VERSION = 1;
constexpr size_t UBUS_FRAME_HDR_LEN = 8;
constexpr size_t UBUS_MAX_FRAME = 256 * 1024;

// The header as it travels: version, type, then seq and peer big-endian.
void ubus_frame_pack_hdr(uint8_t out[UBUS_FRAME_HDR_LEN], uint8_t type, uint16_t seq,
                         uint32_t peer);
void ubus_frame_unpack_hdr(const uint8_t in[UBUS_FRAME_HDR_LEN], struct ubus_frame_hdr *hdr);

// Looks at the first len bytes of a stream: the whole frame's length once
// it is known, 0 when more bytes are needed, -1 when they cannot start a
// frame.
long ubus_frame_check(const uint8_t *buf, size_t len);

// Validates a complete frame of len bytes and fills hdr and tb (indexed by
// ubus_msg_attr). Returns 0, or -1 when the frame is malformed.
int ubus_frame_parse(const uint8_t *frame, size_t len, struct ubus_frame_hdr *hdr,
                     struct blob_attr **tb);

// Writes the header and msg (a container attribute) as one frame.
int ubus_frame_send(int fd, uint8_t type, uint16_t seq, uint32_t peer, const struct blob_attr *msg);

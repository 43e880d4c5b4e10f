// SPDX-License-Identifier: ISC
// Fuzz target: the broker's frame reader (ubus_frame_check, then
// ubus_frame_parse on the frame it delimits) over arbitrary bytes, read
// the way the broker reads a stream: a frame at a time, from an aligned
// copy. A frame is either refused or has attributes wholly inside it.
#include "fuzz/bus_walk.h"

#include "platform/proto.h"

static void check_frame(const uint8_t *frame, size_t len) {
    ubus_frame_hdr hdr;
    blob_attr *tb[UBUS_ATTR_MAX];
    memset(tb, 0xa5, sizeof tb); // the parser must clear what it does not fill
    if (ubus_frame_parse(frame, len, &hdr, tb) < 0)
        return;
    bus_check(hdr.version == UBUS_FRAME_VERSION && hdr.type < UBUS_MSG_LAST, "header checked");
    const uint8_t *end = frame + len;
    for (int id = 0; id < UBUS_ATTR_MAX; id++) {
        blob_attr *attr = tb[id];
        if (!attr)
            continue;
        bus_check_attr(attr, frame + UBUS_FRAME_HDR_LEN + BLOB_HDR_LEN, end);
        bus_check((int)blob_id(attr) == id, "filed under its own id");
        switch (id) {
        case UBUS_ATTR_STATUS:
        case UBUS_ATTR_OBJID:
            bus_check(blob_len(attr) == 4, "u32 attribute size");
            (void)blob_get_u32(attr);
            break;
        case UBUS_ATTR_OBJPATH:
        case UBUS_ATTR_METHOD:
        case UBUS_ATTR_OBJTYPE: {
            const char *s = blob_get_string(attr);
            bus_check(memchr(s, '\0', blob_len(attr)) != nullptr, "string ends inside");
            break;
        }
        case UBUS_ATTR_DATA:
        case UBUS_ATTR_SIGNATURE:
            bus_walk_payload(blob_data(attr), blob_len(attr));
            break;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *stream = bus_copy(data, size);
    size_t used = 0;
    while (used < size) {
        size_t avail = size - used;
        long len = ubus_frame_check(stream + used, avail);
        // Whatever the check says of a prefix, it says of every longer one.
        for (size_t n = 0; n <= avail && n <= 16; n++) {
            long part = ubus_frame_check(stream + used, n);
            bus_check(part <= 0 || part == len, "the length, once known, stays");
            bus_check(part != -1 || len == -1, "a refused start stays refused");
        }
        if (len <= 0 || (size_t)len > avail)
            break;
        bus_check(len >= (long)(UBUS_FRAME_HDR_LEN + BLOB_HDR_LEN), "a frame holds its headers");
        uint8_t *frame = bus_copy(stream + used, (size_t)len);
        check_frame(frame, (size_t)len);
        free(frame);
        used += (size_t)len;
    }
    // The parser also meets the whole buffer as one frame.
    check_frame(stream, size);
    free(stream);
    return 0;
}

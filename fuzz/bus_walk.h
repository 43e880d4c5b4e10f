// SPDX-License-Identifier: ISC
// Shared checks of the bus fuzz targets: an attribute that a parser hands
// out lies wholly inside the buffer, and so does everything a consumer
// reaches from it (name, value, nested attributes).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "libubox/blobmsg.h"
}

static inline void bus_check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "bus fuzz: %s\n", what);
        abort();
    }
}

// [p, p + n) lies inside [lo, hi).
static inline bool bus_inside(const void *p, size_t n, const void *lo, const void *hi) {
    const char *c = static_cast<const char *>(p);
    return c >= static_cast<const char *>(lo) && c <= static_cast<const char *>(hi) &&
           n <= (size_t)(static_cast<const char *>(hi) - c);
}

// The attribute and its whole length lie inside [lo, hi).
static inline void bus_check_attr(const blob_attr *attr, const void *lo, const void *hi) {
    bus_check(bus_inside(attr, BLOB_HDR_LEN, lo, hi), "attribute header inside the buffer");
    bus_check(blob_raw_len(attr) >= BLOB_HDR_LEN, "attribute at least a header long");
    bus_check(bus_inside(attr, blob_raw_len(attr), lo, hi), "attribute inside the buffer");
}

static volatile uint64_t bus_sink;

// Reads a checked named attribute the way a method handler would, and
// walks what it nests. Everything touched lies inside the attribute.
static inline void bus_walk_named(const blob_attr *attr, int depth) {
    bus_check(depth <= BLOBMSG_MAX_DEPTH + 1, "nesting within the limit");
    const char *end = reinterpret_cast<const char *>(attr) + blob_raw_len(attr);
    bus_check(blob_len(attr) >= 3, "named attribute holds a name length and terminator");
    size_t namelen = blobmsg_namelen(attr);
    bus_check(bus_inside(blobmsg_name(attr), namelen + 1, attr, end), "name inside");
    bus_check(blobmsg_name(attr)[namelen] == '\0', "name terminated");
    bus_check(blobmsg_hdrlen(namelen) <= blob_len(attr), "value starts inside");
    const char *value = static_cast<const char *>(blobmsg_data(attr));
    size_t vlen = blobmsg_data_len(attr);
    bus_check(bus_inside(value, vlen, attr, end), "value inside");
    uint64_t sink = 0;
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_STRING:
        bus_check(vlen >= 1 && memchr(value, '\0', vlen) != nullptr, "string terminated");
        sink += strlen(blobmsg_get_string(attr));
        break;
    case BLOBMSG_TYPE_INT8:
        bus_check(vlen == 1, "int8 size");
        sink += blobmsg_get_u8(attr);
        break;
    case BLOBMSG_TYPE_INT16:
        bus_check(vlen == 2, "int16 size");
        sink += blobmsg_get_u16(attr);
        break;
    case BLOBMSG_TYPE_INT32:
        bus_check(vlen == 4, "int32 size");
        sink += blobmsg_get_u32(attr);
        break;
    case BLOBMSG_TYPE_INT64:
        bus_check(vlen == 8, "int64 size");
        sink += blobmsg_get_u64(attr);
        break;
    case BLOBMSG_TYPE_DOUBLE:
        bus_check(vlen == 8, "double size");
        sink += (uint64_t)(blobmsg_get_double(attr) != 0);
        break;
    case BLOBMSG_TYPE_TABLE:
    case BLOBMSG_TYPE_ARRAY: {
        blob_attr *child;
        blobmsg_for_each_attr(child, attr) {
            bus_check_attr(child, value, value + vlen);
            bus_walk_named(child, depth + 1);
        }
        break;
    }
    default:
        break;
    }
    // Kept, so that the reads are not dropped.
    bus_sink = bus_sink + sink;
}

// Walks a payload of named attributes that a parser accepted.
static inline void bus_walk_payload(const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    blob_attr *attr;
    blob_for_each_attr(attr, data, len) {
        bus_check_attr(attr, p, p + len);
        bus_walk_named(attr, 0);
    }
}

// A copy of the bytes in an allocation of exactly that size, aligned as
// the bus delivers messages.
static inline uint8_t *bus_copy(const uint8_t *data, size_t size) {
    uint8_t *p = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size)
        memcpy(p, data, size);
    return p;
}

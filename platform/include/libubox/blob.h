// SPDX-License-Identifier: ISC
/*
 * Compact attribute format of the host bus stand-in.
 *
 * An attribute is a 4-byte big-endian header, id in the top 8 bits and the
 * length (header included, padding excluded) in the low 24 bits, followed by
 * its payload. Attributes start on 4-byte boundaries.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLOB_ALIGN 4
#define BLOB_ID_SHIFT 24
#define BLOB_LEN_MASK 0x00ffffffu
#define BLOB_HDR_LEN 4u

struct blob_attr {
    uint32_t id_len;
    char data[];
};

struct blob_buf {
    struct blob_attr *head; /* the innermost open container */
    void *buf;
    int buflen;
    int used;
};

/* The header is read with memcpy: callers may hand in unaligned bytes. */
static inline uint32_t blob_hdr(const struct blob_attr *attr) {
    uint32_t v;
    __builtin_memcpy(&v, (const void *)attr, sizeof(v));
    return be32_to_cpu(v);
}

static inline unsigned blob_id(const struct blob_attr *attr) {
    return blob_hdr(attr) >> BLOB_ID_SHIFT;
}

/* Length of the attribute with its header, without padding. */
static inline size_t blob_raw_len(const struct blob_attr *attr) {
    return blob_hdr(attr) & BLOB_LEN_MASK;
}

static inline size_t blob_pad_len(const struct blob_attr *attr) {
    return (blob_raw_len(attr) + BLOB_ALIGN - 1) & ~(size_t)(BLOB_ALIGN - 1);
}

static inline size_t blob_len(const struct blob_attr *attr) {
    return blob_raw_len(attr) - BLOB_HDR_LEN;
}

static inline void *blob_data(const struct blob_attr *attr) {
    return (void *)attr->data;
}

static inline struct blob_attr *blob_next(const struct blob_attr *attr) {
    return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

/* Walks the attributes of a payload that has already been validated. */
#define blob_for_each_attr(pos, data, len)                                                         \
    for (const char *it_ = (const char *)(data), *end_ = it_ + (len);                              \
         (size_t)(end_ - it_) >= BLOB_HDR_LEN &&                                                   \
         ((pos) = (struct blob_attr *)it_,                                                         \
         blob_raw_len(pos) >= BLOB_HDR_LEN && blob_raw_len(pos) <= (size_t)(end_ - it_));          \
         it_ +=                                                                                    \
         blob_pad_len(pos) < (size_t)(end_ - it_) ? blob_pad_len(pos) : (size_t)(end_ - it_))

int blob_buf_init(struct blob_buf *buf, int id);
void blob_buf_free(struct blob_buf *buf);

/* Appends an attribute to the open container; returns it, or NULL. */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *data, size_t len);
struct blob_attr *blob_put_u32(struct blob_buf *buf, int id, uint32_t val);
struct blob_attr *blob_put_string(struct blob_buf *buf, int id, const char *str);

/* Opens a nested container; the cookie goes to blob_nest_end. */
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);

static inline uint32_t blob_get_u32(const struct blob_attr *attr) {
    uint32_t v;
    __builtin_memcpy(&v, attr->data, sizeof(v));
    return be32_to_cpu(v);
}

static inline const char *blob_get_string(const struct blob_attr *attr) {
    return attr->data;
}

/*
 * Checks that len bytes at data hold whole attributes, each inside the
 * buffer, and fills tb[id] for ids below max (the last one of each id wins).
 * Returns the number of attributes, or -1 when the bytes are malformed.
 */
int blob_parse_untrusted(const void *data, size_t len, struct blob_attr **tb, unsigned max);

#ifdef __cplusplus
}
#endif

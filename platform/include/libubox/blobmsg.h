// SPDX-License-Identifier: ISC
/*
 * Named, typed attributes on top of the compact attribute format. The
 * payload of a named attribute starts with a 16-bit big-endian name length,
 * the name and its terminator, padded to 4 bytes; the value follows.
 */
#pragma once

#include "blob.h"

#ifdef __cplusplus
extern "C" {
#endif

enum blobmsg_type {
    BLOBMSG_TYPE_UNSPEC,
    BLOBMSG_TYPE_ARRAY,
    BLOBMSG_TYPE_TABLE,
    BLOBMSG_TYPE_STRING,
    BLOBMSG_TYPE_INT64,
    BLOBMSG_TYPE_INT32,
    BLOBMSG_TYPE_INT16,
    BLOBMSG_TYPE_INT8,
    BLOBMSG_TYPE_DOUBLE,
    __BLOBMSG_TYPE_LAST,
    BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
    BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
};

struct blobmsg_policy {
    const char *name;
    enum blobmsg_type type;
};

/* Nesting deeper than this is refused as malformed. */
#define BLOBMSG_MAX_DEPTH 32

static inline size_t blobmsg_hdrlen(size_t namelen) {
    return (2 + namelen + 1 + BLOB_ALIGN - 1) & ~(size_t)(BLOB_ALIGN - 1);
}

static inline size_t blobmsg_namelen(const struct blob_attr *attr) {
    const unsigned char *p = (const unsigned char *)attr->data;
    return ((size_t)p[0] << 8) | p[1];
}

static inline const char *blobmsg_name(const struct blob_attr *attr) {
    return attr->data + 2;
}

static inline int blobmsg_type(const struct blob_attr *attr) {
    return (int)blob_id(attr);
}

static inline void *blobmsg_data(const struct blob_attr *attr) {
    return (char *)attr->data + blobmsg_hdrlen(blobmsg_namelen(attr));
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr) {
    return blob_len(attr) - blobmsg_hdrlen(blobmsg_namelen(attr));
}

static inline size_t blobmsg_len(const struct blob_attr *attr) {
    return blobmsg_data_len(attr);
}

static inline char *blobmsg_get_string(const struct blob_attr *attr) {
    return attr ? (char *)blobmsg_data(attr) : NULL;
}

static inline uint8_t blobmsg_get_u8(const struct blob_attr *attr) {
    return *(const uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(const struct blob_attr *attr) {
    return blobmsg_get_u8(attr) != 0;
}

static inline uint16_t blobmsg_get_u16(const struct blob_attr *attr) {
    uint16_t v;
    __builtin_memcpy(&v, blobmsg_data(attr), sizeof(v));
    return be16_to_cpu(v);
}

static inline uint32_t blobmsg_get_u32(const struct blob_attr *attr) {
    uint32_t v;
    __builtin_memcpy(&v, blobmsg_data(attr), sizeof(v));
    return be32_to_cpu(v);
}

uint64_t blobmsg_get_u64(const struct blob_attr *attr);
double blobmsg_get_double(const struct blob_attr *attr);

/*
 * Matches the attributes in len bytes at data against the policy: tb[i]
 * gets the attribute named policy[i].name when its type is the policy's
 * type (or the policy's type is UNSPEC), else NULL. Returns 0, or a
 * negative value when the bytes are malformed; it never reads outside
 * [data, data + len).
 */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len);

/* Checks one named attribute (and what it nests) for well-formedness. */
bool blobmsg_check_attr(const struct blob_attr *attr, size_t avail);

/* Checks that len bytes hold whole, well-formed named attributes. */
bool blobmsg_check_payload(const void *data, size_t len);

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len);

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *str) {
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, str,
                             (unsigned)__builtin_strlen(str) + 1);
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val) {
    val = cpu_to_be32(val);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, 4);
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val) {
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}

int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val);
int blobmsg_add_double(struct blob_buf *buf, const char *name, double val);

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);
void blobmsg_close_nested(struct blob_buf *buf, void *cookie);

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name) {
    return blobmsg_open_nested(buf, name, false);
}

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name) {
    return blobmsg_open_nested(buf, name, true);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie) {
    blobmsg_close_nested(buf, cookie);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie) {
    blobmsg_close_nested(buf, cookie);
}

#define blobmsg_for_each_attr(pos, attr)                                                           \
    blob_for_each_attr(pos, blobmsg_data(attr), blobmsg_data_len(attr))

#ifdef __cplusplus
}
#endif

// SPDX-License-Identifier: ISC
// Named attributes: checking, matching against a policy, building.
#include "libubox/blobmsg.h"

#include "blob_nest.h"

#include <string.h>

// Declared ahead because the list check and the attribute check call each other for tables and
// arrays.
static bool blobmsg_check_depth(const struct blob_attr *attr, size_t avail, int depth);

// Every attribute in len bytes is whole and well-formed.
static bool blobmsg_check_list(const char *p, size_t len, int depth) {
    while (len > 0) {
        if (len < BLOB_HDR_LEN)
            return false;
        const struct blob_attr *attr = (const struct blob_attr *)p;
        size_t raw = blob_raw_len(attr);
        if (raw < BLOB_HDR_LEN || raw > len || !blobmsg_check_depth(attr, raw, depth))
            return false;
        // Same rounding as blob_pad; the last attribute may omit its padding, which the break
        // below allows.
        size_t step = (raw + BLOB_ALIGN - 1) & ~(size_t)(BLOB_ALIGN - 1);
        if (step >= len)
            break;
        p += step;
        len -= step;
    }
    return true;
}

// avail bounds every read: the attribute must fit within it, and the payload length is checked
// before any name or value byte is touched.
static bool blobmsg_check_depth(const struct blob_attr *attr, size_t avail, int depth) {
    if (avail < BLOB_HDR_LEN || blob_raw_len(attr) > avail || blob_raw_len(attr) < BLOB_HDR_LEN)
        return false;
    size_t plen = blob_len(attr);
    // The smallest payload is the two name-length bytes plus the name's terminator.
    if (plen < 3)
        return false;
    size_t namelen = blobmsg_namelen(attr);
    // The byte right after the name must be its NUL: namelen 3 needs plen of at least 6 and a NUL
    // at payload offset 5, so blobmsg_name can be used as a C string.
    if (namelen > plen - 3 || blobmsg_name(attr)[namelen] != '\0')
        return false;
    // For namelen 3, 2 + 3 + 1 = 6 rounds to 8, so the value starts 8 bytes into the payload.
    size_t hdr = blobmsg_hdrlen(namelen);
    if (hdr > plen)
        return false;
    size_t dlen = plen - hdr;
    const char *data = (const char *)attr->data + hdr;
    switch (blob_id(attr)) {
    case BLOBMSG_TYPE_UNSPEC:
        return true;
    case BLOBMSG_TYPE_STRING:
        // The value must end in its NUL, so the result of blobmsg_get_string works with C string
        // functions.
        return dlen >= 1 && data[dlen - 1] == '\0';
    case BLOBMSG_TYPE_INT8:
        return dlen == 1;
    case BLOBMSG_TYPE_INT16:
        return dlen == 2;
    case BLOBMSG_TYPE_INT32:
        return dlen == 4;
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_DOUBLE:
        return dlen == 8;
    case BLOBMSG_TYPE_TABLE:
    case BLOBMSG_TYPE_ARRAY:
        // depth starts at 0 and rises by one per table or array, so at most BLOBMSG_MAX_DEPTH
        // levels are accepted and the recursion stays bounded.
        return depth < BLOBMSG_MAX_DEPTH && blobmsg_check_list(data, dlen, depth + 1);
    default:
        // Type ids outside the known set are refused.
        return false;
    }
}

bool blobmsg_check_attr(const struct blob_attr *attr, size_t avail) {
    return blobmsg_check_depth(attr, avail, 0);
}

bool blobmsg_check_payload(const void *data, size_t len) {
    return blobmsg_check_list((const char *)data, len, 0);
}

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len) {
    // tb is cleared before any check, so even a failed parse leaves no stale pointers in it.
    if (policy_len > 0)
        memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
    // NULL data is accepted only with zero length, and then parses as an empty message.
    if (!data && len)
        return -1;
    // Everything is validated up front; the loop below then reads only bytes already checked.
    if (!blobmsg_check_payload(data, len))
        return -1;
    struct blob_attr *attr;
    blob_for_each_attr(attr, data, len) {
        // Each attribute is compared with every policy entry, so duplicate policy names all match,
        // and a name repeated in the input leaves its last fitting attribute in tb.
        for (int i = 0; i < policy_len; i++) {
            if (!policy[i].name || strcmp(policy[i].name, blobmsg_name(attr)) != 0)
                continue;
            // A name that matches with the wrong type is skipped; tb[i] stays NULL unless another
            // attribute fits.
            if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != blobmsg_type(attr))
                continue;
            tb[i] = attr;
        }
    }
    return 0;
}

// Starts a named attribute of type with room for len bytes of value.
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name, size_t len,
                                     void **value) {
    // A NULL name is stored as the empty name.
    if (!name)
        name = "";
    size_t namelen = strlen(name);
    // The name length has to fit the 16-bit field.
    if (namelen > 0xffff)
        return NULL;
    size_t hdr = blobmsg_hdrlen(namelen);
    // blob_put with NULL data only reserves the space; the name is written here and the value by
    // the caller through *value.
    struct blob_attr *attr = blob_put(buf, type, NULL, hdr + len);
    if (!attr)
        return NULL;
    unsigned char *p = (unsigned char *)attr->data;
    // Zeroing the name area supplies the terminator and the padding after the name.
    memset(p, 0, hdr);
    // The name length goes out big-endian, high byte first.
    p[0] = (unsigned char)(namelen >> 8);
    p[1] = (unsigned char)namelen;
    memcpy(p + 2, name, namelen);
    *value = p + hdr;
    return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len) {
    void *value;
    if (!blobmsg_new(buf, type, name, len, &value))
        return -1;
    // With len 0 no copy is made, so data may be NULL for an empty value.
    if (len)
        memcpy(value, data, len);
    return 0;
}

int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val) {
    unsigned char be[8];
    // Written high byte first: 0x0102 becomes 00 00 00 00 00 00 01 02.
    for (int i = 0; i < 8; i++)
        be[i] = (unsigned char)(val >> (56 - 8 * i));
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, be, 8);
}

int blobmsg_add_double(struct blob_buf *buf, const char *name, double val) {
    uint64_t bits;
    // memcpy takes the double's bit pattern unchanged; it is then sent big-endian like a u64.
    memcpy(&bits, &val, sizeof(bits));
    unsigned char be[8];
    for (int i = 0; i < 8; i++)
        be[i] = (unsigned char)(bits >> (56 - 8 * i));
    return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, be, 8);
}

uint64_t blobmsg_get_u64(const struct blob_attr *attr) {
    // Assembled byte by byte from the big-endian value, matching blobmsg_add_u64 and needing no
    // alignment.
    const unsigned char *p = (const unsigned char *)blobmsg_data(attr);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

double blobmsg_get_double(const struct blob_attr *attr) {
    uint64_t bits = blobmsg_get_u64(attr);
    double v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array) {
    void *value;
    if (!buf->head)
        return NULL;
    // The enclosing container's offset is taken before blobmsg_new may move the buffer.
    size_t parent = blob_head_offset(buf);
    struct blob_attr *attr =
        blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &value);
    return attr ? blob_nest_enter(buf, parent, attr) : NULL;
}

void blobmsg_close_nested(struct blob_buf *buf, void *cookie) {
    // While the table or array was open, blob_new kept its length current; this brings the
    // enclosing container up to date and reopens it.
    blob_nest_end(buf, cookie);
}

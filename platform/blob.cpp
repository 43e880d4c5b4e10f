// SPDX-License-Identifier: ISC
// Building and checking attributes of the compact format.
#include "libubox/blob.h"

#include "blob_nest.h"

#include <stdlib.h>
#include <string.h>

// Extra slack added on every growth, so a run of small appends does not call realloc each time.
static constexpr int BLOB_BUF_CHUNK = 256;

// Packs id into the top 8 bits and len into the low 24, then stores the word big-endian; bits of
// len above the mask are dropped, so callers check the length before calling.
static void blob_set_hdr(struct blob_attr *attr, unsigned id, size_t len) {
    attr->id_len = cpu_to_be32((uint32_t)(id << BLOB_ID_SHIFT) | (uint32_t)(len & BLOB_LEN_MASK));
}

// Rounds up to a multiple of BLOB_ALIGN: 9 becomes 12, 12 stays 12.
static size_t blob_pad(size_t len) {
    return (len + BLOB_ALIGN - 1) & ~(size_t)(BLOB_ALIGN - 1);
}

// Makes room for len more bytes; head is re-pointed after a move.
static bool blob_buf_grow(struct blob_buf *buf, size_t len) {
    // With enough room already there is no realloc, so pointers into the buffer stay valid.
    if ((size_t)buf->used + len <= (size_t)buf->buflen)
        return true;
    // Growth is refused once the data could no longer be described by a 24-bit length.
    if ((size_t)buf->used + len > BLOB_LEN_MASK)
        return false;
    // For used 20 and len 16 this is 20 + 16 + 256 = 292, already a multiple of 4.
    size_t size = blob_pad((size_t)buf->used + len + BLOB_BUF_CHUNK);
    // head is kept as an offset because realloc may move the block; any attribute pointer a caller
    // kept from an earlier blob_put refers to the old block after such a move.
    ptrdiff_t head_off = (char *)buf->head - (char *)buf->buf;
    void *p = realloc(buf->buf, size);
    if (!p)
        return false;
    buf->buf = p;
    buf->buflen = (int)size;
    buf->head = (struct blob_attr *)((char *)p + head_off);
    return true;
}

// A buffer left over from an earlier init is reused and only emptied; when buf->buf is NULL,
// buflen and head are cleared so the first growth allocates from nothing.
int blob_buf_init(struct blob_buf *buf, int id) {
    if (!buf->buf) {
        buf->buflen = 0;
        buf->head = NULL;
    }
    buf->used = 0;
    buf->head = (struct blob_attr *)buf->buf;
    if (!blob_buf_grow(buf, BLOB_HDR_LEN))
        return -1;
    // Set again after growing, because realloc may have moved the block.
    buf->head = (struct blob_attr *)buf->buf;
    // The root container starts out holding only its own header.
    blob_set_hdr(buf->head, (unsigned)id, BLOB_HDR_LEN);
    buf->used = BLOB_HDR_LEN;
    return 0;
}

// Leaves the struct ready for another blob_buf_init.
void blob_buf_free(struct blob_buf *buf) {
    free(buf->buf);
    buf->buf = NULL;
    buf->head = NULL;
    buf->buflen = 0;
    buf->used = 0;
}

// Appends a new attribute at the end of the buffer, inside the open
// container, which always ends where the buffer ends.
static struct blob_attr *blob_new(struct blob_buf *buf, int id, size_t payload) {
    size_t len = BLOB_HDR_LEN + payload;
    size_t pad = blob_pad(len);
    // The extra BLOB_ALIGN covers the up to 3 padding bytes skipped before the new attribute.
    if (!buf->head || payload > BLOB_LEN_MASK || !blob_buf_grow(buf, pad + BLOB_ALIGN))
        return NULL;
    // The container's length excludes padding; step over it first.
    size_t start = (size_t)buf->used;
    // After a 9-byte attribute at offset 4, used is 13 and the new attribute starts at 16.
    start = blob_pad(start);
    struct blob_attr *attr = (struct blob_attr *)((char *)buf->buf + start);
    blob_set_hdr(attr, (unsigned)id, len);
    // The trailing padding is zeroed, so the bytes sent never carry leftover buffer contents.
    memset((char *)attr + len, 0, pad - len);
    buf->used = (int)(start + len);
    size_t head_off = (size_t)((char *)buf->head - (char *)buf->buf);
    // Only the innermost open container's length is updated here; each outer one is brought up to
    // date by blob_nest_end when the container inside it closes.
    blob_set_hdr(buf->head, blob_id(buf->head), (size_t)buf->used - head_off);
    return attr;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *data, size_t len) {
    struct blob_attr *attr = blob_new(buf, id, len);
    // With NULL data the payload is left for the caller to fill, as blobmsg_new does.
    if (attr && data && len)
        memcpy(attr->data, data, len);
    return attr;
}

struct blob_attr *blob_put_u32(struct blob_buf *buf, int id, uint32_t val) {
    // Stored big-endian, so blob_get_u32 reads the same value on any host.
    val = cpu_to_be32(val);
    return blob_put(buf, id, &val, sizeof(val));
}

struct blob_attr *blob_put_string(struct blob_buf *buf, int id, const char *str) {
    // The terminator is stored too, so blob_get_string can hand out the payload as it is.
    return blob_put(buf, id, str, strlen(str) + 1);
}

size_t blob_head_offset(const struct blob_buf *buf) {
    return (size_t)((char *)buf->head - (char *)buf->buf);
}

void *blob_nest_enter(struct blob_buf *buf, size_t parent_off, struct blob_attr *attr) {
    buf->head = attr;
    // The cookie is the parent's offset plus one, so that 0 means failure.
    return (void *)(uintptr_t)(parent_off + 1);
}

void *blob_nest_start(struct blob_buf *buf, int id) {
    if (!buf->head)
        return NULL;
    size_t parent = blob_head_offset(buf);
    // Starts with an empty payload; blob_new lengthens it as children are appended while it is the
    // head.
    struct blob_attr *attr = blob_new(buf, id, 0);
    return attr ? blob_nest_enter(buf, parent, attr) : NULL;
}

void blob_nest_end(struct blob_buf *buf, void *cookie) {
    if (!cookie || !buf->head)
        return;
    size_t parent_off = (uintptr_t)cookie - 1;
    struct blob_attr *parent = (struct blob_attr *)((char *)buf->buf + parent_off);
    // Brings the outer container's length up to the end of the data, covering the nested container
    // that was just closed.
    blob_set_hdr(parent, blob_id(parent), (size_t)buf->used - parent_off);
    buf->head = parent;
}

int blob_parse_untrusted(const void *data, size_t len, struct blob_attr **tb, unsigned max) {
    const char *p = (const char *)data;
    int count = 0;
    // Cleared first, so ids that are absent from the input read as NULL.
    if (tb)
        memset(tb, 0, sizeof(*tb) * max);
    while (len > 0) {
        if (len < BLOB_HDR_LEN)
            return -1;
        struct blob_attr *attr = (struct blob_attr *)p;
        size_t raw = blob_raw_len(attr);
        // A length shorter than a header, one running past the input, or an id too large for tb
        // fails the whole parse.
        if (raw < BLOB_HDR_LEN || raw > len || blob_id(attr) >= max)
            return -1;
        if (tb)
            tb[blob_id(attr)] = attr;
        count++;
        size_t step = blob_pad(raw);
        // The last attribute may end without its padding; stopping here keeps len from wrapping
        // below zero.
        if (step >= len)
            break;
        p += step;
        len -= step;
    }
    return count;
}

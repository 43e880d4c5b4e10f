// SPDX-License-Identifier: ISC
// How blob and blobmsg open a container inside a buffer; not part of the
// libraries' interface.
#pragma once

#include <stddef.h>

#include "libubox/blob.h"

// Where the open container starts, as an offset that survives the buffer
// being moved when it grows.
__attribute__((visibility("hidden"))) size_t blob_head_offset(const struct blob_buf *buf);

// Makes attr, just appended, the open container; returns the cookie that
// blob_nest_end takes to reopen the container at parent_off (never none).
__attribute__((visibility("hidden"))) void *blob_nest_enter(struct blob_buf *buf, size_t parent_off,
                                                            struct blob_attr *attr);

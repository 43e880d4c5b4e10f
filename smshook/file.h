// SPDX-License-Identifier: ISC
// Reading a whole small file, as the hook does with its configuration and
// with each message.
#pragma once

#include <stddef.h>

// Reads the file at path into buf (cap bytes). Returns its length, -1 with
// errno set when it cannot be read, or -2 when it holds more than cap - 1
// bytes.
long hook_read_file(const char *path, char *buf, size_t cap);

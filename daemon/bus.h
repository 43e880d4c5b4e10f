// SPDX-License-Identifier: ISC
// The bus headers are C; the daemon is C++.
#pragma once

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubus.h>
}

// SPDX-License-Identifier: ISC
// Hands one SMS to the daemon over the bus.
#pragma once

#include <stddef.h>

// Calls ubus_dio_obj.ubus_dio_method with msg and number. Waits up to
// wait_ms for the bus and the daemon's object to be there (at boot the
// SMS service may start first), then makes the call once, with a time-out
// that covers the daemon's pause after each reply. Returns 0 with the
// daemon's "status" in status, or -1 with a reason in err.
int hook_deliver(const char *socket, const char *msg, const char *number, int wait_ms, char *status,
                 size_t statuslen, char *err, size_t errlen);

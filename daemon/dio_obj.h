// SPDX-License-Identifier: ISC
#pragma once

#include "daemon/bus.h"

// Bus object "ubus_dio_obj": method "ubus_dio_method" takes one SMS (msg,
// number) and answers once the reply SMS is in the spool.
extern struct ubus_object ubus_dio_obj;

// SPDX-License-Identifier: ISC
#pragma once

#include "daemon/bus.h"

// Bus object "gpio": method "status" reports the sampled line values.
extern struct ubus_object gpio_obj;

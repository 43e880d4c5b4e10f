// SPDX-License-Identifier: ISC
// The timed measures over the bus: the round trip beside its ping-pong
// reference, and the toggle's delay after a command's reply.
#pragma once

#include <stdint.h>
#include <string>

extern "C" {
#include <libubus.h>
}

struct Watcher;

// Row 1: gpio.status calls and the ping-pong in alternating blocks; keys
// start with bus/pp plus suffix ("free" adds the cross-core ping-pong).
void bench_round_trip(struct ubus_context *ctx, uint32_t gpio_id, int calls, int blocks,
                      const std::string &suffix);

// Row 5: "do 1 1" commands one after the other, each timed from its bus
// reply to the toggle's log line seen by the watcher.
void bench_toggle(struct ubus_context *ctx, Watcher *w, int commands);

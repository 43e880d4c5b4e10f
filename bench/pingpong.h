// SPDX-License-Identifier: ISC
// The reference for the bus round trip: a plain AF_UNIX ping-pong with
// requests and replies of the bus call's sizes.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Starts the answering process; *client_fd is this end of the socket.
pid_t start_pingpong(size_t req, size_t rep, int *client_fd);

// One request and its reply; dies when the exchange fails.
void pingpong_once(int fd, const void *out, size_t req, void *in, size_t rep);

// The ping-pong with its two ends held on two different cores (ppcross.*);
// nothing on a machine with one core.
void pingpong_cross_core(size_t req, size_t rep, int calls);

// SPDX-License-Identifier: ISC
/* Small helpers shared by the bus stand-in headers. */
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

#define cpu_to_be32(x) htonl(x)
#define be32_to_cpu(x) ntohl(x)
#define cpu_to_be16(x) htons(x)
#define be16_to_cpu(x) ntohs(x)

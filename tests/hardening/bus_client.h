// SPDX-License-Identifier: ISC
// In-process bus client and process probes for the hardening tests: many
// calls over one connection without a process per call, raw connections
// that misbehave, and the descriptor and memory counts of a process.
#pragma once

#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct ubus_context;

class BusClient {
  public:
    BusClient() = default;
    BusClient(const BusClient &) = delete;
    BusClient &operator=(const BusClient &) = delete;
    ~BusClient();

    // Connects to the default bus socket; false on failure.
    bool connect();
    // The object's id, or 0 when it is not on the bus.
    uint32_t lookup(const char *path);

    // gpio status: the call's status; the two values when it is 0.
    int gpio_status(uint32_t obj, int *di, int *do_value);
    // ubus_dio_method with msg and number: the call's status and the reply's
    // "status" text (empty when there was none).
    int sms(uint32_t obj, const std::string &msg, const std::string &number, std::string *reply,
            int timeout_ms = 30000);

  private:
    ubus_context *ctx_ = nullptr;
};

// A connection to the broker that speaks no protocol: raw bytes only.
class RawClient {
  public:
    RawClient() = default;
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    ~RawClient();

    bool connect();
    bool send(const std::vector<uint8_t> &bytes);
    // Reads up to n bytes of what has arrived, waiting at most timeout_ms
    // for the first.
    std::vector<uint8_t> read(size_t n, int timeout_ms);
    // Reads and drops what the broker sends until it closes the connection
    // (true) or timeout_ms passes (false).
    bool wait_closed(int timeout_ms);
    void close();

  private:
    int fd_ = -1;
};

// One frame as a client writes it: header, then a container of attrs.
std::vector<uint8_t> bus_frame(uint8_t type, uint16_t seq, uint32_t peer,
                               const std::vector<std::vector<uint8_t>> &attrs);
// A compact attribute with its padding.
std::vector<uint8_t> bus_attr(unsigned id, const std::vector<uint8_t> &payload);

// VmRSS of the process in KiB, or -1.
long proc_rss_kib(pid_t pid);

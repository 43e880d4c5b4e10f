// SPDX-License-Identifier: ISC
#include "measures.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}
#include "harness.h"
#include "pingpong.h"
#include "proto.h"
#include "procfs.h"
#include "stats.h"
#include "watch.h"

static struct blob_buf call_buf;

static void count_reply(struct ubus_request *req, int, struct blob_attr *) {
    ++*(int *)req->priv;
}

static int call_status(struct ubus_context *ctx, uint32_t id) {
    int replies = 0;
    blob_buf_init(&call_buf, 0);
    int st = ubus_invoke(ctx, id, "status", call_buf.head, count_reply, &replies, 5000);
    return st == 0 && replies == 1 ? 0 : (st != 0 ? st : -1);
}

// Row 1. Both loops run in alternating blocks so that a change of load on
// the machine falls on both alike. Keys start with bus/pp plus suffix.
void bench_round_trip(struct ubus_context *ctx, uint32_t gpio_id, int calls, int blocks,
                      const std::string &suffix) {
    auto key = [&](const char *what, const char *stat) {
        return std::string(what) + suffix + "." + stat;
    };
    const int warmup = std::max(200, calls / 20);
    long long r0, own0, r1, own1;
    self_io(&r0, &own0);
    for (int i = 0; i < warmup; i++) {
        if (call_status(ctx, gpio_id) != 0)
            die("gpio status call failed");
    }
    self_io(&r1, &own1);
    // The first /proc read counts in the second snapshot's rchar.
    size_t rep = (size_t)((r1 - r0 - own0) / warmup);
    // The request is the frame that the client library sends for the call.
    struct blob_buf frame = {};
    blob_buf_init(&call_buf, 0);
    blob_buf_init(&frame, 0);
    blob_put_u32(&frame, UBUS_ATTR_OBJID, gpio_id);
    blob_put_string(&frame, UBUS_ATTR_METHOD, "status");
    blob_put(&frame, UBUS_ATTR_DATA, blob_data(call_buf.head), blob_len(call_buf.head));
    size_t req = UBUS_FRAME_HDR_LEN + blob_raw_len(frame.head);
    blob_buf_free(&frame);
    put(key("bus", "req_bytes").c_str(), (double)req);
    put(key("bus", "rep_bytes").c_str(), (double)rep);

    int pp_fd;
    pid_t pp = start_pingpong(req, rep, &pp_fd);
    std::vector<char> out(req, 'q'), in(rep);
    for (int i = 0; i < warmup; i++) {
        pingpong_once(pp_fd, out.data(), req, in.data(), rep);
    }

    long long busy0, total0, busy1, total1;
    machine_cpu(&busy0, &total0);
    std::vector<double> bus_t, pp_t;
    bus_t.reserve((size_t)calls);
    pp_t.reserve((size_t)calls);
    double bus_sum = 0, pp_sum = 0;
    int per_block = (calls + blocks - 1) / blocks;
    for (int b = 0; b < blocks; b++) {
        int n = std::min(per_block, calls - b * per_block);
        double start = now_s();
        for (int i = 0; i < n; i++) {
            double t0 = now_s();
            if (call_status(ctx, gpio_id) != 0)
                die("gpio status call failed");
            bus_t.push_back(now_s() - t0);
        }
        bus_sum += now_s() - start;
        start = now_s();
        for (int i = 0; i < n; i++) {
            double t0 = now_s();
            pingpong_once(pp_fd, out.data(), req, in.data(), rep);
            pp_t.push_back(now_s() - t0);
        }
        pp_sum += now_s() - start;
    }
    machine_cpu(&busy1, &total1);
    close(pp_fd);
    stop(pp);
    if (suffix == "free")
        pingpong_cross_core(req, rep, calls);
    // How many cores were busy meanwhile, this benchmark's own processes
    // included: about one is ours, the rest is other load on the machine.
    if (total1 > total0)
        put(key("bus", "busy_cores").c_str(), (double)(busy1 - busy0) / (double)(total1 - total0) *
                                                  (double)sysconf(_SC_NPROCESSORS_ONLN));

    Stats bs = stats_of(bus_t), ps = stats_of(pp_t);
    put(key("bus", "calls").c_str(), (double)bus_t.size());
    put(key("bus", "median_us").c_str(), bs.median * 1e6);
    put(key("bus", "p99_us").c_str(), bs.p99 * 1e6);
    put(key("bus", "rate").c_str(), (double)bus_t.size() / bus_sum);
    put(key("pp", "median_us").c_str(), ps.median * 1e6);
    put(key("pp", "p99_us").c_str(), ps.p99 * 1e6);
    put(key("pp", "rate").c_str(), (double)pp_t.size() / pp_sum);
}

// Row 5: "do 1 1" commands one after the other; for each, the time from
// its bus reply to the toggle's log line.
void bench_toggle(struct ubus_context *ctx, Watcher *w, int commands) {
    uint32_t id = 0;
    if (ubus_lookup_id(ctx, "ubus_dio_obj", &id) != 0) {
        put_s("toggle.error", "no ubus_dio_obj on the bus");
        return;
    }
    std::vector<double> err_ms;
    for (int k = 0; k < commands; k++) {
        size_t files0, toggles0;
        {
            std::lock_guard<std::mutex> g(w->m);
            files0 = w->files.size();
            toggles0 = w->toggles.size();
        }
        // The reply data and the status leave the daemon in one write, so
        // the call returns the moment the reply is in.
        blob_buf_init(&call_buf, 0);
        blobmsg_add_string(&call_buf, "msg", "do 1 1");
        blobmsg_add_string(&call_buf, "number", "+1");
        int replies = 0;
        int st =
            ubus_invoke(ctx, id, "ubus_dio_method", call_buf.head, count_reply, &replies, 30000);
        double replied = now_s();
        if (st != 0) {
            put_s("toggle.error", std::string("the SMS call failed: ") + ubus_strerror(st));
            return;
        }
        std::unique_lock<std::mutex> g(w->m);
        bool got = w->cv.wait_for(g, std::chrono::seconds(15), [&] {
            return w->files.size() > files0 && w->toggles.size() > toggles0;
        });
        if (!got) {
            put_s("toggle.error", "no reply file or no toggle line within 15 s");
            return;
        }
        err_ms.push_back((w->toggles[toggles0] - replied - 1.0) * 1000);
    }
    Stats s = stats_of(err_ms);
    put("toggle.n", (double)err_ms.size());
    put("toggle.median_ms", s.median);
    put("toggle.max_ms", s.max);
    put("toggle.min_ms", s.min);
}

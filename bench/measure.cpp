// SPDX-License-Identifier: ISC
// "bench_run measure": runs the broker and the daemon (inside the private
// mount namespace that scripts/bench.sh sets up) and prints the results of
// rows 1, 3, 4 and 5 as key=value lines.
#include "measure.h"

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

extern "C" {
#include <libubus.h>
}
#include "harness.h"
#include "measures.h"
#include "procfs.h"
#include "watch.h"

static const char *const SPOOL_DIR = "/var/spool/sms/outgoing";
static const char *const BUS_SOCKET = "/var/run/ubus/ubus.sock";

int measure(int argc, char **argv) {
    std::string bin, ref, musl, musl_ref, musl_ref_dyn, logdir = "/tmp";
    int calls = 20000, blocks = 10, toggles = 20;
    double settle = 10, window = 30;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--bin")
            bin = v;
        else if (k == "--ref")
            ref = v;
        else if (k == "--musl")
            musl = v;
        else if (k == "--musl-ref")
            musl_ref = v;
        else if (k == "--musl-ref-dynamic")
            musl_ref_dyn = v;
        else if (k == "--logs")
            logdir = v;
        else if (k == "--calls")
            calls = atoi(v.c_str());
        else if (k == "--settle")
            settle = atof(v.c_str());
        else if (k == "--cpu-window")
            window = atof(v.c_str());
        else if (k == "--toggles")
            toggles = atoi(v.c_str());
        else
            die(("unknown option " + k).c_str());
    }
    if (bin.empty() || ref.empty())
        die("usage: bench_run measure --bin DIR --ref PROGRAM [--musl DAEMON --musl-ref PROGRAM "
            "--musl-ref-dynamic PROGRAM] "
            "[--logs DIR] [--calls N] [--settle S] [--cpu-window S] [--toggles N]");
    // The spool and the bus socket must be the private ones.
    if (!exists(SPOOL_DIR) || !exists("/var/run/ubus"))
        die("run inside scripts/bench.sh: no private /run/ubus or spool directory");
    signal(SIGPIPE, SIG_IGN);
    atexit(stop_all);

    pid_t broker = spawn({bin + "/ubusd"}, -1, open_log(logdir + "/ubusd.log"));
    if (!wait_until(5, [] { return exists(BUS_SOCKET); }))
        die("the broker did not come up");
    struct ubus_context *ctx = ubus_connect(nullptr);
    if (!ctx)
        die("cannot connect to the broker");

    // Row 1, against a daemon that logs into a file in memory, as a service
    // on the router logs into RAM; a disk here would time the disk.
    {
        pid_t d = spawn({bin + "/textgate"}, open_log("/run/textgate-calls.log"),
                        open_log(logdir + "/textgate-calls.err"));
        uint32_t id = 0;
        if (!wait_until(5, [&] { return ubus_lookup_id(ctx, "gpio", &id) == 0; }))
            die("the daemon did not register gpio");
        // First free to use every core, as the scheduler places them; then
        // the client, the broker, the daemon's bus thread and the
        // ping-pong all on one core, as on a single-core router. On a
        // virtual machine a wake-up that lands on an idle core costs tens
        // of microseconds; on one core the path pays for its own work.
        bench_round_trip(ctx, id, calls, blocks, "free");
        cpu_set_t all, one;
        sched_getaffinity(0, sizeof(all), &all);
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0 ||
            sched_setaffinity(broker, sizeof(one), &one) != 0 ||
            sched_setaffinity(d, sizeof(one), &one) != 0)
            die("cannot pin the bus path to one core");
        bench_round_trip(ctx, id, calls, blocks, "");
        sched_setaffinity(0, sizeof(all), &all);
        sched_setaffinity(broker, sizeof(all), &all);
        put("daemon.calls_exit", stop(d));
    }

    // Rows 3 and 4: the idle daemon next to the reference, started together.
    Watcher w;
    int out_fd = watch_start(&w, SPOOL_DIR);
    put_s("gpio.chips", exists("/dev/gpiochip0") || exists("/dev/gpiochip1") ? "present" : "none");
    double t_start = now_s();
    pid_t d = spawn({bin + "/textgate"}, out_fd, open_log(logdir + "/textgate-idle.err"));
    close(out_fd);
    pid_t r = spawn({ref}, -1, -1);
    uint32_t gid = 0;
    if (!wait_until(5, [&] { return ubus_lookup_id(ctx, "gpio", &gid) == 0; }))
        die("the daemon did not register gpio");
    sleep_s(t_start + settle - now_s());
    long rss, pss, ref_rss, ref_pss;
    if (!mem_kb(d, &rss, &pss) || !mem_kb(r, &ref_rss, &ref_pss))
        die("cannot read smaps_rollup");
    put("idle.settle_s", settle);
    put("idle.rss_kb", (double)rss);
    put("idle.pss_kb", (double)pss);
    put("ref.rss_kb", (double)ref_rss);
    put("ref.pss_kb", (double)ref_pss);

    long long sw0, sw1, rsw0, rsw1;
    bool precise, rprecise;
    double c0 = cpu_s(d, &sw0, &precise), rc0 = cpu_s(r, &rsw0, &rprecise);
    double w0 = now_s();
    sleep_s(window);
    double c1 = cpu_s(d, &sw1, &precise), rc1 = cpu_s(r, &rsw1, &rprecise);
    double wall = now_s() - w0;
    put("cpu.window_s", wall);
    put("cpu.ms", (c1 - c0) * 1000);
    put("cpu.pct", (c1 - c0) / wall * 100);
    put("cpu.wakeups_per_s", (double)(sw1 - sw0) / wall);
    put_s("cpu.source", precise ? "sched" : "stat");
    put("ref.cpu.ms", (rc1 - rc0) * 1000);
    put("ref.cpu.pct", (rc1 - rc0) / wall * 100);
    put("ref.cpu.wakeups_per_s", (double)(rsw1 - rsw0) / wall);
    stop(r);

    // Row 5, on the same daemon.
    bench_toggle(ctx, &w, toggles);
    put("daemon.idle_exit", stop(d));

    // Row 3 again for the static musl daemon, the router's C library, next
    // to the same reference built with musl.
    if (!musl.empty() && !musl_ref.empty() && !musl_ref_dyn.empty()) {
        t_start = now_s();
        d = spawn({musl}, open_log(logdir + "/textgate-musl-idle.log"),
                  open_log(logdir + "/textgate-musl-idle.err"));
        r = spawn({musl_ref}, -1, -1);
        // The reference linked with musl's libc.so, as programs are on the
        // router, for comparison.
        pid_t rd = spawn({musl_ref_dyn}, -1, -1);
        // The object is the new daemon's once its id is not the old one's.
        uint32_t old = gid;
        if (!wait_until(5, [&] { return ubus_lookup_id(ctx, "gpio", &gid) == 0 && gid != old; }))
            die("the musl daemon did not register gpio");
        sleep_s(t_start + settle - now_s());
        if (!mem_kb(d, &rss, &pss) || !mem_kb(r, &ref_rss, &ref_pss))
            die("cannot read smaps_rollup");
        put("musl.idle.rss_kb", (double)rss);
        put("musl.idle.pss_kb", (double)pss);
        put("musl.ref.rss_kb", (double)ref_rss);
        put("musl.ref.pss_kb", (double)ref_pss);
        if (!mem_kb(rd, &ref_rss, &ref_pss))
            die("cannot read smaps_rollup");
        put("musl.refdyn.rss_kb", (double)ref_rss);
        put("musl.refdyn.pss_kb", (double)ref_pss);
        stop(rd);
        stop(r);
        put("daemon.musl_idle_exit", stop(d));
    }

    watch_stop(&w);
    FILE *f = fopen((logdir + "/textgate-idle.log").c_str(), "we");
    if (f) {
        fwrite(w.log.data(), 1, w.log.size(), f);
        fclose(f);
    }
    ubus_free(ctx);
    stop(broker);
    return 0;
}

// SPDX-License-Identifier: ISC
// Benchmark harness. "bench_run measure" runs the broker and the daemon
// (inside the private mount namespace that scripts/bench.sh sets up) and
// measures the bus round trip against a plain AF_UNIX ping-pong, the idle
// memory and CPU against a minimal three-thread program, and the toggle
// timing. It prints key=value lines. "bench_run table FILE" turns such lines
// (plus the size and board lines that scripts/bench.sh adds) into the table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubus.h>
}
#include "fdio.h"
#include "proto.h"

namespace {

const char *const SPOOL_DIR = "/var/spool/sms/outgoing";
const char *const BUS_SOCKET = "/var/run/ubus/ubus.sock";

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "bench_run: %s\n", what);
    exit(1);
}

void sleep_s(double s) {
    if (s <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- child processes --------------------------------------------------

std::vector<pid_t> children;

// Starts argv with standard output and error on the given descriptors; the
// child dies with the harness.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd) {
    pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (out_fd >= 0)
            dup2(out_fd, 1);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    children.push_back(pid);
    return pid;
}

// SIGTERM, then the exit status (-1 when it had to be killed).
int stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            children.erase(std::remove(children.begin(), children.end(), pid), children.end());
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        sleep_s(0.01);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
    return -1;
}

void stop_all() {
    while (!children.empty())
        stop(children.back());
}

int open_log(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die(("cannot create " + path).c_str());
    return fd;
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

template <class Pred> bool wait_until(double timeout_s, Pred pred) {
    double end = now_s() + timeout_s;
    while (!pred()) {
        if (now_s() > end)
            return false;
        sleep_s(0.005);
    }
    return true;
}

// ---- statistics -------------------------------------------------------

struct Stats {
    double median = 0, p99 = 0, max = 0, min = 0, mean = 0;
};

Stats stats_of(std::vector<double> v) {
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    size_t i99 = (size_t)((double)n * 0.99 + 0.999999);
    s.p99 = v[std::min(n - 1, i99 == 0 ? 0 : i99 - 1)];
    s.min = v.front();
    s.max = v.back();
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / (double)n;
    return s;
}

void put(const char *key, double value) {
    printf("%s=%.6g\n", key, value);
    fflush(stdout);
}

void put_s(const char *key, const std::string &value) {
    printf("%s=%s\n", key, value.c_str());
    fflush(stdout);
}

// ---- /proc --------------------------------------------------------------

// Bytes this process has read so far (rchar: read calls only, so the
// replies, which the client library reads, count and requests, which it
// sends with sendmsg, do not). own_read: the size of this read itself.
void self_io(long long *rchar, long long *own_read) {
    char buf[512];
    int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        die("cannot read /proc/self/io");
    buf[n] = 0;
    *rchar = 0;
    sscanf(strstr(buf, "rchar:"), "rchar: %lld", rchar);
    *own_read = n;
}

// Busy and total time of all CPUs so far, in clock ticks.
void machine_cpu(long long *busy, long long *total) {
    FILE *f = fopen("/proc/stat", "re");
    long long v[10] = {0};
    if (!f || fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1],
                     &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) < 8)
        die("cannot read /proc/stat");
    fclose(f);
    // guest and guest_nice are already part of user and nice.
    *total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    *busy = *total - v[3] - v[4];
}

// Rss and Pss of a process, in kB.
bool mem_kb(pid_t pid, long *rss, long *pss) {
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[256];
    *rss = *pss = -1;
    while (fgets(line, sizeof(line), f)) {
        sscanf(line, "Rss: %ld kB", rss);
        sscanf(line, "Pss: %ld kB", pss);
    }
    fclose(f);
    return *rss >= 0 && *pss >= 0;
}

// CPU time of all threads of a process in seconds, from the scheduler's
// per-thread runtime (nanosecond resolution) where the kernel shows it,
// else from utime+stime in clock ticks. Also counts context switches.
double cpu_s(pid_t pid, long long *switches, bool *precise) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    *switches = 0;
    *precise = true;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = dir + "/" + e->d_name;
        FILE *f = fopen((t + "/sched").c_str(), "re");
        bool found = false;
        if (f) {
            char line[256];
            while (fgets(line, sizeof(line), f)) {
                double ms;
                long long n;
                if (sscanf(line, "se.sum_exec_runtime : %lf", &ms) == 1) {
                    total += ms / 1000;
                    found = true;
                }
                if (sscanf(line, "nr_switches : %lld", &n) == 1)
                    *switches += n;
            }
            fclose(f);
        }
        if (!found) {
            *precise = false;
            FILE *s = fopen((t + "/stat").c_str(), "re");
            if (s) {
                char buf[1024];
                size_t n = fread(buf, 1, sizeof(buf) - 1, s);
                buf[n] = 0;
                fclose(s);
                // Fields after the command name: state is field 3, utime 14, stime 15.
                const char *p = strrchr(buf, ')');
                unsigned long ut = 0, stt = 0;
                if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut,
                                &stt) == 2)
                    total += (double)(ut + stt) / (double)sysconf(_SC_CLK_TCK);
            }
        }
    }
    closedir(d);
    return total;
}

// ---- the bus ------------------------------------------------------------

struct blob_buf call_buf;

void count_reply(struct ubus_request *req, int, struct blob_attr *) {
    ++*(int *)req->priv;
}

int call_status(struct ubus_context *ctx, uint32_t id) {
    int replies = 0;
    blob_buf_init(&call_buf, 0);
    int st = ubus_invoke(ctx, id, "status", call_buf.head, count_reply, &replies, 5000);
    return st == 0 && replies == 1 ? 0 : (st != 0 ? st : -1);
}

// The reference: a process that answers each request of req bytes with
// rep bytes over a connected AF_UNIX stream socket, with blocking calls.
pid_t start_pingpong(size_t req, size_t rep, int *client_fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        die("socketpair failed");
    pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(sv[0]);
        std::vector<char> in(req), out(rep, 'r');
        while (platform_read_all(sv[1], in.data(), req) == 0 &&
               platform_send_all(sv[1], out.data(), rep) == 0) {
        }
        _exit(0);
    }
    children.push_back(pid);
    close(sv[1]);
    *client_fd = sv[0];
    return pid;
}

// The ping-pong again with its two ends held on two different cores: what
// one request and reply costs when every wake-up has to reach another core.
void bench_cross_core(size_t req, size_t rep, int calls) {
    cpu_set_t all, mine, other;
    sched_getaffinity(0, sizeof(all), &all);
    int a = -1, b = -1;
    for (int c = 0; c < CPU_SETSIZE && b < 0; c++) {
        if (CPU_ISSET(c, &all))
            (a < 0 ? a : b) = c;
    }
    if (b < 0)
        return; // one core only
    CPU_ZERO(&mine);
    CPU_SET(a, &mine);
    CPU_ZERO(&other);
    CPU_SET(b, &other);
    int fd;
    pid_t pp = start_pingpong(req, rep, &fd);
    if (sched_setaffinity(0, sizeof(mine), &mine) != 0 ||
        sched_setaffinity(pp, sizeof(other), &other) != 0)
        die("cannot pin the ping-pong");
    std::vector<char> out(req, 'q'), in(rep);
    std::vector<double> t;
    t.reserve((size_t)calls);
    for (int i = 0; i < calls; i++) {
        double t0 = now_s();
        if (platform_send_all(fd, out.data(), req) != 0 ||
            platform_read_all(fd, in.data(), rep) != 0)
            die("ping-pong failed");
        t.push_back(now_s() - t0);
    }
    sched_setaffinity(0, sizeof(all), &all);
    close(fd);
    stop(pp);
    Stats s = stats_of(t);
    put("ppcross.median_us", s.median * 1e6);
    put("ppcross.p99_us", s.p99 * 1e6);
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
        if (platform_send_all(pp_fd, out.data(), req) != 0 ||
            platform_read_all(pp_fd, in.data(), rep) != 0)
            die("ping-pong failed");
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
            if (platform_send_all(pp_fd, out.data(), req) != 0 ||
                platform_read_all(pp_fd, in.data(), rep) != 0)
                die("ping-pong failed");
            pp_t.push_back(now_s() - t0);
        }
        pp_sum += now_s() - start;
    }
    machine_cpu(&busy1, &total1);
    close(pp_fd);
    stop(pp);
    if (suffix == "free")
        bench_cross_core(req, rep, calls);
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

// ---- the daemon's log and the spool, watched with time stamps -----------

struct Watcher {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> files;   // appearance of each reply file
    std::vector<double> toggles; // each "Toggling DO......" line
    std::string log;             // the whole standard output
    int pipe_fd = -1, ino_fd = -1, stop_fd = -1;
    std::thread thread;
};

void watch_loop(Watcher *w) {
    std::string partial;
    char buf[8192];
    bool pipe_open = true;
    for (;;) {
        struct pollfd p[3] = {{w->stop_fd, POLLIN, 0},
                              {pipe_open ? w->pipe_fd : -1, POLLIN, 0},
                              {w->ino_fd, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        double t = now_s();
        if (p[0].revents)
            return;
        if (p[2].revents & POLLIN) {
            ssize_t n = read(w->ino_fd, buf, sizeof(buf));
            for (ssize_t off = 0; n > 0 && off < n;) {
                auto *ev = (struct inotify_event *)(buf + off);
                off += (ssize_t)(sizeof(*ev) + ev->len);
                if (ev->len == 0 || !(ev->mask & (IN_CREATE | IN_MOVED_TO)))
                    continue;
                std::string name = ev->name;
                if (name.rfind("sms_", 0) == 0 && name.size() > 4 &&
                    name.compare(name.size() - 4, 4, ".txt") == 0) {
                    std::lock_guard<std::mutex> g(w->m);
                    w->files.push_back(t);
                    w->cv.notify_all();
                }
            }
        }
        if (p[1].revents) {
            ssize_t n = read(w->pipe_fd, buf, sizeof(buf));
            if (n <= 0) {
                pipe_open = false;
                continue;
            }
            std::lock_guard<std::mutex> g(w->m);
            w->log.append(buf, (size_t)n);
            partial.append(buf, (size_t)n);
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                // Another thread's unfinished line may precede it.
                if (partial.compare(0, nl, "Toggling DO......") == 0 ||
                    partial.substr(0, nl).find("Toggling DO......") != std::string::npos)
                    w->toggles.push_back(t);
                partial.erase(0, nl + 1);
            }
            w->cv.notify_all();
        }
    }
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
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        die("pipe failed");
    w.pipe_fd = pfd[0];
    w.stop_fd = eventfd(0, EFD_CLOEXEC);
    w.ino_fd = inotify_init1(IN_CLOEXEC);
    if (w.stop_fd < 0 || w.ino_fd < 0 ||
        inotify_add_watch(w.ino_fd, SPOOL_DIR, IN_CREATE | IN_MOVED_TO) < 0)
        die("cannot watch the spool directory");
    w.thread = std::thread(watch_loop, &w);

    put_s("gpio.chips", exists("/dev/gpiochip0") || exists("/dev/gpiochip1") ? "present" : "none");
    double t_start = now_s();
    pid_t d = spawn({bin + "/textgate"}, pfd[1], open_log(logdir + "/textgate-idle.err"));
    close(pfd[1]);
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

    uint64_t one = 1;
    if (write(w.stop_fd, &one, sizeof(one)) != sizeof(one))
        die("cannot stop the watcher");
    w.thread.join();
    FILE *f = fopen((logdir + "/textgate-idle.log").c_str(), "we");
    if (f) {
        fwrite(w.log.data(), 1, w.log.size(), f);
        fclose(f);
    }
    ubus_free(ctx);
    stop(broker);
    return 0;
}

// ---- the table --------------------------------------------------------

std::map<std::string, std::string> results;

bool has(const std::string &k) {
    return results.count(k) && !results[k].empty();
}

double num(const std::string &k) {
    return has(k) ? atof(results[k].c_str()) : 0;
}

std::string fmt(const char *f, double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), f, v);
    return buf;
}

std::string verdict(bool measured, bool ok) {
    return !measured ? "not measured" : ok ? "holds" : "MISSED";
}

void row(const std::string &n, const std::string &what, const std::string &tg,
         const std::string &ref, const std::string &ratio, const std::string &goal,
         const std::string &v) {
    printf("| %s | %s | %s | %s | %s | %s | %s |\n", n.c_str(), what.c_str(), tg.c_str(),
           ref.c_str(), ratio.c_str(), goal.c_str(), v.c_str());
}

int table(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f)
        die("cannot read the results");
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\n")] = 0;
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        results[line] = eq + 1;
    }
    fclose(f);

    printf("| # | measure | textgate | reference | ratio | goal | verdict |\n");
    printf("|---|---|---|---|---|---|---|\n");

    bool bus = has("bus.median_us") && has("pp.median_us");
    double ratio_med = bus ? num("bus.median_us") / num("pp.median_us") : 0;
    double ratio_p99 = bus ? num("bus.p99_us") / num("pp.p99_us") : 0;
    std::string sizes =
        bus ? fmt("%.0f B", num("bus.req_bytes")) + " / " + fmt("%.0f B", num("bus.rep_bytes"))
            : "";
    row("1",
        "bus round trip `gpio.status` on one core, median (" + fmt("%.0f", num("bus.calls")) +
            " calls)",
        fmt("%.1f µs", num("bus.median_us")),
        fmt("%.1f µs", num("pp.median_us")) + " (AF_UNIX ping-pong, " + sizes + ")",
        fmt("%.2f×", ratio_med), "≤ 4×", verdict(bus, ratio_med <= 4));
    row("1", "bus round trip on one core, 99th percentile", fmt("%.1f µs", num("bus.p99_us")),
        fmt("%.1f µs", num("pp.p99_us")), fmt("%.2f×", ratio_p99), "≤ 4×",
        verdict(bus, ratio_p99 <= 4));
    row("1", "bus calls per second on one core, one client", fmt("%.0f", num("bus.rate")),
        fmt("%.0f", num("pp.rate")), bus ? fmt("%.2f", num("pp.rate") / num("bus.rate")) : "",
        "≥ 20,000", verdict(bus, num("bus.rate") >= 20000));
    // The same, free to use every core.
    bool free_run = has("busfree.median_us") && has("ppfree.median_us");
    double free_med = free_run ? num("busfree.median_us") / num("ppfree.median_us") : 0;
    double free_p99 = free_run ? num("busfree.p99_us") / num("ppfree.p99_us") : 0;
    row("1",
        "the same on all cores as the scheduler places them: median / p99 / calls per s" +
            fmt(" (%.1f cores busy meanwhile, ours included)", num("busfree.busy_cores")),
        fmt("%.1f µs", num("busfree.median_us")) + fmt(" / %.1f µs", num("busfree.p99_us")) +
            fmt(" / %.0f", num("busfree.rate")),
        fmt("%.1f µs", num("ppfree.median_us")) + fmt(" / %.1f µs", num("ppfree.p99_us")) +
            fmt(" / %.0f", num("ppfree.rate")) +
            (has("ppcross.median_us")
                 ? fmt("; its two ends held on two cores: %.1f µs", num("ppcross.median_us")) +
                       fmt(" / %.1f µs", num("ppcross.p99_us"))
                 : ""),
        fmt("%.2f×", free_med) + fmt(" / %.2f×", free_p99), "≤ 4×, ≥ 20,000",
        verdict(free_run, free_med <= 4 && free_p99 <= 4 && num("busfree.rate") >= 20000));

    // One pair of rows per build: each architecture with each libgpiod.
    struct SizeRow {
        const char *key, *name;
        bool mips;
    };
    for (const SizeRow &b : {SizeRow{"x86_64", "x86-64, libgpiod 1", false},
                             SizeRow{"x86_64_gpiod2", "x86-64, libgpiod 2", false},
                             SizeRow{"mips", "mips (big-endian), libgpiod 1", true},
                             SizeRow{"mips_gpiod2", "mips (big-endian), libgpiod 2", true}}) {
        std::string k = std::string("size.") + b.key;
        bool m = has(k);
        row("2", std::string("stripped size, ") + b.name,
            m ? fmt("%.0f B", num(k)) + fmt(" (%.1f KiB)", num(k) / 1024)
              : (has(k + ".skipped") ? results[k + ".skipped"] : "not built"),
            "", "", b.mips ? "≤ 40 KiB" : "", b.mips ? verdict(m, num(k) <= 40 * 1024) : "");
        std::string nk = std::string("needed.") + b.key;
        if (has(nk)) {
            const std::string &n = results[nk];
            bool cxx =
                n.find("libstdc++") != std::string::npos || n.find("libgcc_s") != std::string::npos;
            row("2", std::string("NEEDED, ") + b.name, n, "", "", "no C++ runtime",
                verdict(true, !cxx));
        }
    }

    // musl: stripped sizes of the static daemon, and of a dynamic one.
    const char *const musl_sizes[][2] = {
        {"size.musl_x86_64", "stripped size with musl, static, x86-64"},
        {"size.musl_mips", "stripped size with musl, static, mips (big-endian)"},
        {"size.musl_mips_gpiod2", "stripped size with musl, static, mips (big-endian), libgpiod 2"},
        {"size.musl_x86_64_dynamic",
         "stripped size with musl, dynamic (musl's libc.so and the bus libraries), x86-64"},
    };
    for (auto &m : musl_sizes) {
        std::string k = m[0];
        if (has(k))
            row("2", m[1], fmt("%.0f B", num(k)) + fmt(" (%.1f KiB)", num(k) / 1024), "", "", "",
                "");
        else if (has(k + ".skipped"))
            row("2", m[1], results[k + ".skipped"], "", "", "", "");
    }

    bool mem = has("idle.rss_kb") && has("ref.rss_kb");
    double rr = mem ? num("idle.rss_kb") / num("ref.rss_kb") : 0;
    double pr = mem ? num("idle.pss_kb") / num("ref.pss_kb") : 0;
    std::string after =
        fmt("%.0f s", num("idle.settle_s")) + (results["gpio.chips"] == "none"
                                                   ? " after start, bus connected, no GPIO chips"
                                                   : " after start, GPIO CHIPS PRESENT");
    row("3", "idle resident set (RSS), " + after, fmt("%.0f kB", num("idle.rss_kb")),
        fmt("%.0f kB", num("ref.rss_kb")) + " (three threads, one in poll)", fmt("%.2f", rr),
        "≤ 1.3", verdict(mem, rr <= 1.3));
    row("3", "idle proportional set (PSS), " + after, fmt("%.0f kB", num("idle.pss_kb")),
        fmt("%.0f kB", num("ref.pss_kb")), fmt("%.2f", pr), "≤ 1.3", verdict(mem, pr <= 1.3));

    bool musl_mem = has("musl.idle.rss_kb") && has("musl.ref.rss_kb");
    if (musl_mem) {
        double mr = num("musl.idle.rss_kb") / num("musl.ref.rss_kb");
        double mp = num("musl.idle.pss_kb") / num("musl.ref.pss_kb");
        row("3", "idle RSS, the static musl daemon (the router's C library), " + after,
            fmt("%.0f kB", num("musl.idle.rss_kb")),
            fmt("%.0f kB", num("musl.ref.rss_kb")) + " (the same reference, static musl)",
            fmt("%.2f", mr), "≤ 1.3", verdict(true, mr <= 1.3));
        row("3", "idle PSS, the static musl daemon", fmt("%.0f kB", num("musl.idle.pss_kb")),
            fmt("%.0f kB", num("musl.ref.pss_kb")), fmt("%.2f", mp), "", "");
        row("3", "idle RSS / PSS of the same reference linked with musl's libc.so", "",
            fmt("%.0f kB", num("musl.refdyn.rss_kb")) +
                fmt(" / %.0f kB", num("musl.refdyn.pss_kb")),
            fmt("%.2f", num("musl.idle.rss_kb") / num("musl.refdyn.rss_kb")) +
                fmt(" / %.2f", num("musl.idle.pss_kb") / num("musl.refdyn.pss_kb")),
            "", "");
    }

    bool cpu = has("cpu.pct");
    row("4",
        "idle CPU over " + fmt("%.0f s", num("cpu.window_s")) + " (" + results["cpu.source"] + ")",
        fmt("%.4f %%", num("cpu.pct")) + fmt(" (%.1f ms,", num("cpu.ms")) +
            fmt(" %.1f wakeups/s)", num("cpu.wakeups_per_s")),
        fmt("%.4f %%", num("ref.cpu.pct")) + fmt(" (%.1f wakeups/s)", num("ref.cpu.wakeups_per_s")),
        "", "≤ 0.02 %, ≤ 1.1 wakeups/s",
        verdict(cpu, num("cpu.pct") <= 0.02 && num("cpu.wakeups_per_s") <= 1.1));

    bool tog = has("toggle.median_ms");
    std::string terr = has("toggle.error") ? results["toggle.error"] : "";
    row("5",
        "toggle: bus reply → \"Toggling DO......\", error against 1 s, median (" +
            fmt("%.0f", num("toggle.n")) + " × \"do 1 1\")",
        tog ? fmt("%+.1f ms", num("toggle.median_ms")) : terr, "", "", "within +150 ms",
        verdict(tog, num("toggle.median_ms") >= -1 && num("toggle.median_ms") <= 150));
    row("5", "toggle error, maximum (minimum)",
        tog ? fmt("%+.1f ms", num("toggle.max_ms")) + fmt(" (%+.1f ms)", num("toggle.min_ms"))
            : terr,
        "", "", "within +150 ms",
        // The timer is added right before the reply is sent, so the toggle
        // may come the reply's own transit time (microseconds) early.
        verdict(tog, num("toggle.max_ms") <= 150 && num("toggle.min_ms") >= -1));

    bool fr = has("fresh.median_ms");
    std::string fskip = has("fresh.skipped") ? results["fresh.skipped"] : "not measured";
    row("6",
        "input freshness on the board: DI pull → `gpio.status`, median (" +
            fmt("%.0f", num("fresh.n")) + " changes)",
        fr ? fmt("%.0f ms", num("fresh.median_ms")) : fskip, "", "", "≤ 1.1 s",
        verdict(fr, num("fresh.median_ms") <= 1100));
    row("6", "input freshness, maximum (poll step)",
        fr ? fmt("%.0f ms", num("fresh.max_ms")) + fmt(" (±%.0f ms)", num("fresh.step_ms")) : fskip,
        "", "", "≤ 1.1 s", verdict(fr, num("fresh.max_ms") <= 1100));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "measure") == 0)
        return measure(argc, argv);
    if (argc == 3 && strcmp(argv[1], "table") == 0)
        return table(argv[2]);
    fprintf(stderr, "usage: bench_run measure ... | bench_run table RESULTS\n");
    return 2;
}

// SPDX-License-Identifier: ISC
#include "pingpong.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fdio.h"
#include "harness.h"
#include "stats.h"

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
    adopt(pid);
    close(sv[1]);
    *client_fd = sv[0];
    return pid;
}

// The ping-pong again with its two ends held on two different cores: what
// one request and reply costs when every wake-up has to reach another core.
void pingpong_cross_core(size_t req, size_t rep, int calls) {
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
        pingpong_once(fd, out.data(), req, in.data(), rep);
        t.push_back(now_s() - t0);
    }
    sched_setaffinity(0, sizeof(all), &all);
    close(fd);
    stop(pp);
    Stats s = stats_of(t);
    put("ppcross.median_us", s.median * 1e6);
    put("ppcross.p99_us", s.p99 * 1e6);
}

void pingpong_once(int fd, const void *out, size_t req, void *in, size_t rep) {
    if (platform_send_all(fd, out, req) != 0 || platform_read_all(fd, in, rep) != 0)
        die("ping-pong failed");
}

// SPDX-License-Identifier: ISC
#include "harness.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Every pid that spawn or adopt registered and stop has not yet reaped.
static std::vector<pid_t> children;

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
    // For example, s = 1.25 gives tv_sec 1 and tv_nsec 250000000.
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    // nanosleep writes the time still left back into ts, so each retry after EINTR sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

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
        // execv does not search PATH, so argv[0] must be a path; _exit skips the parent's atexit
        // handlers, stop_all among them.
        execv(args[0], args.data());
        _exit(127);
    }
    adopt(pid);
    return pid;
}

void adopt(pid_t pid) {
    children.push_back(pid);
}

int stop(pid_t pid) {
    kill(pid, SIGTERM);
    // Up to 500 polls 10 ms apart, about 5 s, before SIGKILL.
    for (int i = 0; i < 500; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            children.erase(std::remove(children.begin(), children.end(), pid), children.end());
            // A child ended by a signal reports 128 plus the signal number.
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
    // O_CLOEXEC keeps the log out of unrelated children; spawn's dup2 copy has the flag cleared.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die(("cannot create " + path).c_str());
    return fd;
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void put(const char *key, double value) {
    printf("%s=%.6g\n", key, value);
    fflush(stdout);
}

void put_s(const char *key, const std::string &value) {
    printf("%s=%s\n", key, value.c_str());
    fflush(stdout);
}

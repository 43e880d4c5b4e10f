// SPDX-License-Identifier: ISC
// Benchmark harness: the clock, child processes that die with it, and the
// key=value lines it prints.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Monotonic seconds.
double now_s();

// Sleeps s seconds, through interruptions.
void sleep_s(double s);

[[noreturn]] void die(const char *what);

// Starts argv with standard output and error on the given descriptors (-1:
// inherited); the child dies with the harness.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd);

// Counts a child started elsewhere among those stop_all ends.
void adopt(pid_t pid);

// SIGTERM, then the exit status (-1 when it had to be killed).
int stop(pid_t pid);

// Stops every child still running, the last started first.
void stop_all();

// A new log file for a child's output; dies if it cannot be made.
int open_log(const std::string &path);

bool exists(const char *path);

// Polls pred every 5 ms until it holds or timeout_s has passed.
template <class Pred> bool wait_until(double timeout_s, Pred pred) {
    double end = now_s() + timeout_s;
    while (!pred()) {
        if (now_s() > end)
            return false;
        sleep_s(0.005);
    }
    return true;
}

// One result line, key=value.
void put(const char *key, double value);
void put_s(const char *key, const std::string &value);

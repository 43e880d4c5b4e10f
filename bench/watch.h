// SPDX-License-Identifier: ISC
// Watches the daemon's standard output and the spool directory from a
// thread, time-stamping each toggle line and each reply file as it appears.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Watcher {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> files;   // appearance of each reply file
    std::vector<double> toggles; // each "Toggling DO......" line
    std::string log;             // the whole standard output
    int pipe_fd = -1, ino_fd = -1, stop_fd = -1;
    std::thread thread;
};

// Starts watching dir for reply files; returns the write end of a pipe to
// give the daemon as its standard output. Dies when it cannot.
int watch_start(Watcher *w, const char *dir);

// Ends the thread; w->log then holds all the daemon wrote.
void watch_stop(Watcher *w);

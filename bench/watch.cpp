// SPDX-License-Identifier: ISC
#include "watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "harness.h"

// Runs on the watcher thread until stop_fd turns readable or poll fails with anything but EINTR.
// All events of one wakeup share the time t, taken before any read.
static void watch_loop(Watcher *w) {
    std::string partial;
    char buf[8192];
    bool pipe_open = true;
    for (;;) {
        // poll ignores a negative fd, so after the daemon's output reaches EOF only stop and
        // inotify can wake the loop.
        struct pollfd p[3] = {{w->stop_fd, POLLIN, 0},
                              {pipe_open ? w->pipe_fd : -1, POLLIN, 0},
                              {w->ino_fd, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        double t = now_s();
        // Stop wins: events pending in the same wakeup are not recorded.
        if (p[0].revents)
            return;
        if (p[2].revents & POLLIN) {
            ssize_t n = read(w->ino_fd, buf, sizeof(buf));
            // Each inotify record is a header followed by len bytes of name; off steps over both.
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
            // partial carries an unterminated tail across reads. A toggle line is timed when its
            // newline arrives, with the time of that read.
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

// Keeps the read end and returns the write end. The loop sees EOF only once every copy of the
// write end is closed.
int watch_start(Watcher *w, const char *dir) {
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        die("pipe failed");
    w->pipe_fd = pfd[0];
    w->stop_fd = eventfd(0, EFD_CLOEXEC);
    w->ino_fd = inotify_init1(IN_CLOEXEC);
    if (w->stop_fd < 0 || w->ino_fd < 0 ||
        inotify_add_watch(w->ino_fd, dir, IN_CREATE | IN_MOVED_TO) < 0)
        die("cannot watch the spool directory");
    w->thread = std::thread(watch_loop, w);
    return pfd[1];
}

// Writing 1 to the eventfd makes stop_fd readable and ends watch_loop; join then waits for it.
void watch_stop(Watcher *w) {
    uint64_t one = 1;
    if (write(w->stop_fd, &one, sizeof(one)) != sizeof(one))
        die("cannot stop the watcher");
    w->thread.join();
}

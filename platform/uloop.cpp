// SPDX-License-Identifier: ISC
// Event loop: poll over the registered descriptors plus a self-pipe that
// SIGINT and SIGTERM write to, so a signal is never lost between a check of
// the flag and the wait.
#include "libubox/uloop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "monotonic.h"

// Size of the descriptor table. The pollfd and owner arrays in uloop_run_timeout hold one more
// entry, for the signal pipe, so one poll call watches at most 33 descriptors.
static constexpr int ULOOP_MAX_FDS = 32;

// Set by uloop_end or by a byte read from the signal pipe, and cleared by uloop_init. Once it is
// set, the current pass runs no further timeouts or callbacks, and the loop stops before the next
// poll.
bool uloop_cancelled;

// Empty slots can sit anywhere in the table. The slot order decides the order in which callbacks
// run within one poll pass.
static struct uloop_fd *uloop_fds[ULOOP_MAX_FDS];
static struct uloop_timeout *uloop_timeouts; // sorted by due time
// Both ends are -1 before uloop_init and after uloop_done. The read end is polled only while it is
// not -1.
static int uloop_signal_pipe[2] = {-1, -1};
static struct sigaction uloop_old_int, uloop_old_term;
static bool uloop_ready;

// Does only one write and restores errno, so the interrupted code sees its own errno. The write
// end is nonblocking, so a full pipe drops the byte instead of stalling inside the handler.
static void uloop_signal_handler(int sig) {
    int saved = errno;
    unsigned char c = (unsigned char)sig;
    ssize_t n = write(uloop_signal_pipe[1], &c, 1);
    (void)n;
    errno = saved;
}

// A second call returns 0 and changes nothing. The previous SIGINT and SIGTERM actions are kept so
// that uloop_done can put them back.
int uloop_init(void) {
    if (uloop_ready)
        return 0;
    if (pipe2(uloop_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = uloop_signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &uloop_old_int);
    sigaction(SIGTERM, &sa, &uloop_old_term);
    uloop_cancelled = false;
    uloop_ready = true;
    return 0;
}

// One scan finds both the socket's existing slot and the first free slot. For example, if slot 1
// is empty and sock already sits in slot 3, slot 3 is reused, so a socket never appears twice.
// Returns -1 only when all 32 slots hold other sockets.
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags) {
    int free_slot = -1;
    for (int i = 0; i < ULOOP_MAX_FDS; i++) {
        if (uloop_fds[i] == sock) {
            free_slot = i;
            break;
        }
        if (!uloop_fds[i] && free_slot < 0)
            free_slot = i;
    }
    if (free_slot < 0)
        return -1;
    // Without ULOOP_BLOCKING the descriptor is made nonblocking, so a read in a callback cannot
    // stall the loop. A failing F_GETFL leaves the mode as it is.
    if (!(flags & ULOOP_BLOCKING)) {
        int fl = fcntl(sock->fd, F_GETFL);
        if (fl >= 0)
            fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
    }
    sock->flags = (unsigned char)flags;
    sock->registered = true;
    sock->eof = false;
    sock->error = false;
    uloop_fds[free_slot] = sock;
    return 0;
}

// Clears every slot that holds sock. For a socket that is not in the table, only its registered
// flag changes.
int uloop_fd_delete(struct uloop_fd *sock) {
    for (int i = 0; i < ULOOP_MAX_FDS; i++) {
        if (uloop_fds[i] == sock)
            uloop_fds[i] = nullptr;
    }
    sock->registered = false;
    return 0;
}

void uloop_end(void) {
    uloop_cancelled = true;
}

int uloop_timeout_cancel(struct uloop_timeout *t) {
    if (!t->pending)
        return -1;
    // Walking a pointer to the link lets the head and inner nodes be unlinked the same way.
    for (struct uloop_timeout **p = &uloop_timeouts; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            break;
        }
    }
    t->pending = false;
    t->next = nullptr;
    return 0;
}

int uloop_timeout_set(struct uloop_timeout *t, int msecs) {
    uloop_timeout_cancel(t);
    // Negative delays are clamped to 0. For example, if now is 1000 and msecs is 250, due_ms
    // becomes 1250.
    t->due_ms = platform_now_ms() + (msecs > 0 ? msecs : 0);
    struct uloop_timeout **p = &uloop_timeouts;
    // Using <= places the timeout after any with an equal due time, so timeouts due at the same
    // millisecond run in the order they were set.
    while (*p && (*p)->due_ms <= t->due_ms)
        p = &(*p)->next;
    t->next = *p;
    *p = t;
    t->pending = true;
    return 0;
}

// Runs the timeouts that are due; returns the ms until the next one, or -1.
static int uloop_run_timeouts(void) {
    long long now = platform_now_ms();
    while (uloop_timeouts && uloop_timeouts->due_ms <= now && !uloop_cancelled) {
        struct uloop_timeout *t = uloop_timeouts;
        // The timeout is unlinked before its callback runs, so the callback may set it again
        // without it being linked twice.
        uloop_timeout_cancel(t);
        if (t->cb)
            t->cb(t);
        now = platform_now_ms();
    }
    if (!uloop_timeouts)
        return -1;
    long long left = uloop_timeouts->due_ms - now;
    return left > 0 ? (int)left : 0;
}

int uloop_run_timeout(int timeout) {
    // A negative timeout means there is no deadline, and the loop runs until it is cancelled.
    long long deadline = timeout >= 0 ? platform_now_ms() + timeout : -1;
    struct pollfd pfd[ULOOP_MAX_FDS + 1];
    struct uloop_fd *owner[ULOOP_MAX_FDS + 1];

    while (!uloop_cancelled) {
        int next_timeout = uloop_run_timeouts();
        if (uloop_cancelled)
            break;
        int n = 0;
        if (uloop_signal_pipe[0] >= 0) {
            pfd[n] = {uloop_signal_pipe[0], POLLIN, 0};
            owner[n++] = nullptr;
        }
        for (int i = 0; i < ULOOP_MAX_FDS; i++) {
            struct uloop_fd *u = uloop_fds[i];
            if (!u)
                continue;
            short ev = 0;
            if (u->flags & ULOOP_READ)
                ev |= POLLIN;
            if (u->flags & ULOOP_WRITE)
                ev |= POLLOUT;
            pfd[n] = {u->fd, ev, 0};
            owner[n++] = u;
        }
        int wait = -1;
        if (deadline >= 0) {
            long long left = deadline - platform_now_ms();
            if (left <= 0)
                break;
            wait = (int)left;
        }
        // The wait is the shorter of the time left to the deadline and the time to the next
        // timeout. For example, with 500 ms left and a timeout due in 120 ms, poll waits 120 ms. A
        // wait of -1 blocks until an event.
        if (next_timeout >= 0 && (wait < 0 || next_timeout < wait))
            wait = next_timeout;
        int r = poll(pfd, (nfds_t)n, wait);
        // EINTR starts a new pass. The signal's byte in the pipe is then picked up by the next
        // poll.
        if (r < 0 && errno != EINTR)
            return -1;
        for (int i = 0; r > 0 && i < n && !uloop_cancelled; i++) {
            if (!pfd[i].revents)
                continue;
            if (!owner[i]) {
                unsigned char c;
                // Drains every queued byte, so one wakeup covers several signals.
                while (read(uloop_signal_pipe[0], &c, 1) == 1)
                    uloop_cancelled = true;
                continue;
            }
            struct uloop_fd *u = owner[i];
            // The callback of an earlier entry may have removed this one.
            bool live = false;
            for (int j = 0; j < ULOOP_MAX_FDS; j++)
                live |= uloop_fds[j] == u;
            if (!live)
                continue;
            unsigned int events = 0;
            // Hangup and error are reported as ULOOP_READ, so the callback's read meets the end of
            // the stream or the error.
            if (pfd[i].revents & (POLLIN | POLLHUP | POLLERR))
                events |= ULOOP_READ;
            if (pfd[i].revents & POLLOUT)
                events |= ULOOP_WRITE;
            // A descriptor that hung up or failed leaves the loop before its
            // callback runs: it would otherwise be reported again on every pass.
            if (pfd[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                u->error = true;
                uloop_fd_delete(u);
            }
            if (u->cb)
                u->cb(u, events);
        }
    }
    return 0;
}

void uloop_done(void) {
    if (!uloop_ready)
        return;
    // The old handlers are restored before the pipe is closed, so no new signal can reach the
    // handler after its descriptor is gone.
    sigaction(SIGINT, &uloop_old_int, nullptr);
    sigaction(SIGTERM, &uloop_old_term, nullptr);
    close(uloop_signal_pipe[0]);
    close(uloop_signal_pipe[1]);
    uloop_signal_pipe[0] = uloop_signal_pipe[1] = -1;
    while (uloop_timeouts)
        uloop_timeout_cancel(uloop_timeouts);
    for (int i = 0; i < ULOOP_MAX_FDS; i++) {
        if (uloop_fds[i])
            uloop_fds[i]->registered = false;
        uloop_fds[i] = nullptr;
    }
    uloop_ready = false;
}

// SPDX-License-Identifier: ISC
#include "timer/timer.h"
#include "timer/timer_hooks.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

// All of the state below is guarded by timer_lock.
static pthread_mutex_t timer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t timer_idle = PTHREAD_COND_INITIALIZER; // signalled when timer_busy clears
static Timer *timer_list;                                    // newest first
static int timer_total; // length of timer_list, at most TIMER_POLL_CAPACITY
static pthread_t timer_thread;
static bool timer_started; // timer_thread is valid and not yet joined
static Timer *timer_busy;  // timer whose function the timer thread is running
// Wakes the timer thread when the list changes or the service stops, so an
// idle thread sleeps in poll without a timeout. -1 while the thread does
// not run, or when the descriptor could not be made: the thread then polls
// with TIMER_POLL_TIMEOUT_MS and picks changes up at its next pass.
static int timer_wake_fd = -1;

static void *timer_thread_main(void *arg);

static Timer *find_locked(int fd) {
    for (Timer *t = timer_list; t; t = t->next_timer) {
        if (t->timer_fd == fd) {
            return t;
        }
    }
    return NULL;
}

static void unlink_locked(Timer *timer) {
    for (Timer **link = &timer_list; *link; link = &(*link)->next_timer) {
        if (*link == timer) {
            *link = timer->next_timer;
            timer_total--;
            return;
        }
    }
}

// Lets the thread rebuild its poll set. Not needed from the thread itself,
// which rebuilds it at the start of every pass anyway. A full counter
// (EAGAIN) still leaves the descriptor readable.
static void wake_locked(void) {
    if (timer_wake_fd >= 0 && !pthread_equal(pthread_self(), timer_thread)) {
        uint64_t one = 1;
        ssize_t n = write(timer_wake_fd, &one, sizeof one);
        (void)n;
    }
}

static void wake_thread(void) {
    pthread_mutex_lock(&timer_lock);
    wake_locked();
    pthread_mutex_unlock(&timer_lock);
}

int timer_capacity(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur >= (rlim_t)(TIMER_POLL_CAPACITY + TIMER_FD_HEADROOM)) {
        return TIMER_POLL_CAPACITY;
    }
    return rl.rlim_cur > (rlim_t)TIMER_FD_HEADROOM ? (int)rl.rlim_cur - TIMER_FD_HEADROOM : 0;
}

int timer_service_start(void) {
    pthread_mutex_lock(&timer_lock);
    // A second thread would poll the same descriptors and call every function twice.
    if (!timer_started) {
        timer_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        timer_started = pthread_create(&timer_thread, NULL, timer_thread_main, NULL) == 0;
        if (!timer_started && timer_wake_fd >= 0) {
            close(timer_wake_fd);
            timer_wake_fd = -1;
        }
    }
    int ok = timer_started ? 1 : 0;
    pthread_mutex_unlock(&timer_lock);
    return ok;
}

Timer *timer_add(uint32_t interval_ms, TimerCallback on_expire, int periodic, void *cb_data) {
    // A timer beyond the poll array would never be watched, and one that
    // takes the last descriptors leaves none for the bus or a reply file.
    // Checked first so that a refusal costs no descriptor, and again when
    // the timer is linked, as another thread may have added one meanwhile.
    int capacity = timer_capacity();
    pthread_mutex_lock(&timer_lock);
    bool full = timer_total >= capacity;
    pthread_mutex_unlock(&timer_lock);
    if (full) {
        errno = ENOSPC;
        return NULL;
    }
    Timer *timer = (Timer *)malloc(sizeof *timer);
    if (!timer) {
        return NULL;
    }
    timer->interval_ms = interval_ms;
    timer->on_expire = on_expire;
    timer->cb_data = cb_data;
    timer->periodic = periodic;
    timer->next_timer = NULL;
    // Non-blocking: a descriptor number that poll reported readable may
    // meanwhile belong to a new, unexpired timer, and a blocking read on it
    // would stall the timer thread.
    timer->timer_fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    if (timer->timer_fd == -1) {
        free(timer);
        return NULL;
    }

    // A zero first expiry leaves the descriptor disarmed.
    struct itimerspec when;
    memset(&when, 0, sizeof when);
    when.it_value.tv_sec = interval_ms / 1000;
    when.it_value.tv_nsec = (long)(interval_ms % 1000) * 1000000L;
    if (periodic == 1) {
        when.it_interval = when.it_value;
    }
    timerfd_settime(timer->timer_fd, 0, &when, NULL);

    pthread_mutex_lock(&timer_lock);
    full = timer_total >= capacity;
    if (!full) {
        timer->next_timer = timer_list;
        timer_list = timer;
        timer_total++;
    }
    pthread_mutex_unlock(&timer_lock);
    if (full) {
        close(timer->timer_fd);
        free(timer);
        errno = ENOSPC;
        return NULL;
    }
    wake_thread();
    return timer;
}

void timer_remove(Timer *timer) {
    if (!timer) {
        return;
    }
    pthread_mutex_lock(&timer_lock);
    // The function may remove its own timer; anyone else waits until it
    // has returned, so it never holds a freed handle.
    while (timer_busy == timer && !pthread_equal(pthread_self(), timer_thread)) {
        pthread_cond_wait(&timer_idle, &timer_lock);
    }
    unlink_locked(timer);
    // The thread drops the descriptor from its poll set.
    wake_locked();
    pthread_mutex_unlock(&timer_lock);
    // Closed only once unlinked: a descriptor found in the list is always
    // that timer's own.
    close(timer->timer_fd);
    free(timer);
}

Timer *timer_find_by_fd(int fd) {
    pthread_mutex_lock(&timer_lock);
    Timer *timer = find_locked(fd);
    pthread_mutex_unlock(&timer_lock);
    return timer;
}

int timer_count(void) {
    pthread_mutex_lock(&timer_lock);
    int n = timer_total;
    pthread_mutex_unlock(&timer_lock);
    return n;
}

void timer_service_stop(void) {
    timer_service_stop_report(NULL);
}

static uint32_t ms_left(int fd) {
    struct itimerspec left;
    if (timerfd_gettime(fd, &left) != 0) {
        return 0;
    }
    return (uint32_t)left.it_value.tv_sec * 1000u +
           (uint32_t)((left.it_value.tv_nsec + 999999) / 1000000);
}

void timer_service_stop_report(TimerDropReport report) {
    pthread_mutex_lock(&timer_lock);
    if (timer_started && pthread_equal(pthread_self(), timer_thread)) {
        // The thread cannot wait for its own end.
        pthread_mutex_unlock(&timer_lock);
        return;
    }
    bool join = timer_started;
    pthread_t thread = timer_thread;
    timer_started = false;
    pthread_mutex_unlock(&timer_lock);

    // The thread goes first: a function it is running may still use, or
    // remove, its timer, which must not be freed underneath it. The wake
    // brings it out of poll to its cancellation point.
    if (join) {
        pthread_cancel(thread);
        wake_thread();
        pthread_join(thread, NULL);
    }

    pthread_mutex_lock(&timer_lock);
    if (join && timer_wake_fd >= 0) {
        close(timer_wake_fd);
        timer_wake_fd = -1;
    }
    while (timer_list) {
        Timer *timer = timer_list;
        timer_list = timer->next_timer;
        timer_total--;
        if (report) {
            report(timer, ms_left(timer->timer_fd));
        }
        close(timer->timer_fd);
        free(timer);
    }
    pthread_mutex_unlock(&timer_lock);
}

// Serves one entry that poll reported readable: consumes the expiries and
// calls the function of the timer that owns the descriptor now.
static void serve_entry(int fd) {
    pthread_mutex_lock(&timer_lock);
    Timer *timer = find_locked(fd);
    TimerCallback on_expire = NULL;
    void *cb_data = NULL;
    if (timer) {
        uint64_t expiries;
        // However many expiries accumulated, the function runs once.
        if (read(fd, &expiries, sizeof expiries) == (ssize_t)sizeof expiries) {
            on_expire = timer->on_expire;
            cb_data = timer->cb_data;
        }
    }
    timer_busy = on_expire ? timer : NULL;
    pthread_mutex_unlock(&timer_lock);
    if (!on_expire) {
        return;
    }

    // Without the lock: the function may add or remove timers.
    on_expire(timer, cb_data);

    pthread_mutex_lock(&timer_lock);
    timer_busy = NULL;
    pthread_cond_broadcast(&timer_idle);
    pthread_mutex_unlock(&timer_lock);
}

// One pass: rebuild the poll set in place, wait, serve what is readable.
// The array lives in this frame, not the loop's, so that a cancellation
// between passes unwinds no frame holding it (the address sanitizer
// otherwise leaves that stack poisoned).
__attribute__((noinline)) static void timer_pass(void) {
    // The timers' entries, then the wake descriptor's.
    struct pollfd fds[TIMER_POLL_CAPACITY + 1];
    memset(fds, 0, sizeof fds);
    nfds_t count = 0;
    pthread_mutex_lock(&timer_lock);
    for (Timer *t = timer_list; t && count < TIMER_POLL_CAPACITY; t = t->next_timer) {
        fds[count].fd = t->timer_fd;
        fds[count].events = POLLIN;
        count++;
    }
    int wake_fd = timer_wake_fd;
    pthread_mutex_unlock(&timer_lock);
    fds[count].fd = wake_fd; // a negative descriptor is ignored by poll
    fds[count].events = POLLIN;

    if (poll(fds, count + 1, wake_fd >= 0 ? -1 : TIMER_POLL_TIMEOUT_MS) < 1) {
        return;
    }
    // Consumed before the next pass rebuilds the set: a change signalled
    // after this read is either in that set or wakes the next poll.
    if (fds[count].revents & POLLIN) {
        uint64_t wakes;
        ssize_t n = read(wake_fd, &wakes, sizeof wakes);
        (void)n;
    }
    // Every entry is visited: the functions run in list order, newest first.
    for (nfds_t i = 0; i < count; i++) {
        if (fds[i].revents & POLLIN) {
            serve_entry(fds[i].fd);
        }
    }
}

// The timer thread's poll loop; the argument is ignored.
static void *timer_thread_main(void *arg) {
    (void)arg;
    for (;;) {
        // The only place where the thread may be cancelled: never inside
        // poll, read or an expiry function.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
        pthread_testcancel();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
        timer_pass();
    }
}

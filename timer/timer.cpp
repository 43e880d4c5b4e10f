#include "timer/timer.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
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

int timer_service_start(void) {
    pthread_mutex_lock(&timer_lock);
    // A second thread would poll the same descriptors and call every function twice.
    if (!timer_started) {
        timer_started = pthread_create(&timer_thread, NULL, timer_thread_main, NULL) == 0;
    }
    int ok = timer_started ? 1 : 0;
    pthread_mutex_unlock(&timer_lock);
    return ok;
}

Timer *timer_add(uint32_t interval_ms, TimerCallback on_expire, int periodic, void *cb_data) {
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
    // The poll array holds TIMER_POLL_CAPACITY entries; a timer beyond
    // that would never be watched, so it is refused.
    bool full = timer_total >= TIMER_POLL_CAPACITY;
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
    // remove, its timer, which must not be freed underneath it.
    if (join) {
        pthread_cancel(thread);
        pthread_join(thread, NULL);
    }

    pthread_mutex_lock(&timer_lock);
    while (timer_list) {
        Timer *timer = timer_list;
        timer_list = timer->next_timer;
        timer_total--;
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
    struct pollfd fds[TIMER_POLL_CAPACITY];
    memset(fds, 0, sizeof fds);
    nfds_t count = 0;
    pthread_mutex_lock(&timer_lock);
    for (Timer *t = timer_list; t && count < TIMER_POLL_CAPACITY; t = t->next_timer) {
        fds[count].fd = t->timer_fd;
        fds[count].events = POLLIN;
        count++;
    }
    pthread_mutex_unlock(&timer_lock);

    if (poll(fds, count, TIMER_POLL_TIMEOUT_MS) < 1) {
        return;
    }
    // Every entry is visited: the functions run in list order, newest first.
    for (nfds_t i = 0; i < count; i++) {
        if (fds[i].revents & POLLIN) {
            serve_entry(fds[i].fd);
        }
    }
}

void *timer_thread_main(void *arg) {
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

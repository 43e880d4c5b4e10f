// SPDX-License-Identifier: ISC
/* The reference for the idle daemon's memory and CPU: the least a program
 * of the daemon's shape needs. Three threads, like the daemon's bus, timer
 * and sampler threads; the main one sleeps in poll, the other two in pause,
 * until a signal ends the process. */
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

static void *idle_ref_sleeper(void *arg) {
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

int main(void) {
    pthread_t threads[2];
    for (int i = 0; i < 2; i++) {
        if (pthread_create(&threads[i], NULL, idle_ref_sleeper, NULL) != 0)
            return 1;
    }
    for (;;)
        poll(NULL, 0, -1);
}

// SPDX-License-Identifier: ISC
/* Event loop of the host bus stand-in: file descriptors and signals. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
#define ULOOP_BLOCKING (1 << 3)

struct uloop_fd;
typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);

struct uloop_fd {
    uloop_fd_handler cb;
    int fd;
    bool eof;
    bool error;
    bool registered;
    unsigned char flags;
};

struct uloop_timeout;
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);

/* A one-shot timeout, run from the loop. */
struct uloop_timeout {
    uloop_timeout_handler cb;
    bool pending;
    long long due_ms; /* monotonic clock */
    struct uloop_timeout *next;
};

/* Set once the loop has been asked to end (uloop_end, SIGINT, SIGTERM). */
extern bool uloop_cancelled;

/* Sets up the loop and its SIGINT and SIGTERM handling. */
int uloop_init(void);
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
int uloop_fd_delete(struct uloop_fd *sock);
/* Runs until cancelled, or for timeout ms when timeout >= 0. */
int uloop_run_timeout(int timeout);
static inline int uloop_run(void) {
    return uloop_run_timeout(-1);
}
void uloop_end(void);
/* (Re)arms t to run msecs from now; 0 runs it on the loop's next pass. */
int uloop_timeout_set(struct uloop_timeout *t, int msecs);
int uloop_timeout_cancel(struct uloop_timeout *t);
/* Undoes uloop_init: restores the signal handlers, forgets every fd. */
void uloop_done(void);

#ifdef __cplusplus
}
#endif

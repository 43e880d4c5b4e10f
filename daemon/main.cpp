// SPDX-License-Identifier: ISC
// textgate: drives one digital output and reads one digital input on
// behalf of SMS commands that arrive over the bus.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "daemon/bus.h"
#include "daemon/dio_obj.h"
#include "daemon/gpio_obj.h"
#include "dio/dio.h"
#include "options/cmdline.h"
#include "timer/timer.h"

static struct ubus_context *bus_ctx;
static bool bus_lost;

// The library's own handler may leave the loop running on a dead
// connection; the daemon ends instead, so the service manager starts it
// again on the new bus.
static void on_bus_lost(struct ubus_context *) {
    if (!bus_lost)
        puts("Lost the connection to ubusd!");
    bus_lost = true;
    uloop_end();
}

static bool register_object(struct ubus_object *obj) {
    if (ubus_add_object(bus_ctx, obj) != 0) {
        puts("Fail to register an object to ubus.");
        return false;
    }
    printf("Add '%s' to ubus @%u successfully.\n", obj->name, obj->id);
    return true;
}

// A hang-up ends the daemon the way SIGTERM does: once the call being
// served is answered, with the normal shutdown.
static void hangup_as_term(int) {
    int saved = errno;
    kill(getpid(), SIGTERM);
    errno = saved;
}

// The lines are released only once nothing can use them any more: the
// sampler has left its loop and no toggle timer is left to fire.
static void stop_workers(pthread_t sampler, bool sampler_started) {
    running.store(false);
    if (sampler_started)
        pthread_join(sampler, nullptr);
    timer_service_stop_report(do_toggle_dropped);
    dio_lines_close();
}

int main(int argc, char **argv) {
    // Line-buffered even into a pipe, so the service log sees each line as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before anything is written and before any thread starts: a log pipe
    // without a reader must not kill the daemon.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction hup;
    memset(&hup, 0, sizeof hup);
    hup.sa_handler = hangup_as_term;
    sigemptyset(&hup.sa_mask);
    hup.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &hup, nullptr);

    parse_command_line(argc, argv);
    timer_service_start();
    srand((unsigned)time(nullptr));
    pthread_t sampler;
    bool sampler_started = pthread_create(&sampler, nullptr, dio_sampler_main, nullptr) == 0;

    uloop_init();

    // Exit non-zero when nothing can be served, so that the service manager
    // starts us again.
    int status = 0;
    bus_ctx = ubus_connect(nullptr);
    if (!bus_ctx) {
        puts("Fail to connect to ubusd!");
        status = 1;
    } else {
        bus_ctx->connection_lost = on_bus_lost;
        uloop_fd_add(&bus_ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
        if (register_object(&ubus_dio_obj) && register_object(&gpio_obj))
            uloop_run_timeout(-1);
        else
            status = 1;
    }

    uloop_done();
    if (bus_ctx)
        ubus_free(bus_ctx);
    stop_workers(sampler, sampler_started);
    return bus_lost ? 1 : status;
}

// textgate: drives one digital output and reads one digital input on
// behalf of SMS commands that arrive over the bus.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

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

static void register_object(struct ubus_object *obj) {
    if (ubus_add_object(bus_ctx, obj) != 0)
        puts("Fail to register an object to ubus.");
    else
        printf("Add '%s' to ubus @%u successfully.\n", obj->name, obj->id);
}

// The lines are released only once nothing can use them any more: the
// sampler has left its loop and no toggle timer is left to fire.
static void stop_workers(pthread_t sampler, bool sampler_started) {
    running.store(false);
    if (sampler_started)
        pthread_join(sampler, nullptr);
    timer_service_stop();
    dio_lines_close();
}

int main(int argc, char **argv) {
    // Line-buffered even into a pipe, so the service log sees each line as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    parse_command_line(argc, argv);
    timer_service_start();
    srand((unsigned)time(nullptr));
    pthread_t sampler;
    bool sampler_started = pthread_create(&sampler, nullptr, dio_sampler_main, nullptr) == 0;

    uloop_init();
    signal(SIGPIPE, SIG_IGN);

    bus_ctx = ubus_connect(nullptr);
    if (!bus_ctx) {
        // Exit non-zero so that the service manager starts us again.
        puts("Fail to connect to ubusd!");
        uloop_done();
        stop_workers(sampler, sampler_started);
        return 1;
    }
    bus_ctx->connection_lost = on_bus_lost;
    uloop_fd_add(&bus_ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
    register_object(&ubus_dio_obj);
    register_object(&gpio_obj);

    uloop_run_timeout(-1);

    uloop_done();
    ubus_free(bus_ctx);
    stop_workers(sampler, sampler_started);
    return bus_lost ? 1 : 0;
}

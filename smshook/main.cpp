// SPDX-License-Identifier: ISC
// textgate-sms: the SMS service's event handler. For each received SMS it
// checks the sender (and the PIN, when one is set) against the
// configuration and hands the text to the daemon over the bus.
//
//   textgate-sms [-c CONFIG] [-l LOGFILE] [-s SOCKET] [-w SECONDS] EVENT FILE [ID]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "smshook/access.h"
#include "smshook/config.h"
#include "smshook/deliver.h"
#include "smshook/log.h"
#include "smshook/message.h"

static void usage() {
    fputs("usage: textgate-sms [-c CONFIG] [-l LOGFILE] [-s SOCKET] [-w SECONDS] EVENT FILE [ID]\n"
          "  -c CONFIG   allow-list and PIN (default /etc/config/textgate)\n"
          "  -l LOGFILE  log to this file instead of the system log\n"
          "  -s SOCKET   bus socket (default: the bus's own)\n"
          "  -w SECONDS  how long to wait for the daemon to be on the bus (default 20)\n",
          stderr);
}

int main(int argc, char **argv) {
    const char *config = HOOK_CONFIG_PATH;
    const char *logfile = nullptr;
    const char *socket = nullptr;
    int wait_s = 20;
    int opt;
    // "+": options end at the first operand, the event name.
    while ((opt = getopt(argc, argv, "+c:l:s:w:h")) != -1) {
        char *end;
        switch (opt) {
        case 'c':
            config = optarg;
            break;
        case 'l':
            logfile = optarg;
            break;
        case 's':
            socket = optarg;
            break;
        case 'w':
            wait_s = (int)strtol(optarg, &end, 10);
            if (*end || end == optarg || wait_s < 0 || wait_s > 3600) {
                fprintf(stderr, "textgate-sms: -w takes 0 to 3600 seconds\n");
                return 2;
            }
            break;
        case 'h':
            usage();
            return 0;
        default:
            usage();
            return 2;
        }
    }
    if (argc - optind < 2 || argc - optind > 3) {
        usage();
        return 2;
    }
    const char *event = argv[optind];
    const char *path = argv[optind + 1];
    // Sent messages, failures, reports and calls are not ours.
    if (strcmp(event, "RECEIVED") != 0)
        return 0;
    signal(SIGPIPE, SIG_IGN);
    hook_log_open(logfile);

    static SmsMessage msg;
    char esc_path[256];
    hook_escape(path, strlen(path), esc_path, sizeof(esc_path));
    SmsFileError fe = sms_file_load(path, &msg);
    if (fe != SMS_FILE_OK) {
        hook_log("refused SMS in \"%s\": %s", esc_path, sms_file_error_text(fe));
        // A file that cannot be read is a fault of the set-up; say so to the service too.
        return fe == SMS_FILE_UNREADABLE ? 1 : 0;
    }
    char sender[4 * SMS_FROM_MAX + 4];
    hook_escape(msg.from, strlen(msg.from), sender, sizeof(sender));

    static HookConfig cfg;
    char err[512];
    if (hook_config_load(config, &cfg, err, sizeof(err)) != 0) {
        hook_log("refused SMS from \"%s\": configuration unusable: %s", sender, err);
        return 1;
    }
    if (cfg.n_unusable)
        hook_log("%d allow_number entries are not numbers and match nothing", cfg.n_unusable);

    const char *command;
    HookVerdict v = hook_access(&cfg, msg.from, msg.text, &command);
    if (v != ACCESS_OK) {
        hook_log("refused SMS from \"%s\": %s", sender, hook_verdict_text(v));
        return 0;
    }
    char status[128];
    if (hook_deliver(socket, command, msg.from, wait_s * 1000, status, sizeof(status), err,
                     sizeof(err)) != 0) {
        hook_log("SMS from \"%s\" not handed to the daemon: %s; the message stays in \"%s\"",
                 sender, err, esc_path);
        return 1;
    }
    hook_log("SMS from \"%s\" handed to the daemon: %s", sender, status);
    return 0;
}

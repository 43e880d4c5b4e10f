// SPDX-License-Identifier: ISC
// A private bus with the real broker and the real daemon, for tests that
// run inside the sandbox's mount namespace.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <vector>

#include "sandbox.h"

// The arguments of one SMS command call: the message and the sender.
inline std::string call_json(const std::string &msg, const std::string &number) {
    return "{\"msg\":\"" + msg + "\",\"number\":\"" + number + "\"}";
}

class DaemonTest : public testing::Test {
  protected:
    std::string dir;
    sandbox::Proc broker;
    sandbox::Proc daemon;

    void SetUp() override {
        dir = sandbox::scratch_dir();
        start_broker();
    }

    void TearDown() override {
        sandbox::kill_and_reap(daemon);
        sandbox::kill_and_reap(broker);
        sandbox::remove_tree(dir);
    }

    void start_broker() {
        unlink("/var/run/ubus/ubus.sock");
        broker = sandbox::spawn({sandbox::bin("ubusd")}, dir, "ubusd");
        ASSERT_TRUE(sandbox::wait_for_path("/var/run/ubus/ubus.sock", 5000));
    }

    // Starts the daemon and waits until its objects are on the bus.
    void start_daemon(std::vector<std::string> args = {}) {
        args.insert(args.begin(), sandbox::bin("textgate"));
        daemon = sandbox::spawn(args, dir, "textgate");
        ASSERT_TRUE(sandbox::wait_for_text(daemon.out_path, "Add 'gpio' to ubus @", 10000))
            << out();
    }

    sandbox::Result ubus(std::vector<std::string> args) {
        args.insert(args.begin(), sandbox::bin("ubus"));
        return sandbox::run(args);
    }

    // Stops the daemon with SIGTERM and returns its exit status.
    int stop_daemon() {
        kill(daemon.pid, SIGTERM);
        return sandbox::wait_exit(daemon, 10000);
    }

    std::string out() {
        return sandbox::read_file(daemon.out_path);
    }
    std::string err() {
        return sandbox::read_file(daemon.err_path);
    }
};

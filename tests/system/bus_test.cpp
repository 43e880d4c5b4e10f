// The daemon on a private bus: registration, the gpio object, status codes,
// and how it ends.
#include <regex>
#include <signal.h>

#include "daemon_fixture.h"

namespace {

TEST_F(DaemonTest, ListShowsGpioWithStatus) {
    start_daemon();
    sandbox::Result r = ubus({"list", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("'gpio' @([0-9a-f]{8})\n\t\"status\":\\{\\}\n")))
        << r.out;
    // The id in the daemon's log is the one the bus assigned.
    unsigned long id = std::stoul(m[1], nullptr, 16);
    EXPECT_NE(out().find("Add 'gpio' to ubus @" + std::to_string(id) + " successfully.\n"),
              std::string::npos)
        << out();
}

TEST_F(DaemonTest, StatusReportsZeroWithoutLines) {
    start_daemon();
    sandbox::Result r = ubus({"call", "gpio", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n\t\"DI_value\": 0,\n\t\"DO_value\": 0\n}\n");
    EXPECT_TRUE(
        sandbox::wait_for_text(daemon.out_path, "GPIO UBUS: GPIO status request completed", 5000));
    EXPECT_NE(out().find("GPIO UBUS: Received GPIO status request\n"
                         "blob_buf_init successfully\n"
                         "GPIO UBUS: Returning DI=0, DO=0\n"
                         "GPIO UBUS: GPIO status request completed\n"),
              std::string::npos)
        << out();
    // No chips on this machine: both line set-ups report it.
    EXPECT_NE(err().find("Failed to open gpiochip0: No such file or directory"), std::string::npos);
    EXPECT_NE(err().find("Failed to open gpiochip1: No such file or directory"), std::string::npos);
}

TEST_F(DaemonTest, StatusCodesOfFailedCalls) {
    start_daemon();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{"call", "nothing", "status"}, 4, "Command failed: Not found\n"},
        {{"call", "gpio", "nothing"}, 3, "Command failed: Method not found\n"},
        {{"call", "gpio", "status", "{not json"},
         12,
         "Command failed: Parsing message data failed\n"},
        {{"call", "gpio", "status", "[1, 2]"}, 12, "Command failed: Parsing message data failed\n"},
        // Arguments of any type are ignored by a method without a policy.
        {{"call", "gpio", "status", "{\"x\": [1, {\"y\": 2.5}], \"z\": true}"}, 0, ""},
    };
    for (auto &c : cases) {
        sandbox::Result r = ubus(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

TEST_F(DaemonTest, SigtermStopsCleanly) {
    start_daemon();
    EXPECT_EQ(stop_daemon(), 0) << err();
}

TEST_F(DaemonTest, LostBrokerStopsNormally) {
    start_daemon();
    sandbox::kill_and_reap(broker);
    EXPECT_EQ(sandbox::wait_exit(daemon, 10000), 0) << err();
}

TEST_F(DaemonTest, NoBrokerExitsWithOne) {
    sandbox::kill_and_reap(broker);
    unlink("/var/run/ubus/ubus.sock");
    daemon = sandbox::spawn({sandbox::bin("textgate")}, dir, "textgate");
    EXPECT_EQ(sandbox::wait_exit(daemon, 10000), 1);
    EXPECT_NE(out().find("Fail to connect to ubusd!\n"), std::string::npos) << out();
}

TEST_F(DaemonTest, ClientCommandWithoutBroker) {
    sandbox::kill_and_reap(broker);
    sandbox::Result r = ubus({"call", "gpio", "status"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Failed to connect to ubus"), std::string::npos);
}

} // namespace

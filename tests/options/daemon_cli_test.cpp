// The built daemon's command line: help and option errors end it before it
// does anything else; a good command line lets start-up go on, which here
// (no bus broker in the sandbox) ends at the bus connection.
#include "sandbox.h"

#include <gtest/gtest.h>

#include "daemon_usage.h"

namespace {

const char no_broker[] = "Fail to connect to ubusd!";

sandbox::Result run_daemon(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {sandbox::bin("textgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::run(argv, 20000);
}

TEST(DaemonCommandLine, HelpPrintsUsageAndExits) {
    sandbox::Result r = run_daemon({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, daemon_usage);
    EXPECT_EQ(r.err, "");
}

TEST(DaemonCommandLine, BadOptionsExitWithStatus1) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--no-help"}, daemon_usage, "error: unknown option `--no-help`\n"},
        {{"-p"}, "", "error: option `-p` requires a value\n"},
        {{"-xp", "y"}, daemon_usage, "error: unknown option `-xp`\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        sandbox::Result r = run_daemon(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(DaemonCommandLine, GoodCommandLinesGoOnToTheBus) {
    struct Case {
        std::vector<std::string> args;
        std::string out_start;
    };
    const Case cases[] = {
        {{"--", "-h"}, ""},
        {{"-p", "/etc/tg.conf"}, "path: /etc/tg.conf\n"},
        {{"-p/etc/tg.conf"}, "path: /etc/tg.conf\n"},
        {{"--path", "/etc/tg.conf"}, "path: /etc/tg.conf\n"},
        {{"--path=/etc/tg.conf"}, "path: /etc/tg.conf\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        sandbox::Result r = run_daemon(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.compare(0, c.out_start.size(), c.out_start), 0) << r.out;
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << r.out;
        // The path is echoed once, right after parsing.
        EXPECT_EQ(r.out.find("path: ", c.out_start.size()), std::string::npos) << r.out;
        EXPECT_NE((r.out + r.err).find(no_broker), std::string::npos) << r.out << r.err;
    }
}

} // namespace

// SPDX-License-Identifier: ISC
// The built daemon's command line: help and option errors end it before it
// does anything else; a good command line lets start-up go on, which here
// (no bus broker in the sandbox) ends at the bus connection.
#include "sandbox.h"

#include <gtest/gtest.h>

#include "daemon_lines.h"

namespace {

const char no_broker[] = "Fail to connect to ubusd!";

sandbox::Result run_daemon(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {sandbox::bin("textgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::run(argv, 20000);
}

TEST(DaemonCommandLine, EveryLineEndsOrGoesOnToTheBus) {
    for (const DaemonLine &l : daemon_lines) {
        std::string label;
        for (const auto &a : l.args)
            label += "'" + a + "' ";
        SCOPED_TRACE("args: " + label);
        sandbox::Result r = run_daemon(l.args);
        if (l.result.empty()) {
            // Parsing ended the program: nothing else was started.
            EXPECT_EQ(r.status, l.status);
            EXPECT_EQ(r.out, l.out);
            EXPECT_EQ(r.err, l.err);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.compare(0, l.out.size(), l.out), 0) << r.out;
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << r.out;
        // The path is echoed once, right after parsing.
        EXPECT_EQ(r.out.find("path: ", l.out.size()), std::string::npos) << r.out;
        EXPECT_NE((r.out + r.err).find(no_broker), std::string::npos) << r.out << r.err;
    }
}

} // namespace

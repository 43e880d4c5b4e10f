// SPDX-License-Identifier: ISC
// The daemon's command lines and what parsing each gives, shared by the
// parser's test (in process) and the test of the built daemon.
#pragma once

#include <string>
#include <vector>

#include "daemon_usage.h"

struct DaemonLine {
    std::vector<std::string> args;
    int status;         // exit status when parsing ends the program, else 0
    std::string out;    // what parsing prints on standard output
    std::string err;    // and on standard error
    std::string result; // the path and the arguments left; empty: it ended
};

inline std::string daemon_unknown(const std::string &arg) {
    return "error: unknown option `" + arg + "`\n";
}

inline std::string daemon_needs_value(const std::string &option) {
    return "error: option `" + option + "` requires a value\n";
}

inline const std::vector<DaemonLine> daemon_lines = {
    // Help ends the program at once.
    {{"-h"}, 0, daemon_usage, "", ""},
    {{"--help"}, 0, daemon_usage, "", ""},
    {{"--help=x"}, 0, daemon_usage, "", ""},
    {{"-hp"}, 0, daemon_usage, "", ""},
    {{"-hx"}, 0, daemon_usage, "", ""},
    // Good lines: the path is echoed once, and start-up goes on.
    {{}, 0, "", "", "path=NULL argv=NULL"},
    {{"-p", "/etc/tg.conf"}, 0, "path: /etc/tg.conf\n", "", "path=/etc/tg.conf argv=NULL"},
    {{"-p/etc/tg.conf"}, 0, "path: /etc/tg.conf\n", "", "path=/etc/tg.conf argv=NULL"},
    {{"--path", "/etc/tg.conf"}, 0, "path: /etc/tg.conf\n", "", "path=/etc/tg.conf argv=NULL"},
    {{"--path", "x y"}, 0, "path: x y\n", "", "path=x y argv=NULL"},
    {{"--path=/etc/tg.conf"}, 0, "path: /etc/tg.conf\n", "", "path=/etc/tg.conf argv=NULL"},
    {{"--path="}, 0, "path: \n", "", "path= argv=NULL"},
    {{"-p", "-h"}, 0, "path: -h\n", "", "path=-h argv=NULL"},
    {{"-px"}, 0, "path: x\n", "", "path=x argv=NULL"},
    {{"-p", "a", "--path", "b"}, 0, "path: b\n", "", "path=b argv=NULL"},
    {{"a", "-p", "x", "b"}, 0, "path: x\n", "", "path=x argv=a,b,NULL"},
    {{"a", "-", "--", "-h"}, 0, "", "", "path=NULL argv=a,-,-h,NULL"},
    {{"--", "-h"}, 0, "", "", "path=NULL argv=-h,NULL"},
    // Bad lines end the program with status 1.
    {{"--no-help"}, 1, daemon_usage, daemon_unknown("--no-help"), ""},
    {{"-p"}, 1, "", daemon_needs_value("-p"), ""},
    {{"--path"}, 1, "", daemon_needs_value("--path"), ""},
    {{"--pa", "x"}, 1, daemon_usage, daemon_unknown("--pa"), ""},
    {{"--paths=x"}, 1, daemon_usage, daemon_unknown("--paths=x"), ""},
    {{"--Path", "x"}, 1, daemon_usage, daemon_unknown("--Path"), ""},
    {{"--no-path"}, 1, daemon_usage, daemon_unknown("--no-path"), ""},
    {{"-x"}, 1, daemon_usage, daemon_unknown("-x"), ""},
    {{"-xp", "y"}, 1, daemon_usage, daemon_unknown("-xp"), ""},
    {{"-p", "x", "-y"}, 1, daemon_usage, daemon_unknown("-y"), ""},
};

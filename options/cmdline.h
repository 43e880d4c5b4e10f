// SPDX-License-Identifier: ISC
// The daemon's command line: -h/--help and -p/--path.
#pragma once

#include "options/options.h"

// The path given with -p/--path, or null; points into the argument strings.
extern const char *config_path;

// Applies the daemon's options and echoes a given path. Ends the process
// with status 0 after the help text and with status 1 on a bad option.
void parse_command_line(int argc, char **argv);

// Action of the help row: the usage text, then exit with status 0.
int32_t show_usage_and_exit(OptionParser *parser, const OptionSpec *spec);

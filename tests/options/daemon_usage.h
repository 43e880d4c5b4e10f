// SPDX-License-Identifier: ISC
// The daemon's usage text, exactly: column 20, help texts 22 characters in.
#pragma once

#include <string>

inline const std::string daemon_usage = "Usage: textgate [options]\n"
                                        "\n"
                                        "Kelp TEXTGATE.\n"
                                        "\n"
                                        "    -h, --help        show this help message and exit\n"
                                        "    -p, --path=<str>  Path to configuration file\n"
                                        "\n";

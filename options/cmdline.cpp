// SPDX-License-Identifier: ISC
#include "options/cmdline.h"

#include <stdio.h>
#include <stdlib.h>

// Set only by parse, through the String row's target; it stays null when -p/--path is absent.
const char *config_path = nullptr;

int32_t show_usage_and_exit(OptionParser *parser, const OptionSpec *spec) {
    (void)spec;
    print_usage(parser);
    fflush(stdout);
    exit(0);
}

void parse_command_line(int argc, char **argv) {
    // The help row has no target, so it stores nothing and only its action runs; NoNegatedForm
    // makes "--no-help" an unknown option.
    const OptionSpec specs[] = {
        {OptionKind::Flag, 'h', "help", nullptr, "show this help message and exit",
         show_usage_and_exit, 0, NoNegatedForm},
        {OptionKind::String, 'p', "path", &config_path, "Path to configuration file", nullptr, 0,
         0},
        {OptionKind::End, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
    };
    const char *const usage_lines[] = {"textgate [options]", nullptr};

    OptionParser parser;
    reset(&parser, specs, usage_lines, 0);
    set_texts(&parser, "\nKelp TEXTGATE.", "");
    // Operands are accepted and ignored.
    parse(&parser, argc, const_cast<const char **>(argv));

    // With "-p conf" this prints "path: conf"; without the option nothing is printed.
    if (config_path) {
        printf("path: %s\n", config_path);
        fflush(stdout);
    }
}

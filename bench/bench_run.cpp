// SPDX-License-Identifier: ISC
// Benchmark driver. "bench_run measure" runs the broker and the daemon and
// measures the bus round trip against a plain AF_UNIX ping-pong, the idle
// memory and CPU against a minimal three-thread program, and the toggle
// timing, printing key=value lines. "bench_run table FILE" turns such lines
// (plus the size and board lines that scripts/bench.sh adds) into the table.
#include <stdio.h>
#include <string.h>

#include "measure.h"
#include "report.h"

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "measure") == 0)
        return measure(argc, argv);
    if (argc == 3 && strcmp(argv[1], "table") == 0)
        return report_table(argv[2]);
    fprintf(stderr, "usage: bench_run measure ... | bench_run table RESULTS\n");
    return 2;
}

// SPDX-License-Identifier: ISC
#pragma once

// "bench_run measure --bin DIR --ref PROGRAM ...": the measures on this
// machine, as key=value lines on standard output.
int measure(int argc, char **argv);

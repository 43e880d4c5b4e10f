// SPDX-License-Identifier: ISC
#pragma once

// "bench_run table RESULTS": the key=value lines of a run (the measures,
// plus the size and board lines that scripts/bench.sh adds) as the table,
// each row judged against its goals.
int report_table(const char *path);

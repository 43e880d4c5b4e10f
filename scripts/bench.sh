#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Footprint and latency benchmark of the daemon. Builds what it measures,
# runs it and prints one table: bus round trip against an AF_UNIX
# ping-pong, stripped sizes, idle memory against a minimal three-thread
# program, idle CPU, toggle timing, and input freshness on the simulated
# board. Every ratio is measured in the same run as its reference.
#
#   scripts/bench.sh            the full run (a few minutes; builds for
#                               mips and boots the board)
#   scripts/bench.sh --quick    a short run of the rows this machine runs
#                               itself, to check that the benchmark works;
#                               its figures are not the ones to quote
#
# The broker and the daemon run in a private mount namespace with empty
# tmpfs on /run and /var/spool: nothing of the machine's own is touched.
# Exits non-zero only when a measurement could not be made; missed goals
# show as MISSED in the table.
#
# Environment:
#   TEXTGATE_BENCH_BUILD  host build directory (default build-bench)
#   TEXTGATE_MIPS_BUILD   mips build directory (default build-mips)
#   TEXTGATE_MUSL_BUILD   static musl build directory, x86-64 (default
#                         build-bench-musl); the full run also builds
#                         build-bench-musl-mips and build-bench-musl-dynamic
#   TEXTGATE_BENCH_LOGS   where the logs and raw results are kept (default:
#                         a new directory under /tmp, named at the end)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

# Second stage, inside the namespace: private /run and /var/spool, then the
# given command.
if [ "${1:-}" = --inside ]; then
  shift
  private_run_spool
  exec "$@"
fi

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

root=$PWD
build=${TEXTGATE_BENCH_BUILD:-build-bench}
mips=${TEXTGATE_MIPS_BUILD:-build-mips}
musl=${TEXTGATE_MUSL_BUILD:-build-bench-musl}
# The daemon for libgpiod 2, for the size rows.
build2=${TEXTGATE_BENCH_GPIOD2_BUILD:-$build-gpiod2}
mips2=${TEXTGATE_MIPS_GPIOD2_BUILD:-build-mips-gpiod2}
logs=${TEXTGATE_BENCH_LOGS:-$(mktemp -d /tmp/textgate-bench.XXXXXX)}
mkdir -p "$logs"
results=$logs/results.txt
: >"$results"
jobs=$(nproc)

# ---- builds (before any timing) -----------------------------------------

if [ "$quick" -eq 1 ]; then need_packages base; else need_packages base mips; fi

step "build (host, release)" >&2
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DTEXTGATE_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target textgate ubusd ubus_cli errtext >/dev/null
mkdir -p "$build/bench"
libdir=$(cd "$build/lib" && pwd)
cflags=(-O2 -Wall -Wextra -Werror -pthread -I platform/include)
gcc -std=c11 "${cflags[@]}" bench/idle_ref.c -o "$build/bench/idle_ref"
gcc -std=gnu11 "${cflags[@]}" bench/fresh_probe.c -o "$build/bench/fresh_probe" \
  -L"$libdir" -lubus -lubox -Wl,-rpath,"$libdir"
bench_src=(bench/{bench_run,measure,measures,pingpong,watch,procfs,stats,harness,report,goals}.cpp)
g++ -std=c++17 "${cflags[@]}" -I platform "${bench_src[@]}" -o "$build/bench/bench_run" \
  -L"$libdir" -lubus -lubox -Wl,-rpath,"$libdir"

# The daemon as it runs on the router: static, against musl. Its reference
# is the same three-thread program, static with musl too.
step "build with musl (x86-64, static)" >&2
scripts/musl-build.sh "$musl" x86_64 static >/dev/null
musl-gcc -std=c11 -static "${cflags[@]}" bench/idle_ref.c -o "$build/bench/idle_ref_musl"
musl-gcc -std=c11 "${cflags[@]}" bench/idle_ref.c -o "$build/bench/idle_ref_musl_dynamic"

if [ "$quick" -eq 0 ]; then
  step "build (mips, release)" >&2
  scripts/mips-deps.sh >/dev/null
  cmake -S "$root" -B "$mips" -G Ninja -Wno-dev -DTEXTGATE_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mips.cmake" >/dev/null
  cmake --build "$mips" -j"$jobs" --target textgate >/dev/null
  step "build with musl (mips, static; x86-64, dynamic)" >&2
  scripts/musl-build.sh build-bench-musl-mips mips static >/dev/null
  TEXTGATE_MUSL_GPIOD=2 scripts/musl-build.sh build-bench-musl-mips-gpiod2 mips static >/dev/null
  scripts/musl-build.sh build-bench-musl-dynamic x86_64 dynamic >/dev/null

  step "build for libgpiod 2 (host and mips, release)" >&2
  gpiod2_usr=$(scripts/gpiod2-deps.sh)
  cmake -S "$root" -B "$build2" -G Ninja -Wno-dev -DBUILD_TESTING=OFF \
    -DCMAKE_PREFIX_PATH="$gpiod2_usr" >/dev/null
  cmake --build "$build2" -j"$jobs" --target textgate >/dev/null
  gpiod2_mips=${TEXTGATE_MIPS_GPIOD2_PREFIX:-/var/cache/textgate-mips-gpiod2}
  TEXTGATE_MIPS_PREFIX=$gpiod2_mips cmake -S "$root" -B "$mips2" -G Ninja -Wno-dev \
    -DBUILD_TESTING=OFF -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mips.cmake" >/dev/null
  TEXTGATE_MIPS_PREFIX=$gpiod2_mips cmake --build "$mips2" -j"$jobs" --target textgate >/dev/null
fi

# ---- rows 1, 3, 4, 5: the daemon on this machine --------------------------

if [ "$quick" -eq 1 ]; then
  args=(--calls 2000 --settle 2 --cpu-window 3 --toggles 2)
else
  args=(--calls 20000 --settle 10 --cpu-window 30 --toggles 20)
fi
load=$(cut -d' ' -f1-3 /proc/loadavg)
step "bus round trip, idle memory and CPU, toggle timing (${args[*]})" >&2
bin=$(cd "$build/bin" && pwd)
in_private_ns "$0" --inside "$build/bench/bench_run" measure --bin "$bin" \
  --ref "$(cd "$build/bench" && pwd)/idle_ref" --musl "$(cd "$musl/bin" && pwd)/textgate" \
  --musl-ref "$(cd "$build/bench" && pwd)/idle_ref_musl" \
  --musl-ref-dynamic "$(cd "$build/bench" && pwd)/idle_ref_musl_dynamic" --logs "$logs" "${args[@]}" >>"$results"

# ---- row 2: sizes -----------------------------------------------------------

# size_row LABEL BINARY TOOL_PREFIX
size_row() {
  local label=$1 bin=$2 tools=$3
  if [ ! -f "$bin" ]; then
    echo "size.$label.skipped=not built" >>"$results"
    return
  fi
  "${tools}strip" -o "$logs/textgate.$label" "$bin"
  echo "size.$label=$(stat -c %s "$logs/textgate.$label")" >>"$results"
  echo "needed.$label=$("${tools}readelf" -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')" >>"$results"
}
size_row x86_64 "$build/bin/textgate" ""
size_row x86_64_gpiod2 "$build2/bin/textgate" ""
size_row musl_x86_64 "$musl/bin/textgate" ""
if [ "$quick" -eq 1 ]; then
  for k in mips mips_gpiod2 musl_mips musl_mips_gpiod2 musl_x86_64_dynamic; do echo "size.$k.skipped=skipped (--quick)" >>"$results"; done
else
  size_row mips "$mips/bin/textgate" mips-linux-gnu-
  size_row mips_gpiod2 "$mips2/bin/textgate" mips-linux-gnu-
  size_row musl_mips build-bench-musl-mips/bin/textgate mips-linux-gnu-
  size_row musl_mips_gpiod2 build-bench-musl-mips-gpiod2/bin/textgate mips-linux-gnu-
  size_row musl_x86_64_dynamic build-bench-musl-dynamic/bin/textgate ""
fi

# ---- row 6: input freshness on the board ----------------------------------

if [ "$quick" -eq 1 ]; then
  echo "fresh.skipped=skipped (--quick)" >>"$results"
else
  step "input freshness on the simulated board" >&2
  # The probe rides in the scenario; the board copies the bus libraries it
  # loads (those of `ubus`) to the same paths as here.
  {
    echo "FRESH_PROBE_B64='"
    base64 "$build/bench/fresh_probe"
    echo "'"
    cat bench/board-freshness.sh
  } >"$logs/board-freshness.sh"
  if board/run-board.sh "$bin" "$logs/board-freshness.sh" >"$logs/board.log" 2>&1; then
    sed -n 's/.*bench fresh_us=\([0-9]*\) step_us=\([0-9]*\).*/\1 \2/p' "$logs/board.log" |
      sort -n | awk '
        { d[NR] = $1; if ($2 > step) step = $2 }
        END {
          if (NR == 0) exit
          m = NR % 2 ? d[(NR + 1) / 2] : (d[NR / 2] + d[NR / 2 + 1]) / 2
          printf "fresh.n=%d\nfresh.median_ms=%.1f\nfresh.max_ms=%.1f\nfresh.step_ms=%.1f\n",
            NR, m / 1000, d[NR] / 1000, step / 1000
        }' >>"$results"
    grep -q '^fresh.n=' "$results" || echo "fresh.skipped=no result lines (see $logs/board.log)" >>"$results"
  else
    echo "fresh.skipped=the board run failed (see $logs/board.log)" >>"$results"
  fi
fi

# ---- the table --------------------------------------------------------------

echo
echo "textgate benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')$([ "$quick" -eq 1 ] && echo ', --quick (not for quoting)')"
echo "host: $(uname -m), $(nproc) cores, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1), load average $load before the timed rows"
echo
"$build/bench/bench_run" table "$results"
echo
echo "logs and raw results: $logs"

# Every row that this run was to measure must have a figure.
missing=0
for k in bus.median_us idle.rss_kb musl.idle.rss_kb cpu.pct toggle.median_ms size.x86_64 size.musl_x86_64; do
  grep -q "^$k=" "$results" || { echo "error: no $k in this run" >&2; missing=1; }
done
if [ "$quick" -eq 0 ]; then
  for k in size.x86_64_gpiod2 size.mips size.mips_gpiod2 size.musl_mips size.musl_mips_gpiod2 size.musl_x86_64_dynamic fresh.median_ms; do
    grep -q "^$k=" "$results" || { echo "error: no $k in this run" >&2; missing=1; }
  done
fi
exit "$missing"

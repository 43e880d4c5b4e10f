#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds everything and runs every test; the closing line is
# "textgate: N passed, M failed", and the status is non-zero on a failure.
#
#   scripts/test.sh [STAGE...]
#
# With no stage, all of them, in this order:
#   checks      clang-format, libgpiod included by dio/ alone, shellcheck
#   host        plain, ASan+UBSan and TSan builds with their ctest runs (the
#               line tests over both libgpiod back ends), the daemon for
#               libgpiod 2 (build-gpiod2), runtime dependencies
#   fuzz        every input surface under libFuzzer
#   mips        big-endian MIPS cross builds, their tests under qemu-mips
#   musl        the static musl daemon, x86-64 and MIPS, against the broker
#   bench       the benchmark's short run (it works; figures not judged)
#   board       the x86-64 board's scenarios with libgpiod 1, 2 and musl,
#               and the same transcripts with 1 and 2
#   mips-board  the big-endian MIPS board (kernel without the v1 GPIO ABI)
#               with libgpiod 2, its transcripts against x86-64's, and the
#               libgpiod 1 build's documented failure
#   size        sizes and runtime dependencies of every build
# A stage run alone builds what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
root=$PWD
need_packages base sms
# libgpiod 2 in a private prefix; the system keeps libgpiod 1.6.
gpiod2_usr=$(scripts/gpiod2-deps.sh)

jobs=$(nproc)
passed=0
failed=0

configure_and_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -Wno-dev -DTEXTGATE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# tally LOG RC: adds ctest's closing line in LOG to passed/failed; a
# non-zero RC with no failed test (a build or set-up failure) counts as one.
tally() {
  local log=$1 rc=$2 total bad
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" 2>/dev/null | tail -n1)
  bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" 2>/dev/null | tail -n1)
  if [ -z "$total" ]; then failed=$((failed + 1)); return; fi
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$rc" -eq 0 ] || [ "$bad" -gt 0 ] || failed=$((failed + 1))
}

# run_ctest DIR [PREFIX...]: ctest in DIR, tallied.
run_ctest() {
  local dir=$1; shift
  local rc=0
  # shellcheck disable=SC2086 # CTEST_EXTRA holds several words
  "$@" ctest --test-dir "$dir" --output-on-failure -j"$jobs" ${CTEST_EXTRA:-} 2>&1 | tee "$dir/ctest.log" || rc=$?
  tally "$dir/ctest.log" "$rc"
}

# tally_board LOG RC: adds the board's closing line in LOG; a non-zero RC
# with no failed scenario (a set-up failure) counts as one.
tally_board() {
  local counts
  counts=$(sed -n 's/^board: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$1" | tail -n 1)
  if [ -z "$counts" ]; then
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + ${counts% *}))
  failed=$((failed + ${counts#* }))
  [ "$2" -eq 0 ] || [ "${counts#* }" -gt 0 ] || failed=$((failed + 1))
}

# Builds for the host, made once however many stages need them.
host_built=0
build_host() {
  [ "$host_built" -eq 0 ] || return 0
  host_built=1
  step "build"
  v2_tests=-DTEXTGATE_GPIOD2_INCLUDE_DIR=$gpiod2_usr/include
  configure_and_build build "$v2_tests"
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTEXTGATE_SANITIZE=address "$v2_tests"
  configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DTEXTGATE_SANITIZE=thread "$v2_tests"
  # The daemon and the bus programs for libgpiod 2; its line tests run above.
  configure_and_build build-gpiod2 -DBUILD_TESTING=OFF -DCMAKE_PREFIX_PATH="$gpiod2_usr"
}

stage_checks() {
  step "format"
  if ! git ls-files '*.cpp' '*.h' '*.c' | xargs -r clang-format --dry-run --Werror; then
    echo "clang-format: the tree is not formatted"; failed=$((failed + 1))
  fi

  step "libgpiod is used by dio/ alone"
  # Tests and their stand-ins aside, no source outside dio/ includes its header.
  if git grep -nE '^\s*#\s*include\s*[<"]gpiod\.h[">]' -- ':!dio/' ':!tests/' ':!fuzz/'; then
    echo "gpiod.h is included outside dio/"; failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi

  step "shellcheck: every shell script in the tree"
  # Files named *.sh and files that start with a shell's #! line.
  shell_scripts() {
    local f first re='^#!.*[/ ](ba|da)?sh( |$)'
    git ls-files | while IFS= read -r f; do
      first=
      [ -f "$f" ] && { IFS= read -r first || true; } <"$f" 2>/dev/null
      if [[ $f == *.sh || $first =~ $re ]]; then echo "$f"; fi
    done
  }
  if shell_scripts | xargs -r shellcheck; then
    passed=$((passed + 1))
  else
    echo "shellcheck: findings above"; failed=$((failed + 1))
  fi
}

stage_host() {
  build_host
  step "runtime dependencies of textgate and textgate-sms"
  scripts/check-runtime.sh build/bin/textgate build/bin/textgate-sms build-gpiod2/bin/textgate ||
    failed=$((failed + 1))
  if readelf -d build-gpiod2/bin/textgate | grep -q 'NEEDED.*\[libgpiod\.so\.3\]'; then
    passed=$((passed + 1))
  else
    echo "build-gpiod2/bin/textgate does not load libgpiod.so.3"; failed=$((failed + 1))
  fi
  step "tests"
  run_ctest build
  # The soak test runs in the plain build only: the sanitizers' allocators
  # keep freed memory, and it is the longest test. So does the run with the
  # real SMS service, whose time goes to smsd's own pauses; the hook's
  # parsing is covered under the sanitizers by its unit tests and fuzzers.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 CTEST_EXTRA="-LE soak|smsd" run_ctest build-asan
  # ThreadSanitizer cannot map its shadow with the kernel's full address-space
  # randomisation; setarch -R turns it off for the test processes only.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 CTEST_EXTRA="-LE soak|smsd" run_ctest build-tsan setarch "$(uname -m)" -R
}

stage_fuzz() {
  step "fuzz: every input surface under libFuzzer with ASan and UBSan"
  scripts/fuzz.sh || failed=$((failed + 1))
}

mips_done=0
stage_mips() {
  mips_done=1
  step "mips: cross build, tests under qemu-mips"
  rc=0
  rm -f build-mips/ctest.log
  scripts/mips-test.sh || rc=$?
  tally build-mips/ctest.log "$rc"
}

stage_musl() {
  step "musl: the static daemon against the router's C library, x86-64 and mips"
  rc=0
  rm -f build-musl/ctest.log build-musl-mips-gpiod2/ctest.log
  scripts/musl-test.sh || rc=$?
  tally build-musl/ctest.log "$rc"
  tally build-musl-mips-gpiod2/ctest.log 0
}

stage_bench() {
  build_host
  step "benchmark (short run: it builds and works; figures are not judged here)"
  if TEXTGATE_BENCH_BUILD=build TEXTGATE_MUSL_BUILD=build-musl scripts/bench.sh --quick; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

stage_board() {
  build_host
  step "simulated board: the daemon on Linux gpio-sim chips in a QEMU guest"
  # The musl daemon's round runs at the same time in a guest of its own: the
  # scenarios mostly wait.
  musl_board=
  if [ -x build-musl/board-bin/textgate ]; then
    board/run-board.sh build-musl/board-bin board/scenarios/*.sh >build-musl/board.log 2>&1 &
    musl_board=$!
  fi
  # The glibc daemon runs every scenario once per libgpiod; what it says must
  # not depend on the libgpiod it was built with.
  for b in build build-gpiod2; do
    [ "$b" = build ] || step "simulated board with the daemon for libgpiod 2 ($b/bin)"
    rc=0
    rm -rf "$b/board-transcripts"
    TEXTGATE_BOARD_TRANSCRIPTS=$b/board-transcripts board/run-board.sh "$b/bin" board/scenarios/*.sh 2>&1 |
      tee "$b/board.log" || rc=$?
    tally_board "$b/board.log" "$rc"
  done
  step "simulated board: the same replies and logs with libgpiod 1 and 2"
  if board/compare-transcripts.sh build/board-transcripts build-gpiod2/board-transcripts; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  if [ -n "$musl_board" ]; then
    step "simulated board with the musl daemon (build-musl/board-bin)"
    rc=0
    wait "$musl_board" || rc=$?
    cat build-musl/board.log
    tally_board build-musl/board.log "$rc"
  fi
}

stage_mips_board() {
  [ "$mips_done" -eq 1 ] || stage_mips
  step "simulated MIPS board: big-endian malta, a kernel without the v1 GPIO ABI, the daemon for libgpiod 2"
  rc=0
  rm -rf build-mips-gpiod2/board-transcripts
  TEXTGATE_BOARD_TRANSCRIPTS=build-mips-gpiod2/board-transcripts board/run-board.sh --arch mips \
    build-mips-gpiod2/bin board/scenarios/*.sh 2>&1 |
    tee build-mips-gpiod2/board.log || rc=$?
  tally_board build-mips-gpiod2/board.log "$rc"
  step "simulated boards: the same replies and logs on big-endian MIPS as on x86-64"
  if [ ! -d build-gpiod2/board-transcripts ]; then
    echo "no x86-64 transcripts to compare with: the board stage makes them"
  elif board/compare-transcripts.sh build-gpiod2/board-transcripts build-mips-gpiod2/board-transcripts; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  step "simulated MIPS board: its kernel refuses the v1 GPIO ABI; the daemon for libgpiod 1 fails there as documented"
  rc=0
  board/run-board.sh --arch mips build-mips/bin board/mips/scenarios/router-kernel.sh board/mips/scenarios/v1-build.sh 2>&1 |
    tee build-mips/board.log || rc=$?
  tally_board build-mips/board.log "$rc"
}

stage_size() {
  build_host
  [ "$mips_done" -eq 1 ] || stage_mips
  step "size and runtime dependencies"
  scripts/size-report.sh || failed=$((failed + 1))
}

all_stages=(checks host fuzz mips musl bench board mips-board size)
for stage in "${@:-${all_stages[@]}}"; do
  case " ${all_stages[*]} " in
    *" $stage "*) "stage_${stage//-/_}" ;;
    *) echo "error: no stage $stage (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

echo
echo "textgate: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

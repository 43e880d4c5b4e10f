#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer under
# AddressSanitizer and UBSan, and runs each for a bounded time.
#
#   scripts/fuzz.sh [TARGET...]      all targets when none is named
#
# Environment: TEXTGATE_FUZZ_SECONDS (per target, default 24),
# TEXTGATE_FUZZ_CACHE (default ~/.cache/textgate-fuzz), TEXTGATE_FUZZ_BUILD
# (default build-fuzz in the checkout).
#
# The cache, outside the checkout, keeps per target the corpus grown so far
# and the inputs that crashed. Those crash inputs are replayed first on the
# next run: one that still fails fails the run again; one that passes has
# been fixed and moves into the corpus, where every later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh fuzz

seconds=${TEXTGATE_FUZZ_SECONDS:-24}
cache=${TEXTGATE_FUZZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/textgate-fuzz}
build=${TEXTGATE_FUZZ_BUILD:-$root/build-fuzz}
cxx=${TEXTGATE_FUZZ_CXX:-clang++-14}

all_targets="command_fuzz options_fuzz blobmsg_fuzz frame_fuzz spool_fuzz smsfile_fuzz hookconf_fuzz"
targets=${*:-$all_targets}

# The tree's sources each target exercises.
declare -A sources=(
  [command_fuzz]="command/command.cpp"
  [options_fuzz]="options/options.cpp options/cmdline.cpp"
  [blobmsg_fuzz]="platform/blob.cpp platform/blobmsg.cpp"
  [frame_fuzz]="platform/blob.cpp platform/blobmsg.cpp platform/proto.cpp"
  [spool_fuzz]="spool/spool.cpp spool/clock.cpp tests/support/sandbox.cpp"
  [smsfile_fuzz]="smshook/message.cpp smshook/access.cpp smshook/config.cpp smshook/file.cpp"
  [hookconf_fuzz]="smshook/config.cpp smshook/access.cpp smshook/file.cpp"
)
declare -A extra_flags=(
  # exit() returns to the target while a parse runs.
  [options_fuzz]="-Wl,--wrap=exit"
)
# Longest input per target: a recipient list is cut at 1023 characters and
# a command at 255, so a little more than that is enough.
declare -A max_len=(
  [command_fuzz]=512 [options_fuzz]=1024 [blobmsg_fuzz]=4096 [frame_fuzz]=4096
  [spool_fuzz]=2048 [smsfile_fuzz]=4096 [hookconf_fuzz]=4096
)

# shellcheck disable=SC2054 # the commas are part of -fsanitize's value
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
  -Wall -Wextra -Wno-missing-field-initializers
  -I"$root" -I"$root/platform/include" -I"$root/tests/support")

mkdir -p "$build"
failed=0

build_target() {
  local t=$1 srcs=() s
  for s in ${sources[$t]}; do srcs+=("$root/$s"); done
  # Only the target itself is held to -Werror: the tree's own sources are
  # held to it by the gcc build, and clang may warn differently.
  "$cxx" "${flags[@]}" -Werror -c "$root/fuzz/$t.cpp" -o "$build/$t.o"
  "$cxx" "${flags[@]}" "${srcs[@]}" "$build/$t.o" ${extra_flags[$t]:+"${extra_flags[$t]}"} -o "$build/$t"
}

# The lines of a failing run's log that say what and where.
show_failure() {
  grep -E '^ *#[0-9] |ERROR|SUMMARY|_fuzz: |fuzz: |runtime error|Test unit written' "$1" |
    head -n 16 || true
}

# stat::number_of_executed_units of a libFuzzer log.
executions() {
  sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n1
}

run_target() {
  local t=$1 dir=$cache/$1 bin=$build/$1 log
  mkdir -p "$dir/corpus" "$dir/crashes" "$dir/logs"
  log=$dir/logs/last.log
  local opts=(-timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]}" -close_fd_mask=3
    -print_final_stats=1)

  # Inputs that failed before come first.
  local crash still=0
  for crash in "$dir"/crashes/*; do
    [ -f "$crash" ] || continue
    if "$bin" "${opts[@]}" "$crash" >"$dir/logs/replay.log" 2>&1; then
      echo "$t: earlier failure $(basename "$crash") passes now; kept in the corpus"
      mv "$crash" "$dir/corpus/"
    else
      echo "$t: earlier failure $(basename "$crash") still fails:"
      show_failure "$dir/logs/replay.log"
      still=1
    fi
  done
  if [ "$still" -ne 0 ]; then
    echo "$t: FAILED (replayed crash input in $dir/crashes)"
    failed=$((failed + 1))
    return
  fi

  local rc=0
  "$bin" "${opts[@]}" -max_total_time="$seconds" -artifact_prefix="$dir/crashes/" \
    "$dir/corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  local runs
  runs=$(executions "$log")
  if [ "$rc" -ne 0 ]; then
    echo "$t: FAILED after ${runs:-?} executions; input saved in $dir/crashes:"
    show_failure "$log"
    failed=$((failed + 1))
  else
    echo "$t: ok, ${runs:-?} executions in ${seconds}s, corpus $(find "$dir/corpus" -type f | wc -l) inputs"
  fi
}

echo "== fuzz build ($cxx, ASan+UBSan)"
for t in $targets; do
  [ -n "${sources[$t]:-}" ] || { echo "unknown fuzz target $t"; exit 2; }
  build_target "$t"
done

echo "== fuzz runs (${seconds}s each; cache $cache)"
for t in $targets; do
  run_target "$t"
done

[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds the fuzz targets of fuzz/ with clang and libFuzzer under
# AddressSanitizer and UBSan (CMake, TEXTGATE_FUZZ=ON), and runs each for a
# bounded time.
#
#   scripts/fuzz.sh [TARGET...]      all targets when none is named
#
# Environment: TEXTGATE_FUZZ_SECONDS (per target, default 24),
# TEXTGATE_FUZZ_CACHE (default ~/.cache/textgate-fuzz), TEXTGATE_FUZZ_BUILD
# (default build-fuzz in the checkout), TEXTGATE_FUZZ_CXX (default
# clang++-14; TEXTGATE_FUZZ_CC the matching C compiler).
#
# Each run starts from the checkout's corpus, fuzz/corpus/TARGET, and the
# corpus grown by earlier runs in the cache. An input that fails is written
# into fuzz/corpus/TARGET (crash-*, timeout-*, oom-*): commit it with the
# fix. Every build with tests replays that directory (TARGET_replay in
# ctest), so the find is checked again everywhere, the cross build too.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
root=$PWD
need_packages base fuzz

seconds=${TEXTGATE_FUZZ_SECONDS:-24}
cache=${TEXTGATE_FUZZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/textgate-fuzz}
build=${TEXTGATE_FUZZ_BUILD:-$root/build-fuzz}
cxx=${TEXTGATE_FUZZ_CXX:-clang++-14}
cc=${TEXTGATE_FUZZ_CC:-${cxx/clang++/clang}}

all_targets=$(cd fuzz && for f in *_fuzz.cpp; do echo "${f%.cpp}"; done)
# shellcheck disable=SC2206 # target names are single words
targets=(${*:-$all_targets})

# Longest input per target: a recipient list is cut at 1023 characters and
# a command at 255, so a little more than that is enough. Others: 4096.
declare -A max_len=([command_fuzz]=512 [options_fuzz]=1024 [spool_fuzz]=2048)

# The lines of a failing run's log that say what and where.
show_failure() {
  grep -E '^ *#[0-9] |ERROR|SUMMARY|_fuzz: |fuzz: |runtime error|Test unit written' "$1" |
    head -n 16 || true
}

# stat::number_of_executed_units of a libFuzzer log.
executions() {
  sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n1
}

failed=0

run_target() {
  local t=$1 dir=$cache/$1 bin=$build/fuzz/$1 keep=$root/fuzz/corpus/$1 log
  mkdir -p "$dir/corpus" "$dir/logs" "$keep"
  log=$dir/logs/last.log
  # Failures kept by earlier versions of this script in the cache belong
  # in the checkout's corpus.
  if [ -d "$dir/crashes" ]; then
    find "$dir/crashes" -maxdepth 1 -type f -exec mv -n -t "$keep" {} +
    rmdir "$dir/crashes" 2>/dev/null || true
  fi
  local before known
  before=$(find "$keep" -type f | wc -l)
  known=$(find "$keep" -type f -exec sha1sum {} + | cut -d' ' -f1 | sort -u)

  # New finds go to the cache's corpus (first directory); failing inputs to
  # the checkout's corpus. A kept input that still fails stops the run at
  # once, before any fuzzing.
  local rc=0
  "$bin" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]:-4096}" -close_fd_mask=3 \
    -print_final_stats=1 -max_total_time="$seconds" -artifact_prefix="$keep/" \
    "$dir/corpus" "$keep" >"$log" 2>&1 || rc=$?
  # A kept input that fails again comes back as a copy named by its hash.
  local f
  for f in "$keep"/crash-* "$keep"/timeout-* "$keep"/oom-*; do
    [ -f "$f" ] || continue
    if grep -qx "${f##*-}" <<<"$known"; then
      [ "$(find "$keep" -type f -exec sha1sum {} + | grep -c "^${f##*-} ")" -gt 1 ] && rm -f "$f"
    fi
  done
  local runs new
  runs=$(executions "$log")
  new=$(($(find "$keep" -type f | wc -l) - before))
  if [ "$rc" -ne 0 ]; then
    echo "$t: FAILED after ${runs:-?} executions:"
    show_failure "$log"
    if [ "$new" -gt 0 ]; then
      echo "$t: the failing input is in fuzz/corpus/$t: commit it with the fix"
    fi
    failed=$((failed + 1))
  else
    echo "$t: ok, ${runs:-?} executions in ${seconds}s, corpus $(find "$dir/corpus" -type f | wc -l) inputs"
  fi
}

step "fuzz build ($cxx, ASan+UBSan)"
# Warnings are not errors here: the gcc builds hold the tree to -Werror,
# and clang may warn differently.
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF -DTEXTGATE_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

step "fuzz runs (${seconds}s each; cache $cache)"
for t in "${targets[@]}"; do
  run_target "$t"
done

[ "$failed" -eq 0 ]

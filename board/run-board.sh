#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs guest scenarios on a simulated board, so the daemon requests its
# lines through the kernel's real GPIO character devices on simulated chips:
#  - x86-64 (default): a QEMU guest booting Debian's own kernel with the
#    kernel's simulated GPIO chip driver built as a module;
#  - mips (--arch mips): QEMU's malta machine, 32-bit big-endian MIPS like
#    the router, booting a kernel built here the way router kernels are
#    configured (no v1 GPIO ABI; see mips/prepare.sh).
# Each board is made ready (host packages, kernel, module or busybox, the
# guest's base image, the caches) by prepare-x86_64.sh or mips/prepare.sh,
# sourced here; this script boots it once per scenario and reports.
#
#   board/run-board.sh [--live] [--arch x86_64|mips] BIN_DIR SCENARIO.sh [SCENARIO.sh...]
#
# BIN_DIR holds textgate, ubusd, ubus and errtext (the C library's error
# texts, from the same build as textgate), built for the board's
# architecture. Each scenario gets a fresh boot; a line per scenario and a
# closing "board: N passed, M failed" are printed, and the exit status is
# non-zero if any failed. --live streams the guest's result lines while it
# runs (for demonstrations).
#
# Environment:
#   TEXTGATE_BOARD_CACHE    kernel pieces and the built module, kept between
#                           runs (default /var/cache/textgate-board); the
#                           MIPS board keeps its kernel and busybox in the
#                           sibling folder with "-mips" appended
#   TEXTGATE_BOARD_TIMEOUT  seconds allowed for one boot (default 180)
#   TEXTGATE_BOARD_ACCEL    auto, kvm or tcg (default auto: KVM only where a
#                           short probe boot shows that it works)
#   TEXTGATE_BOARD_TRANSCRIPTS  a folder that receives SCENARIO.txt per
#                           scenario: the daemon's bus replies, reply files
#                           and logs (board/compare-transcripts.sh compares
#                           two such folders)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../scripts/lib.sh"
cache=${TEXTGATE_BOARD_CACHE:-/var/cache/textgate-board}
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/textgate-board
fi
boot_timeout=${TEXTGATE_BOARD_TIMEOUT:-180}
accel=${TEXTGATE_BOARD_ACCEL:-auto}

live=0
arch=x86_64
while [ $# -gt 0 ]; do
  case $1 in
    --live) live=1 ;;
    --arch)
      arch=${2:-}
      shift
      ;;
    *) break ;;
  esac
  shift
done
if [ $# -lt 2 ] || { [ "$arch" != x86_64 ] && [ "$arch" != mips ]; }; then
  echo "usage: $0 [--live] [--arch x86_64|mips] BIN_DIR SCENARIO.sh [SCENARIO.sh...]" >&2
  exit 2
fi
bin_dir=$(cd "$1" && pwd)
shift
for s in "$@"; do
  [ -f "$s" ] || { echo "error: no scenario $s" >&2; exit 2; }
done
for b in textgate ubusd ubus errtext; do
  [ -x "$bin_dir/$b" ] || { echo "error: $bin_dir/$b is missing; build first" >&2; exit 2; }
done

log() { echo "board: $*" >&2; }

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

# ---- shared by the preparations ----------------------------------------

# candidate PACKAGE: the version apt would install.
candidate() {
  LC_ALL=C apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2 }'
}

# ---- booting ------------------------------------------------------------

# qemu_cmd NAME ACCEL: sets cmd to the QEMU command line of one boot.
qemu_cmd() {
  local name=$1 how=$2
  local serial=(-serial "file:$work/$name.console" -serial "file:$work/$name.results"
    -serial "file:$work/$name.transcript")
  local args=(-nodefaults -no-user-config -no-reboot -display none -monitor none
    -initrd "$work/initrd-$name" -append "console=ttyS0 quiet panic=-1 rdinit=/init")
  if [ "$arch" = mips ]; then
    cmd=(qemu-system-mips -machine malta -cpu 24Kf -m 256 -kernel "$mkernel" "${args[@]}" "${serial[@]}")
    return 0
  fi
  local cpu=qemu64 acc=tcg
  if [ "$how" = kvm ]; then cpu=host acc=kvm; fi
  # shellcheck disable=SC2054 # the commas belong to QEMU's option values
  cmd=(qemu-system-x86_64 -machine pc -accel "$acc" -cpu "$cpu" -m 256 -smp 1
    -kernel "$kdir/vmlinux" "${args[@]}" "${serial[@]}"
    -device isa-debug-exit,iobase=0xf4,iosize=0x04)
}

# The result lines as the host shows them: without carriage returns and
# without the verdict line of a board that powers off.
show_results() { tr -d '\r' | { grep --line-buffered -v '^@verdict ' || true; }; }

# boot NAME SCENARIO MODE TIMEOUT ACCEL: one boot; returns 1 for the
# guest's pass, 3 for its failure, 124 for a time-out, else QEMU's status.
boot() {
  local name=$1 scenario=$2 mode=$3 limit=$4 how=$5 s=$work/top-$1
  mkdir -p "$s/board"
  cp "$scenario" "$s/board/scenario.sh"
  echo "$mode" >"$s/board/mode"
  (cd "$s" && find . | cpio -o -H newc -R 0:0 --quiet) >"$s.cpio"
  cat "$work/base.cpio" "$s.cpio" >"$work/initrd-$name"
  : >"$work/$name.results"
  local cmd
  qemu_cmd "$name" "$how"
  local rc=0
  if [ "$live" -eq 1 ] && [ "$mode" != probe ]; then
    timeout -k 5 "$limit" "${cmd[@]}" </dev/null 2>"$work/$name.qemu" &
    local pid=$!
    tail -n +1 -f --pid="$pid" "$work/$name.results" | show_results
    wait "$pid" || rc=$?
  else
    timeout -k 5 "$limit" "${cmd[@]}" </dev/null 2>"$work/$name.qemu" || rc=$?
  fi
  rm -f "$work/initrd-$name" "$s.cpio"
  # A power-off ends QEMU with status 0 whatever the guest found: the
  # verdict is the last result line.
  if [ "$arch" = mips ] && [ "$rc" -eq 0 ]; then
    case $(tr -d '\r' <"$work/$name.results" | tail -n 1) in
      "@verdict 0") rc=1 ;;
      "@verdict 1") rc=3 ;;
    esac
  fi
  return "$rc"
}

# ---- main ---------------------------------------------------------------

work=$(mktemp -d /tmp/textgate-board.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ "$arch" = mips ]; then
  # shellcheck source=board/mips/prepare.sh
  . "$here/mips/prepare.sh"
  prepare_mips
else
  # shellcheck source=board/prepare-x86_64.sh
  . "$here/prepare-x86_64.sh"
  prepare_x86_64
fi

passed=0
failed=0
for s in "$@"; do
  name=$(basename "$s" .sh)
  step "$name"
  start=$(date +%s%N)
  rc=0
  boot "$name" "$s" test "$boot_timeout" "$accel" || rc=$?
  secs=$(awk -v n=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", n / 1e9 }')
  [ "$live" -eq 1 ] || show_results <"$work/$name.results"
  why=
  case $rc in
    1) verdict=PASS ;;
    3) verdict=FAIL ;;
    124 | 137) verdict=FAIL why=": no verdict within $boot_timeout s" ;;
    *) verdict=FAIL why=": QEMU ended with status $rc and no verdict" ;;
  esac
  if [ "$verdict" = PASS ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    if [ "$rc" -ne 3 ]; then
      echo "  --- last lines of the guest's console"
      tail -n 30 "$work/$name.console" | tr -d '\r' | sed 's/^/  | /'
      sed 's/^/  qemu: /' "$work/$name.qemu"
    fi
  fi
  echo "$verdict $name (${secs} s)$why"
  if [ -n "${TEXTGATE_BOARD_TRANSCRIPTS:-}" ]; then
    mkdir -p "$TEXTGATE_BOARD_TRANSCRIPTS"
    tr -d '\r' <"$work/$name.transcript" >"$TEXTGATE_BOARD_TRANSCRIPTS/$name.txt"
  fi
done

echo "board: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs guest scenarios on a simulated board, so the daemon requests its
# lines through the kernel's real GPIO character devices on simulated chips:
#  - x86-64 (default): a QEMU guest booting Debian's own kernel with the
#    kernel's simulated GPIO chip driver built as a module;
#  - mips (--arch mips): QEMU's malta machine, 32-bit big-endian MIPS like
#    the router, booting a kernel built here the way router kernels are
#    configured (no v1 GPIO ABI; see mips/prepare.sh).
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

# ---- kernel pieces, cached ------------------------------------------------

candidate() {
  LC_ALL=C apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2 }'
}

# Sets kver (package version) and krel (kernel release, 6.1.0-N-amd64):
# the newest 6.1 image whose version matches the kernel source package.
pick_kernel() {
  kver=$(candidate linux-source-6.1)
  if [ -z "$kver" ] || [ "$kver" = "(none)" ]; then
    $sudo apt-get update -qq
    kver=$(candidate linux-source-6.1)
  fi
  if [ -z "$kver" ] || [ "$kver" = "(none)" ]; then
    log "no linux-source-6.1 in the package lists"
    exit 1
  fi
  # A kernel already cached at this version needs no more look-ups.
  local img d
  for d in "$cache"/6.1.*-amd64-"$kver"; do
    [ -f "$d/ready" ] || continue
    d=$(basename "$d")
    krel=${d%-"$kver"}
    return 0
  done
  krel=
  for img in $(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' |
    awk '{ print $1 }' | sort -rV); do
    if [ "$(candidate "$img")" = "$kver" ]; then
      krel=${img#linux-image-}
      break
    fi
  done
  [ -n "$krel" ] || { log "no linux-image-6.1.0-N-amd64 at version $kver"; exit 1; }
}

# Fills $kdir with vmlinux, configfs.ko, the three driver sources and the
# kernel headers; a stamp marks a complete set.
fetch_kernel() {
  [ -f "$kdir/ready" ] && return 0
  log "fetching kernel $krel ($kver) into $kdir"
  local t=$kdir.tmp
  rm -rf "$t"
  mkdir -p "$t/deb" "$t/root" "$t/src"
  (cd "$t/deb" && apt-get download -q -o APT::Sandbox::User=root \
    "linux-image-$krel" "linux-headers-$krel" "linux-headers-${krel%-amd64}-common" \
    linux-kbuild-6.1 linux-source-6.1 >/dev/null)
  local d
  for d in "$t"/deb/linux-headers-*.deb "$t"/deb/linux-kbuild-*.deb; do dpkg -x "$d" "$t/root"; done
  # Of the image and the source only a few files are needed.
  dpkg-deb --fsys-tarfile "$t"/deb/linux-image-*.deb |
    tar -x -C "$t" "./boot/vmlinuz-$krel" \
      "./lib/modules/$krel/kernel/fs/configfs/configfs.ko"
  dpkg-deb --fsys-tarfile "$t"/deb/linux-source-*.deb |
    tar -xO ./usr/src/linux-source-6.1.tar.xz |
    tar -xJ -C "$t/src" --strip-components=1 \
      linux-source-6.1/drivers/gpio/gpio-sim.c linux-source-6.1/drivers/gpio/gpiolib.h \
      linux-source-6.1/kernel/irq/irq_sim.c linux-source-6.1/scripts/extract-vmlinux
  sh "$t/src/scripts/extract-vmlinux" "$t/boot/vmlinuz-$krel" >"$t/vmlinux"
  mv "$t/lib/modules/$krel/kernel/fs/configfs/configfs.ko" "$t/"
  # The headers include their common part by an absolute /usr/src path.
  sed -i "s|^include /usr/src/|include $kdir/root/usr/src/|" "$t/root/usr/src/linux-headers-$krel/Makefile"
  rm -rf "${t:?}/deb" "${t:?}/boot" "${t:?}/lib" "${t:?}/root/usr/share"
  touch "$t/ready"
  rm -rf "$kdir"
  mv "$t" "$kdir"
  # Older kernels in the cache are no longer of use.
  for d in "$cache"/6.1.*; do
    [ "$d" = "$kdir" ] || rm -rf "$d"
  done
}

# Builds the module once per kernel and recipe; sets module.
build_module() {
  local key
  # Keyed on the recipe: the Kbuild bits, the patch and this function.
  key=$({ cat "$here/kmod/Kbuild" "$here/kmod/irq_sim.sed"; declare -f build_module; } |
    sha256sum | cut -c1-16)
  module=$kdir/board-gpio-sim-$key.ko
  [ -f "$module" ] && return 0
  log "building the gpio-sim module"
  local b=$kdir/build.$$
  rm -rf "$b"
  mkdir -p "$b"
  cp "$here/kmod/Kbuild" "$kdir/src/drivers/gpio/gpio-sim.c" "$kdir/src/drivers/gpio/gpiolib.h" "$b/"
  sed -f "$here/kmod/irq_sim.sed" "$kdir/src/kernel/irq/irq_sim.c" >"$b/irq_sim.c"
  if grep -q irq_to_desc "$b/irq_sim.c"; then
    log "irq_sim.c of $krel no longer matches kmod/irq_sim.sed"
    exit 1
  fi
  make -s -C "$kdir/root/usr/src/linux-headers-$krel" M="$b" modules >"$b/build.log" 2>&1 ||
    { cat "$b/build.log" >&2; exit 1; }
  modinfo -F vermagic "$b/board-gpio-sim.ko" | grep -q "^$krel " ||
    { log "the module was built for another kernel"; exit 1; }
  strip --strip-debug "$b/board-gpio-sim.ko"
  rm -f "$kdir"/board-gpio-sim-*.ko
  mv "$b/board-gpio-sim.ko" "$module"
  rm -rf "$b"
}

# ---- the guest's root file system ----------------------------------------

# copy_with_libs ROOT FILE...: the files and every shared library they
# load, at the same paths, plus the dynamic loader.
copy_with_libs() {
  local root=$1 f l
  shift
  for f in "$@"; do
    install -D -m 0755 "$f" "$root$f"
    for l in $(ldd "$f" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
      [ -e "$root$l" ] || install -D -m 0755 "$(readlink -f "$l")" "$root$l"
    done
  done
}

build_base() {
  local r=$work/base
  mkdir -p "$r/bin" "$r/lib/board" "$r/board" "$r/usr/bin"
  install -m 0755 "$(command -v busybox)" "$r/bin/busybox"
  install -m 0755 "$here/guest/init" "$r/init"
  install -m 0644 "$here/guest/lib.sh" "$r/board/lib.sh"
  cp "$kdir"/configfs.ko "$r/lib/board/configfs.ko"
  cp "$module" "$r/lib/board/board-gpio-sim.ko"
  local b
  for b in textgate ubusd ubus errtext; do cp "$bin_dir/$b" "$r/usr/bin/"; done
  copy_with_libs "$r" /usr/bin/gpioset /usr/bin/gpioget /usr/bin/gpioinfo \
    "$r/usr/bin/textgate" "$r/usr/bin/ubusd" "$r/usr/bin/ubus" "$r/usr/bin/errtext"
  (cd "$r" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/base.cpio"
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

# Settles on kvm or tcg; a probe result is kept per host kernel and QEMU.
pick_accel() {
  [ "$accel" = auto ] || return 0
  accel=tcg
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 0
  local stamp
  stamp="$cache/accel-$(uname -r)-$(qemu-system-x86_64 --version | head -n 1 | tr -c 'A-Za-z0-9.\n' _)"
  if [ -f "$stamp" ]; then
    accel=$(cat "$stamp")
    return 0
  fi
  local rc=0
  boot probe /dev/null probe 10 kvm >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 1 ] && accel=kvm
  echo "$accel" >"$stamp"
}

# ---- main ---------------------------------------------------------------

# prepare_x86_64: Debian's kernel, the module, the guest image; settles on
# KVM or TCG.
prepare_x86_64() {
  need_packages board >&2
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  pick_kernel
  kdir=$cache/$krel-$kver
  if [ ! -f "$kdir/ready" ]; then
    # About to download: the package lists must name what the registry has.
    $sudo apt-get update -qq
    pick_kernel
    kdir=$cache/$krel-$kver
    fetch_kernel
  fi
  build_module
  exec 9>&-
  build_base
  pick_accel
  log "kernel $krel, $accel, $(($(stat -c %s "$work/base.cpio") / 1024)) KiB base image"
}

work=$(mktemp -d /tmp/textgate-board.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ "$arch" = mips ]; then
  # shellcheck source=board/mips/prepare.sh
  . "$here/mips/prepare.sh"
  prepare_mips
else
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

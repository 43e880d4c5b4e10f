#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The daemon against musl, the router's C library, fully static:
#  - build-musl: x86-64, with g++;
#  - build-musl-mips-gpiod2: 32-bit big-endian MIPS with libgpiod 2.x, as a
#    router kernel without the v1 GPIO ABI needs it, its C++ compiled by
#    clang++, so that clang is held to a warning-free build of the daemon's
#    sources too.
# Each runs the glibc build's tests of the real daemon (the system tests and
# the daemon's command line) against that build's broker and client command:
# the x86-64 one natively, the MIPS one under qemu-mips. Only the daemon
# builds with musl; the tests, the broker and the client command need
# glibc's C++ runtime.
#
# Leaves build-musl/board-bin, the musl daemon beside the glibc broker and
# client command, for board/run-board.sh (and build-musl-mips-gpiod2/board/bin
# for `board/run-board.sh --arch mips`, when build-mips is there), and a
# ctest log in each build directory for callers that tally. Build the glibc build first
# (TEXTGATE_BUILD, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
root=$PWD
glibc=${TEXTGATE_BUILD:-build}
jobs=$(nproc)

# build DIR TARGET [CMAKE_ARGS...]: the static daemon and errtext.
build() {
    step "build with musl ($1)"
    rm -f "$1/ctest.log"
    scripts/musl-build.sh "$1" "$2" static "${@:3}"
    scripts/check-runtime.sh "$1/bin/textgate" "$1/bin/textgate-sms"
}
rm -rf build-musl/board-bin
build build-musl x86_64
TEXTGATE_MUSL_GPIOD=2 build build-musl-mips-gpiod2 mips -DCMAKE_CXX_COMPILER=clang++-14

for b in ubusd ubus; do
    [ -x "$glibc/bin/$b" ] || { echo "error: $glibc/bin/$b is missing; build first" >&2; exit 1; }
done
mkdir -p build-musl/board-bin
cp build-musl/bin/textgate build-musl/bin/errtext "$glibc/bin/ubusd" "$glibc/bin/ubus" build-musl/board-bin/

# The same for the MIPS board, when the glibc MIPS build (build-mips, from
# scripts/mips-test.sh) has the broker and client command: the board loads
# their shared libraries from the folder beside BIN_DIR.
rm -rf build-musl-mips-gpiod2/board
if [ -x build-mips/bin/ubusd ] && [ -x build-mips/bin/ubus ]; then
    mkdir -p build-musl-mips-gpiod2/board/bin build-musl-mips-gpiod2/board/lib
    cp build-musl-mips-gpiod2/bin/textgate build-musl-mips-gpiod2/bin/errtext build-mips/bin/ubusd \
        build-mips/bin/ubus build-musl-mips-gpiod2/board/bin/
    cp build-mips/lib/*.so build-musl-mips-gpiod2/board/lib/
fi

# qemu-user runs the MIPS daemon in the same process, so signals and the
# process's descriptors are the daemon's own.
cat >build-musl-mips-gpiod2/textgate-qemu <<EOF
#!/bin/sh
exec qemu-mips "$root/build-musl-mips-gpiod2/bin/textgate" "\$@"
EOF
chmod +x build-musl-mips-gpiod2/textgate-qemu

# Both runs at once: their tests mostly wait.
step "the musl daemon against the glibc broker: x86-64, and mips under qemu-mips"
tests='^(bus_test|sms_test|options_daemon_test)$'
TEXTGATE_DAEMON=$root/build-musl/bin/textgate \
    ctest --test-dir "$glibc" -R "$tests" --no-tests=error --output-on-failure -j"$jobs" \
    >build-musl/ctest.log 2>&1 &
native=$!
TEXTGATE_DAEMON=$root/build-musl-mips-gpiod2/textgate-qemu \
    ctest --test-dir "$glibc" -R "$tests" --no-tests=error --output-on-failure -j"$jobs" \
    >build-musl-mips-gpiod2/ctest.log 2>&1 || rc=$?
wait "$native" || rc=$?
echo "-- x86-64"
cat build-musl/ctest.log
echo "-- mips under qemu-mips"
cat build-musl-mips-gpiod2/ctest.log
exit "${rc:-0}"

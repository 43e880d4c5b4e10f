#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Cross-builds everything for the board (32-bit big-endian MIPS) and runs the
# tests under qemu-user through ctest. The system tests start other programs,
# which qemu-user cannot follow without binfmt support, so they are left out.
# The line tests run over both libgpiod back ends. The daemon is also built
# for libgpiod 2 in a second directory, with the bus programs and errtext,
# for the size report and the MIPS board.
# Build directories: build-mips (TEXTGATE_MIPS_BUILD overrides it) and
# build-mips-gpiod2 (TEXTGATE_MIPS_GPIOD2_BUILD).
# Also checks the OpenWrt init script with shellcheck, and that it restarts
# the daemon without limit.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
root=$PWD
build=${TEXTGATE_MIPS_BUILD:-build-mips}
build2=${TEXTGATE_MIPS_GPIOD2_BUILD:-build-mips-gpiod2}
gpiod2=${TEXTGATE_MIPS_GPIOD2_PREFIX:-/var/cache/textgate-mips-gpiod2}
jobs=$(nproc)

need_packages base mips
scripts/mips-deps.sh

step "shellcheck openwrt/textgate/files/textgate.init"
shellcheck openwrt/textgate/files/textgate.init
# The service manager must restart the daemon without limit.
grep -q '^[[:space:]]*procd_set_param respawn 3600 5 0$' openwrt/textgate/files/textgate.init ||
  { echo "textgate.init: respawn is not unlimited (3600 5 0)"; exit 1; }

step "build for mips ($build)"
rm -f "$build/ctest.log"
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DTEXTGATE_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mips.cmake" \
    -DTEXTGATE_GPIOD2_INCLUDE_DIR="$gpiod2/include" >/dev/null
cmake --build "$build" -j"$jobs"

step "build for mips with libgpiod 2 ($build2)"
TEXTGATE_MIPS_PREFIX=$gpiod2 cmake -S "$root" -B "$build2" -G Ninja -Wno-dev -DTEXTGATE_WERROR=ON -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mips.cmake" >/dev/null
TEXTGATE_MIPS_PREFIX=$gpiod2 cmake --build "$build2" -j"$jobs" --target textgate ubusd ubus_cli errtext

step "tests under qemu-mips"
# The log keeps ctest's summary for callers that tally results; a run that
# finds no test at all is a failure, not a pass.
ctest --test-dir "$build" -LE system --no-tests=error --output-on-failure -j"$jobs" 2>&1 |
    tee "$build/ctest.log"

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds the daemon, the SMS hook (and errtext) against musl, after filling the caches it
# needs (scripts/mips-deps.sh musl-TARGET):
#
#   scripts/musl-build.sh DIR x86_64|mips [static|dynamic] [CMAKE_ARGS...]
#
# static (the default) links everything in, the bus stand-in's libraries
# too; dynamic links musl's libc.so and the stand-in's shared libraries
# (x86-64 only: the mips musl is built static only). TEXTGATE_MUSL_GPIOD=2
# in the environment builds against libgpiod 2.x instead of 1.6 (give it a
# build directory of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
root=$PWD
dir=$1 target=$2 link=${3:-static}
shift $(($# < 3 ? $# : 3))

need_packages base musl
[ "$target" = x86_64 ] || need_packages mips
if [ "${TEXTGATE_MUSL_GPIOD:-1}" = 2 ]; then
  scripts/mips-deps.sh "musl-$target-v2" >/dev/null
else
  scripts/mips-deps.sh "musl-$target" >/dev/null
fi

case $link in
  static) args=(-DTEXTGATE_BUS_STATIC=ON -DCMAKE_EXE_LINKER_FLAGS=-static) ;;
  dynamic) args=(-DTEXTGATE_BUS_STATIC=OFF -DCMAKE_EXE_LINKER_FLAGS=) ;;
  *) echo "usage: $0 DIR x86_64|mips [static|dynamic] [CMAKE_ARGS...]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -Wno-dev -DTEXTGATE_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-musl-$target.cmake" \
  -DBUILD_TESTING=OFF "${args[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target textgate textgate-sms errtext

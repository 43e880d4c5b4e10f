#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Shows the daemon's main job on the simulated board (a QEMU guest with
# simulated GPIO chips): SMS commands over the bus, their reply files, the
# bus replies and the pin levels, one step after the other.
#
#   board/demo.sh [BIN_DIR]               the x86-64 board; BIN_DIR defaults
#                                         to the checkout's build/bin
#   board/demo.sh --arch mips [BIN_DIR]   the big-endian MIPS board; BIN_DIR
#                                         defaults to build-mips-gpiod2/bin
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=x86_64
bin=build/bin
if [ "${1:-}" = --arch ]; then
  arch=${2:?--arch needs x86_64 or mips}
  shift 2
  [ "$arch" = mips ] && bin=build-mips-gpiod2/bin
fi
exec "$here/run-board.sh" --live --arch "$arch" "${1:-$here/../$bin}" "$here/demo/sms-demo.sh"

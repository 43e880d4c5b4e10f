#!/usr/bin/env bash
# Shows the daemon's main job on the simulated board (a QEMU guest with
# simulated GPIO chips): SMS commands over the bus, their reply files, the
# bus replies and the pin levels, one step after the other.
#
#   board/demo.sh [BIN_DIR]     BIN_DIR defaults to the checkout's build/bin
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/run-board.sh" --live "${1:-$here/../build/bin}" "$here/demo/sms-demo.sh"

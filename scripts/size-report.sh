#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Size and runtime dependencies of the daemon and the SMS hook, for the host
# (build/, and build-gpiod2/ for the daemon with libgpiod 2) and for the
# board (build-mips/, build-mips-gpiod2/): the size of a stripped copy, the
# sections, and the NEEDED libraries. Fails if a binary is missing, needs
# libstdc++ or libgcc_s, or is a daemon over 40 KiB stripped for the board.
# Build first with scripts/test.sh and scripts/mips-test.sh. TEXTGATE_BUILD,
# TEXTGATE_GPIOD2_BUILD, TEXTGATE_MIPS_BUILD and TEXTGATE_MIPS_GPIOD2_BUILD
# override the build directories.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

tmp=$(mktemp -d /tmp/textgate-size.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
status=0

# report LABEL BINARY TOOL_PREFIX [MAX_BYTES]
report() {
    local label=$1 bin=$2 tools=$3 max=${4:-}
    step "$label: $bin"
    if [ ! -f "$bin" ]; then
        echo "error: $bin is missing (build it first)"
        status=1
        return
    fi
    "${tools}strip" -o "$tmp/$label" "$bin"
    local size
    size=$(stat -c %s "$tmp/$label")
    echo "stripped size: $size bytes (unstripped $(stat -c %s "$bin"))"
    if [ -n "$max" ] && [ "$size" -gt "$max" ]; then
        echo "error: over $max bytes"
        status=1
    fi
    "${tools}size" "$tmp/$label" | sed 's/^/  /'
    READELF=${tools}readelf scripts/check-runtime.sh "$bin" || status=1
}

report x86-64-libgpiod1 "${TEXTGATE_BUILD:-build}/bin/textgate" ""
report x86-64-libgpiod2 "${TEXTGATE_GPIOD2_BUILD:-build-gpiod2}/bin/textgate" ""
report mips-libgpiod1 "${TEXTGATE_MIPS_BUILD:-build-mips}/bin/textgate" mips-linux-gnu- 40960
report mips-libgpiod2 "${TEXTGATE_MIPS_GPIOD2_BUILD:-build-mips-gpiod2}/bin/textgate" mips-linux-gnu- 40960
report x86-64-sms-hook "${TEXTGATE_BUILD:-build}/bin/textgate-sms" ""
report mips-sms-hook "${TEXTGATE_MIPS_BUILD:-build-mips}/bin/textgate-sms" mips-linux-gnu-
exit "$status"

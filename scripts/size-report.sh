#!/usr/bin/env bash
# Size and runtime dependencies of the daemon and the SMS hook, for the host (build/) and for
# the board (build-mips/): the size of a stripped copy, the sections, and the
# NEEDED libraries. Fails if a binary is missing or needs libstdc++ or
# libgcc_s. Build first with scripts/test.sh and scripts/mips-test.sh.
# TEXTGATE_BUILD and TEXTGATE_MIPS_BUILD override the two build directories.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d /tmp/textgate-size.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
status=0

# report LABEL BINARY TOOL_PREFIX
report() {
    local label=$1 bin=$2 tools=$3
    echo "== $label: $bin"
    if [ ! -f "$bin" ]; then
        echo "error: $bin is missing (build it first)"
        status=1
        return
    fi
    "${tools}strip" -o "$tmp/$label" "$bin"
    echo "stripped size: $(stat -c %s "$tmp/$label") bytes (unstripped $(stat -c %s "$bin"))"
    "${tools}size" "$tmp/$label" | sed 's/^/  /'
    READELF=${tools}readelf scripts/check-runtime.sh "$bin" || status=1
}

report x86-64 "${TEXTGATE_BUILD:-build}/bin/textgate" ""
report mips "${TEXTGATE_MIPS_BUILD:-build-mips}/bin/textgate" mips-linux-gnu-
report x86-64-sms-hook "${TEXTGATE_BUILD:-build}/bin/textgate-sms" ""
report mips-sms-hook "${TEXTGATE_MIPS_BUILD:-build-mips}/bin/textgate-sms" mips-linux-gnu-
exit "$status"

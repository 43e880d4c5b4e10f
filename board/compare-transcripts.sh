#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Compares the daemon's transcripts of two board runs (see
# TEXTGATE_BOARD_TRANSCRIPTS in run-board.sh), scenario by scenario: the bus
# replies, reply files and log lines must be the same text, apart from bus
# object ids, the times and random parts of reply file names, and the time
# left of a toggle dropped at shutdown (the scenario checks its form).
#
#   board/compare-transcripts.sh DIR_A DIR_B
#
# Prints one line per scenario and a closing "transcripts: N same, M differ";
# exits non-zero if any differ or either run has a scenario the other lacks.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DIR_A DIR_B" >&2; exit 2; }
a=$1 b=$2

normal() {
  sed -E 's/sms_[0-9]+_[0-9]+_[0-9]+/sms_<time>_<n>_<random>/g; s/@[0-9]+/@<id>/g
    s/^(Toggle dropped at shutdown: .* in )[0-9]+\.[0-9]+ s$/\1<left> s/' "$1"
}

same=0
differ=0
for f in "$a"/*.txt "$b"/*.txt; do
  [ -e "$f" ] || continue
  name=$(basename "$f")
  # Each scenario once, from whichever folder lists it first.
  [ "$f" = "$b/$name" ] && [ -e "$a/$name" ] && continue
  if [ ! -s "$a/$name" ] || [ ! -s "$b/$name" ]; then
    echo "DIFFER ${name%.txt}: no transcript from $([ -s "$a/$name" ] && echo "$b" || echo "$a")"
    differ=$((differ + 1))
  elif diff -u --label "$a/$name" --label "$b/$name" <(normal "$a/$name") <(normal "$b/$name") >"${TMPDIR:-/tmp}/compare.$$"; then
    echo "same   ${name%.txt}"
    same=$((same + 1))
  else
    echo "DIFFER ${name%.txt}:"
    sed 's/^/  /' "${TMPDIR:-/tmp}/compare.$$"
    differ=$((differ + 1))
  fi
  rm -f "${TMPDIR:-/tmp}/compare.$$"
done
echo "transcripts: $same same, $differ differ"
[ "$differ" -eq 0 ] && [ "$same" -gt 0 ]

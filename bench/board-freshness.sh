# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# shellcheck disable=SC3028 # busybox ash has RANDOM
# Input freshness on the simulated board: how long after a change of DI's
# pull `gpio status` shows the new value. Each change comes at a random
# moment of the sampler's second. One result line per change:
#   bench fresh_us=DELAY step_us=STEP
# DELAY runs from just before the pull is written to the end of the first
# status call that shows the change; STEP is the time from the start of the
# last call that still showed the old value to that end, the most by which
# DELAY can overstate the true delay. scripts/bench.sh reads these lines.
#
# scripts/bench.sh puts bench/fresh_probe.c, built, in front of this file as
# FRESH_PROBE_B64: it makes the calls over one bus connection, a few
# milliseconds each. Without it (board/run-board.sh on this file alone) the
# calls go through the `ubus` command, whose start-up under an emulated CPU
# makes STEP a few hundred milliseconds.

FRESH_CHANGES=${FRESH_CHANGES:-20}

board_up 4 8 || return 1
check "both lines are held by sms_gpio" lines_held

# NOW: monotonic time in microseconds, read without starting a process.
if [ -r /proc/timer_list ]; then
  now_us() {
    { read -r _; read -r _; read -r _ _ ns _; } </proc/timer_list
    NOW=$((ns / 1000))
  }
else
  now_us() {
    read -r up _ </proc/uptime
    NOW=$(($(echo "$up" | tr -d .) * 10000))
  }
fi

# STATUS: the raw reply of one `gpio status` call.
status_call() { STATUS=$(ubus call gpio status 2>/dev/null); }

shows_di() {
  case $STATUS in
    *"\"DI_value\": $1"[!0-9]*) return 0 ;;
  esac
  return 1
}

if [ -n "${FRESH_PROBE_B64:-}" ]; then
  echo "$FRESH_PROBE_B64" | base64 -d >/tmp/fresh_probe && chmod +x /tmp/fresh_probe
  /tmp/fresh_probe "$CHIP1_SYS/sim_gpio5/pull" "$FRESH_CHANGES" >/tmp/fresh.out 2>/tmp/fresh.err
  check "the probe ran to its end" test $? -eq 0
  while IFS= read -r l; do say "$l"; done </tmp/fresh.out
  while IFS= read -r l; do say "  probe: $l"; done </tmp/fresh.err
  seen=$(grep -c '^bench fresh_us=' /tmp/fresh.out)
else
  di_pull down
  want=1
  within "DI pulled down reads DI_value 1 (active-low)" 300 status_is DI_value 1

  i=0
  seen=0
  while [ "$i" -lt "$FRESH_CHANGES" ]; do
    i=$((i + 1))
    usleep $(((RANDOM % 1000) * 1000))
    if [ "$want" = 1 ]; then want=0 dir=up; else want=1 dir=down; fi
    now_us
    t0=$NOW
    di_pull "$dir"
    last=$t0
    while :; do
      now_us
      a=$NOW
      status_call
      now_us
      b=$NOW
      shows_di "$want" && break
      last=$a
      [ $((b - t0)) -gt 5000000 ] && break
    done
    if shows_di "$want"; then
      seen=$((seen + 1))
      say "bench fresh_us=$((b - t0)) step_us=$((b - last))"
    else
      bad "change $i (pull-$dir) not shown within 5 s"
    fi
  done
fi
expect_eq "every change was shown" "$seen" "$FRESH_CHANGES"
daemon_stop_ok

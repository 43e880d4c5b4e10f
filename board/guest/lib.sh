# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# shellcheck disable=SC2034 # SMS_*, DAEMON_RC, HOLDER and CHIP*_SYS are read by the scenarios
# Helpers for the board's scenarios, sourced by /init before the scenario.
# A scenario calls board_chips first, then starts the bus and the daemon,
# drives them and checks what it sees with check/expect_eq. Every check
# writes one line on the result port; board_end turns the tally into the
# scenario's verdict.

RESULTS=/dev/ttyS1
OUT=/tmp/textgate.out
ERR=/tmp/textgate.err
# What the daemon said, for comparing one build with another: bus replies,
# reply files and its logs, sent to the host on the third serial port.
TRANSCRIPT=/tmp/transcript
SPOOL=/var/spool/sms/outgoing
CHECKS=0
FAILS=0
DAEMON_PID=

# One line to the host (and a copy on the console, for the full log).
say() {
  printf '%s\n' "$*" >"$RESULTS"
  printf '[board] %s\n' "$*"
}

ok() {
  CHECKS=$((CHECKS + 1))
  say "  ok    $1"
}

bad() {
  CHECKS=$((CHECKS + 1))
  FAILS=$((FAILS + 1))
  say "  FAIL  $1"
}

# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  desc=$1
  shift
  if "$@"; then ok "$desc"; else bad "$desc"; fi
}

# expect_eq DESCRIPTION GOT WANT
expect_eq() {
  if [ "$2" = "$3" ]; then
    ok "$1"
  else
    bad "$1: got '$2', want '$3'"
  fi
}

# expect_between DESCRIPTION VALUE LOW HIGH (integers, inclusive)
expect_between() {
  if [ -n "$2" ] && [ "$2" -ge "$3" ] && [ "$2" -le "$4" ]; then
    ok "$1 ($2)"
  else
    bad "$1: got '$2', want $3..$4"
  fi
}

# within DESCRIPTION CENTISECONDS COMMAND...: the command comes true in
# time; the line shows how long it took.
within() {
  desc=$1
  lim=$2
  shift 2
  t0=$(now_cs)
  if wait_for "$lim" "$@"; then
    ok "$desc (after $(secs $(($(now_cs) - t0))) s)"
  else
    bad "$desc: not within $(secs "$lim") s"
  fi
}

# expect_file DESCRIPTION FILE CONTENTS: the file holds exactly CONTENTS,
# in which \n stands for a line end.
expect_file() {
  printf '%b' "$3" >/tmp/want
  if [ -f "$2" ] && cmp -s "$2" /tmp/want; then
    ok "$1"
  elif [ -f "$2" ]; then
    bad "$1: holds '$(awk '{ printf "%s%s", s, $0; s = "\\n" }' "$2")', want '$3'"
  else
    bad "$1: no file $2"
  fi
}

secs() { awk -v c="$1" 'BEGIN { printf "%.2f", c / 100 }'; }

# Monotonic time in centiseconds since boot.
now_cs() {
  awk '{ printf "%d\n", $1 * 100 }' /proc/uptime
}

# Wall-clock time in milliseconds, the clock of the spool file names.
now_ms() {
  adjtimex | awk '/tv_sec/ { s = $2 } /tv_usec/ { u = $2 }
    END { printf "%d%03d\n", s, u / 1000 }'
}

# wait_for CENTISECONDS COMMAND...: polls every 50 ms until the command
# succeeds; fails once the time is up.
wait_for() {
  limit=$(($(now_cs) + $1))
  shift
  while ! "$@"; do
    [ "$(now_cs)" -ge "$limit" ] && return 1
    usleep 50000
  done
  return 0
}

# ---- the simulated chips ------------------------------------------------

# board_chips LINES0 [LINES1]: one simulated chip per argument, created in
# order, so that they become gpiochip0 and gpiochip1. CHIP<i>_SYS is the
# sysfs folder that holds the chip's pins.
board_chips() {
  i=0
  for lines in "$@"; do
    cfg=/sys/kernel/config/gpio-sim/board$i
    if ! { mkdir "$cfg" "$cfg/bank0" && echo "$lines" >"$cfg/bank0/num_lines" &&
      echo 1 >"$cfg/live"; }; then
      bad "could not create simulated chip $i"
      return 1
    fi
    dev=$(cat "$cfg/dev_name")
    chip=$(cat "$cfg/bank0/chip_name")
    if [ "$chip" != "gpiochip$i" ]; then
      bad "simulated chip $i came up as $chip, not gpiochip$i"
      return 1
    fi
    eval "CHIP${i}_SYS=/sys/devices/platform/$dev/$chip"
    say "  board: /dev/$chip, $lines lines ($dev)"
    i=$((i + 1))
  done
}

# pin CHIP LINE: the level of a pin as the outside world sees it (0 or 1).
pin() {
  eval "cat \"\$CHIP$1_SYS/sim_gpio$2/value\""
}

# pull CHIP LINE up|down: what the outside world pulls the pin to.
pull() {
  eval "echo pull-$3 >\"\$CHIP$1_SYS/sim_gpio$2/pull\""
}

do_pin() { pin 0 2; }
do_pin_is() { [ "$(do_pin)" = "$1" ]; }
di_pull() { pull 1 5 "$1"; }

# The board's GPIO tools come from libgpiod 1 (Debian's, on the x86-64
# board) or 2 (on the MIPS board, whose kernel has only the v2 ABI); their
# options and output differ, so scenarios use the helpers below.
case $(gpioinfo --version 2>/dev/null | head -n 1) in
  *" v1."*) GPIO_TOOLS=1 ;;
  *) GPIO_TOOLS=2 ;;
esac

# chip_info CHIP: gpioinfo's listing of one chip, a header line and a line
# per GPIO line; chip_info_cmd prints the command, for showing.
chip_info_cmd() {
  if [ "$GPIO_TOOLS" = 1 ]; then echo "gpioinfo gpiochip$1"; else echo "gpioinfo -c gpiochip$1"; fi
}
chip_info() { eval "$(chip_info_cmd "$1")"; }
chip_has_lines() { chip_info "$1" | head -n 1 | grep -q " - $2 lines:"; }

# consumer CHIP LINE: the line's consumer as gpioinfo shows it, "unused"
# when nobody holds it.
consumer() {
  if [ "$GPIO_TOOLS" = 1 ]; then
    chip_info "$1" | awk -v l="$2:" '$1 == "line" && $2 == l { print $4 }' | tr -d '"'
  else
    chip_info "$1" | awk -v l="$2:" '$1 == "line" && $2 == l {
      c = "unused"
      for (i = 3; i <= NF; i++) if ($i ~ /^consumer=/) c = substr($i, 10)
      print c }' | tr -d '"'
  fi
}
consumer_is() { [ "$(consumer "$1" "$2")" = "$3" ]; }

# hold CHIP LINE VALUE [-l]: another program ("gpioset") requests the line
# as an output and drives it until release; -l requests it active-low.
hold() {
  if [ "$GPIO_TOOLS" = 1 ]; then
    gpioset --mode=signal ${4:+"$4"} "gpiochip$1" "$2=$3" &
  else
    gpioset -c "gpiochip$1" ${4:+"$4"} "$2=$3" &
  fi
  HOLDER=$!
}
release() {
  kill "$HOLDER"
  wait "$HOLDER"
}

# get CHIP LINE [-l]: the line's value read as an input, 0 or 1.
get() {
  if [ "$GPIO_TOOLS" = 1 ]; then
    gpioget ${3:+"$3"} "gpiochip$1" "$2"
  else
    gpioget --numeric -c "gpiochip$1" ${3:+"$3"} "$2"
  fi
}

# ---- the bus and the daemon ---------------------------------------------

# The socket file appears at bind, a moment before the broker listens: on a
# loaded host a daemon started in that moment found no bus. Ready means a
# client got through.
bus_start() {
  ubusd >/tmp/ubusd.log 2>&1 &
  wait_for 500 bus_answers
}
bus_answers() { ubus list >/dev/null 2>&1; }

# daemon_start: starts the daemon and waits until both bus objects are
# registered.
daemon_start() {
  : >"$OUT"
  : >"$ERR"
  textgate >"$OUT" 2>"$ERR" &
  DAEMON_PID=$!
  wait_for 1000 objects_up
}

objects_up() {
  l=$(ubus list 2>/dev/null)
  echo "$l" | grep -qx gpio && echo "$l" | grep -qx ubus_dio_obj
}

# board_up LINES0 [LINES1]: the chips, the bus and the daemon, in that
# order, as on the router at boot.
board_up() {
  board_chips "$@" || return 1
  bus_start || { bad "ubusd did not come up"; return 1; }
  daemon_start || { bad "the daemon did not register gpio and ubus_dio_obj"; return 1; }
}

# lines_held: both lines are requested by the daemon.
lines_held() {
  wait_for 500 consumer_is 0 2 sms_gpio && wait_for 500 consumer_is 1 5 sms_gpio
}

daemon_alive() { kill -0 "$DAEMON_PID" 2>/dev/null; }

# daemon_stop: SIGTERM, then waits; DAEMON_RC is the exit status, 124 when
# it did not end within 10 s (it is then killed).
daemon_stop() {
  kill -TERM "$DAEMON_PID"
  if wait_for 1000 daemon_gone; then
    wait "$DAEMON_PID"
    DAEMON_RC=$?
  else
    kill -KILL "$DAEMON_PID"
    wait "$DAEMON_PID"
    DAEMON_RC=124
  fi
}

# daemon_stop_ok: SIGTERM ends the daemon with status 0 within 10 s.
daemon_stop_ok() {
  t0=$(now_cs)
  daemon_stop
  expect_eq "SIGTERM ends the daemon with status 0 (after $(secs $(($(now_cs) - t0))) s)" "$DAEMON_RC" 0
}

daemon_gone() {
  # A zombie still answers kill -0; its state letter says it is done.
  st=$(awk '{ print $3 }' "/proc/$DAEMON_PID/stat" 2>/dev/null)
  [ -z "$st" ] || [ "$st" = Z ]
}

# sms TEXT NUMBER: one SMS through the bus, as the SMS receiver sends it.
# SMS_REPLY is the bus reply, SMS_RC the client's status, SMS_DONE the
# time (centiseconds) the reply arrived.
sms() {
  SMS_REPLY=$(ubus -t 30 call ubus_dio_obj ubus_dio_method \
    "{\"msg\":\"$1\",\"number\":\"$2\"}" 2>&1)
  SMS_RC=$?
  SMS_DONE=$(now_cs)
  printf 'bus reply to "%s": %s\n' "$1" "$(echo "$SMS_REPLY" | flat)" >>"$TRANSCRIPT"
}

# One line of JSON, whatever the client's layout.
flat() { tr -d '\n\t' | sed 's/  */ /g; s/{ /{/; s/ }/}/'; }

sms_reply_ok() {
  [ "$SMS_RC" -eq 0 ] &&
    [ "$(echo "$SMS_REPLY" | flat)" = '{"status": "Request is being processed!"}' ]
}

# status_of KEY: the value of DI_value or DO_value in `ubus call gpio status`.
status_of() {
  ubus call gpio status | flat | sed -n "s/.*\"$1\": *\(-\{0,1\}[0-9]*\).*/\1/p"
}
status_is() { [ "$(status_of "$1")" = "$2" ]; }

# Spool files, oldest first (the names start with the time in ms).
spool_files() { find "$SPOOL" -type f -name 'sms_*' | sed 's|.*/||' | sort; }
spool_count() { spool_files | wc -l; }
spool_last() { spool_files | tail -n 1; }
spool_clear() {
  spool_record
  rm -f "$SPOOL"/*
}

# spool_record: the reply files into the transcript, oldest first.
spool_record() {
  for f in $(spool_files); do
    printf 'reply file:\n%s\n' "$(cat "$SPOOL/$f")" >>"$TRANSCRIPT"
  done
}

# log_has FILE TEXT: the log holds a line exactly TEXT.
log_has() { grep -qxF -- "$2" "$1"; }

# timerfds: how many timer descriptors the daemon holds.
timerfds() {
  n=0
  for f in /proc/"$DAEMON_PID"/fd/*; do
    case $(readlink "$f") in *timerfd*) n=$((n + 1)) ;; esac
  done
  echo "$n"
}

timers_are() { [ "$(timerfds)" -eq "$1" ]; }

# The daemon's logs, without the four lines that every status request
# leaves (the scenarios poll the status many times).
dump_logs() {
  if [ -s "$OUT" ]; then
    polls=$(grep -c '^GPIO UBUS: Received' "$OUT")
    say "  --- standard output of textgate ($polls status requests left out)"
    grep -v -e '^GPIO UBUS: ' -e '^blob_buf_init successfully$' "$OUT" |
      while IFS= read -r l; do say "  | $l"; done
  fi
  if [ -s "$ERR" ]; then
    say "  --- standard error of textgate"
    while IFS= read -r l; do say "  | $l"; done <"$ERR"
  fi
}

# transcript_send: the transcript and the daemon's logs, less the status
# requests (their number depends on timing), to the host.
transcript_send() {
  spool_record
  {
    echo "--- standard output"
    grep -v -e '^GPIO UBUS: ' -e '^blob_buf_init successfully$' "$OUT" 2>/dev/null
    echo "--- standard error"
    cat "$ERR" 2>/dev/null
  } >>"$TRANSCRIPT"
  [ -c /dev/ttyS2 ] && cat "$TRANSCRIPT" >/dev/ttyS2
}

# board_end: the scenario's verdict; on a failure the daemon's logs follow.
board_end() {
  transcript_send
  if [ "$CHECKS" -eq 0 ]; then
    bad "the scenario made no check"
  fi
  [ "$FAILS" -eq 0 ] && return 0
  dump_logs
  return 1
}

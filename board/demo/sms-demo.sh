# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# The daemon's main job on the simulated board, shown step by step: SMS
# commands arrive over the bus as the SMS receiver sends them, and each
# step shows the command, the reply file, the bus reply and the pins.

NUMBER=+15550100
LOGSEEN=0

level() { if [ "$1" = 1 ]; then echo high; else echo low; fi; }

pins() {
  say "   pins: DO (gpiochip0 line 2) $(level "$(do_pin)"), DI (gpiochip1 line 5) $(level "$(pin 1 5)")"
}

# The daemon's log lines since the last call.
new_log() {
  n=$(wc -l <"$OUT")
  if [ "$n" -gt "$LOGSEEN" ]; then
    tail -n +"$((LOGSEEN + 1))" "$OUT" | head -n "$((n - LOGSEEN))" | while IFS= read -r l; do
      say "   log | $l"
    done
  fi
  LOGSEEN=$n
}

indent() { while IFS= read -r l; do say "   $l"; done; }

bus() {
  say ""
  say "\$ ubus $*"
  ubus "$@" 2>&1 | indent
  new_log
}

# gpioinfo_line CHIP LINE
gpioinfo_line() {
  say "\$ $(chip_info_cmd "$1") | grep 'line *$2:'"
  chip_info "$1" | grep "line *$2:" | sed 's/^[[:space:]]*//' | indent
}

send() {
  before=$(spool_files)
  say ""
  say "\$ ubus call ubus_dio_obj ubus_dio_method '{\"msg\":\"$1\",\"number\":\"$2\"}'"
  sms "$1" "$2"
  echo "$SMS_REPLY" | indent
  for f in $(spool_files); do
    case " $(echo "$before" | tr '\n' ' ') " in *" $f "*) continue ;; esac
    say "   reply file $SPOOL/$f:"
    while IFS= read -r l || [ -n "$l" ]; do say "   | $l"; done <"$SPOOL/$f"
  done
  pins
  new_log
}

say "== The board"
board_chips 4 8 || return 1
pins
say "   (both pins are pulled down and nobody drives them yet)"

say ""
say "== Start the bus broker and the daemon"
bus_start || { bad "ubusd did not come up"; return 1; }
daemon_start || { bad "the daemon did not register its objects"; return 1; }
check "the daemon holds both lines" lines_held
new_log
bus list -v
say ""
gpioinfo_line 0 2
gpioinfo_line 1 5
pins
say "   (DO is logical 0, active-low: its pin is high)"
bus call gpio status

say ""
say "== Switch the output on by SMS"
send "do 1" "$NUMBER"
check "DO's pin went low (logical 1)" do_pin_is 0

say ""
say "== Ask for the status by SMS"
send "get dio status" "$NUMBER"

say ""
say "== The input changes: something pulls DI's pin high"
di_pull up
sleep 1.2
pins
bus call gpio status

say ""
say "== Switch the output off for 5 seconds, then back on by itself"
send "do 0 5" "$NUMBER"
check "DO's pin went high (logical 0)" do_pin_is 1
say "   ... waiting for the toggle"
wait_for 1000 do_pin_is 0
say "   DO's pin changed $(secs $(($(now_cs) - SMS_DONE))) s after the bus reply"
pins
new_log
check "the toggle drove DO's pin low again (logical 1)" do_pin_is 0
sleep 1
bus call gpio status

say ""
say "== A command the daemon does not understand"
send "do 7" "$NUMBER"

say ""
say "== Two recipients, one reply file each"
send "do 0" "$NUMBER,+15550101"

say ""
say "== Stop the daemon (SIGTERM)"
daemon_stop
say "   exit status $DAEMON_RC"
new_log
gpioinfo_line 0 2
gpioinfo_line 1 5
expect_eq "the daemon ended with status 0" "$DAEMON_RC" 0
check "DO's line is free again" consumer_is 0 2 unused
check "DI's line is free again" consumer_is 1 5 unused

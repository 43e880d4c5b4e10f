# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# "do 1 3": DO is set at once and inverted by the timer 3 s after the timer
# was added (once the reply files are written, just before the bus reply),
# with the toggle's three log lines, and the timer is gone afterwards.

board_up 4 8 || return 1
check "both lines are held by sms_gpio" lines_held
timers=$(timerfds)

sms "do 1 3" "+100"
check "the bus answers" sms_reply_ok
check "DO's pin is low (logical 1)" do_pin_is 0
f=$(spool_last)
expect_file "the reply file reports the set" "$SPOOL/$f" 'To: +100\n\nDO Value 1 Set Successfully'
expect_eq "the pending toggle holds one timer" "$(timerfds)" $((timers + 1))

wait_for 1000 do_pin_is 1
flip=$(now_cs)
flip_ms=$(now_ms)
expect_between "DO is inverted about 3 s after the bus reply (centiseconds)" $((flip - SMS_DONE)) 250 450
written=$(echo "$f" | cut -d_ -f2)
say "  note  the reply file was written $(((flip_ms - written) / 10)) cs before the toggle"
within "gpio status reports DO_value 0 after the toggle" 150 status_is DO_value 0
within "the toggle leaves no timer behind" 100 timers_are "$timers"
check "DO stays inverted" sh -c "sleep 2; [ \"\$(cat $CHIP0_SYS/sim_gpio2/value)\" = 1 ]"

daemon_stop_ok
check "the toggle logged 'Toggling DO......', 'Current value: 1', 'Toggled value: 0' in order" \
  sh -c "grep -xE 'Toggling DO\.\.\.\.\.\.|Current value: [0-9-]+|Toggled value: [0-9-]+' '$OUT' | tr '\n' '|' |
    grep -qx 'Toggling DO......|Current value: 1|Toggled value: 0|'"

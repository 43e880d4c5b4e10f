# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# "do 0 2" followed at once by "do 1": the toggle inverts what DO holds when
# it fires (1, set by the second command), not what the first one set.

board_up 4 8 || return 1
check "both lines are held by sms_gpio" lines_held

sms "do 0 2" "+100"
check "the first command is answered" sms_reply_ok
first_done=$SMS_DONE
check "DO's pin is high (logical 0)" do_pin_is 1

# The second command runs while the toggle is pending; its own 2 s pause
# ends about when the toggle fires.
sms "do 1" "+100" &
second=$!
check "the second command drives the pin low" wait_for 150 do_pin_is 0
wait "$second"
check "the toggle drives the pin high again" wait_for 400 do_pin_is 1
expect_between "the toggle fired about 2 s after the first reply (centiseconds)" $(($(now_cs) - first_done)) 150 450
within "gpio status reports DO_value 0" 150 status_is DO_value 0
check "DO stays at logical 0" sh -c "sleep 2; [ \"\$(cat $CHIP0_SYS/sim_gpio2/value)\" = 1 ]"

daemon_stop_ok
check "the toggle read 1 and wrote 0" \
  sh -c "grep -xE 'Current value: [0-9-]+|Toggled value: [0-9-]+' '$OUT' | tr '\n' '|' |
    grep -qx 'Current value: 1|Toggled value: 0|'"

# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# SIGTERM while a toggle is pending: the daemon exits 0 promptly, releases
# both lines, and the toggle never runs; the log says what it would have
# done.

board_up 4 8 || return 1
check "both lines are held by sms_gpio" lines_held

sms "do 1 4" "+100"
check "the bus answers" sms_reply_ok
check "DO's pin is low (logical 1)" do_pin_is 0
# While the line is driven the pull does not move the pin; once it is
# released, the pin follows the pull.
pull 0 2 up
check "the driven pin ignores the pull" do_pin_is 0

daemon_stop_ok
check "DO's line is unused afterwards" consumer_is 0 2 unused
check "DI's line is unused afterwards" consumer_is 1 5 unused
# Past the toggle's due time: nothing may have touched the line.
sleep 4
check "the toggle never ran" sh -c "! grep -q 'Toggling DO' '$OUT'"
check "the dropped toggle was logged with the value it would have written" \
  grep -qE '^Toggle dropped at shutdown: DO would have been set to 0 in [0-9]+\.[0-9]{3} s$' "$OUT"
check "the released pin follows its pull" do_pin_is 1
check "no daemon process is left" sh -c "! pidof textgate"

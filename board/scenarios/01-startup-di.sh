# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# Start-up: both lines requested active-low by "sms_gpio", DO driven to
# logical 0 (a high pin) at once, and `gpio status` following DI's pin.

board_chips 4 8 || return 1
check "DO's pin is low before start-up (pulled down, not driven)" do_pin_is 0
bus_start || { bad "ubusd did not come up"; return 1; }
daemon_start || { bad "the daemon did not register gpio and ubus_dio_obj"; return 1; }

check "both lines are held by sms_gpio" lines_held
check "DO's pin is high after start-up (logical 0, active-low)" do_pin_is 1
expect_eq "gpio status reports DO_value 0" "$(status_of DO_value)" 0
within "DI pulled down reads DI_value 1 (active-low)" 250 status_is DI_value 1

# Each change of the pin shows in the status by the next sampling pass.
di_pull up
within "DI pulled up: DI_value 0 within about 1 s" 160 status_is DI_value 0
di_pull down
within "DI pulled down: DI_value 1 within about 1 s" 160 status_is DI_value 1
di_pull up
within "DI pulled up again: DI_value 0 within about 1 s" 160 status_is DI_value 0
expect_eq "DO_value still 0" "$(status_of DO_value)" 0

daemon_stop_ok
check "start-up logged the registration of ubus_dio_obj" grep -q "^Add 'ubus_dio_obj' to ubus @[0-9]* successfully\.$" "$OUT"
check "start-up logged the registration of gpio" grep -q "^Add 'gpio' to ubus @[0-9]* successfully\.$" "$OUT"
check "nothing on standard error" test ! -s "$ERR"

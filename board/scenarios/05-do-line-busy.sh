# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# The output line is already held by another consumer at start-up: the
# request fails with the system's error text, "do" commands are answered
# "Error: GPIO Hardware Not Active", and DI works as before.

board_chips 4 8 || return 1
hold 0 2 1
check "gpioset holds DO's line" wait_for 300 consumer_is 0 2 gpioset
bus_start || { bad "ubusd did not come up"; return 1; }
daemon_start || { bad "the daemon did not register gpio and ubus_dio_obj"; return 1; }

check "the refusal is reported with the system's error text" wait_for 500 \
  grep -qxF "Failed to request output line on chip0: $(errtext EBUSY)" "$ERR"
check "DI is held by sms_gpio" wait_for 500 consumer_is 1 5 sms_gpio
check "DO's line still belongs to gpioset" consumer_is 0 2 gpioset
check "DO's pin keeps the level gpioset drives" do_pin_is 1

sms "do 0" "+100"
check "the bus answers" sms_reply_ok
expect_file "the sender learns the hardware is not active" "$SPOOL/$(spool_last)" 'To: +100\n\nError: GPIO Hardware Not Active'
check "DO's pin is untouched" do_pin_is 1
expect_eq "gpio status reports DO_value 0" "$(status_of DO_value)" 0

within "DI pulled down reads DI_value 1" 250 status_is DI_value 1
di_pull up
within "DI pulled up: DI_value 0 within about 1 s" 160 status_is DI_value 0

daemon_stop_ok
release

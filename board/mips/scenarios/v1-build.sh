# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# A daemon built against libgpiod 1 on a router kernel without the v1 GPIO
# ABI, as on OpenWrt 23.05's official images: the chips open, but libgpiod
# cannot even look a line up, so both lines stay unrequested, "do" is
# answered "Error: GPIO Hardware Not Active", and both values read 0. The
# daemon itself keeps serving the bus.

board_chips 4 8 || return 1
bus_start || { bad "ubusd did not come up"; return 1; }
daemon_start || { bad "the daemon did not register gpio and ubus_dio_obj"; return 1; }

check "looking up DO's line fails with EINVAL" wait_for 500 \
  grep -qxF "Failed to get output line on chip0: Invalid argument" "$ERR"
check "looking up DI's line fails with EINVAL" wait_for 500 \
  grep -qxF "Failed to get input line on chip1: Invalid argument" "$ERR"
check "DO's line is not held" consumer_is 0 2 unused
check "DI's line is not held" consumer_is 1 5 unused

sms "do 1" "+100"
check "the bus answers" sms_reply_ok
expect_file "the sender learns the hardware is not active" "$SPOOL/$(spool_last)" 'To: +100\n\nError: GPIO Hardware Not Active'
check "DO's pin is untouched (pulled down, not driven)" do_pin_is 0

di_pull down
sleep 2
expect_eq "gpio status reports DO_value 0" "$(status_of DO_value)" 0
expect_eq "gpio status reports DI_value 0 whatever the pin" "$(status_of DI_value)" 0

daemon_stop_ok

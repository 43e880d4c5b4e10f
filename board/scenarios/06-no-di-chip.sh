# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# Only the first chip exists: opening the second is reported, DI stays 0,
# and DO works as usual.

board_up 4 || return 1
check "the missing chip is reported with the system's error text" wait_for 500 \
  grep -qxF "Failed to open gpiochip1: $(errtext ENOENT)" "$ERR"
check "DO is held by sms_gpio" wait_for 500 consumer_is 0 2 sms_gpio
check "DO's pin is high after start-up (logical 0)" do_pin_is 1

sms "do 1" "+100"
check "the bus answers" sms_reply_ok
check "DO's pin is low (logical 1)" do_pin_is 0
expect_file "the set is confirmed" "$SPOOL/$(spool_last)" 'To: +100\n\nDO Value 1 Set Successfully'
within "gpio status reports DO_value 1" 150 status_is DO_value 1
sleep 2
expect_eq "DI_value stays 0" "$(status_of DI_value)" 0

spool_clear
sms "get dio status" "+100"
expect_file "get dio status reports DI 0" "$SPOOL/$(spool_last)" 'To: +100\n\nDIO STATUS DO: 1, DI: 0'

daemon_stop_ok

# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# "do 1" and "do 0": the pin follows at once, each recipient gets a reply
# file, the bus reply comes after them, and `gpio status` and "get dio
# status" report the new value.

board_up 4 8 || return 1
check "both lines are held by sms_gpio" lines_held
within "DI_value 1 (pulled down)" 250 status_is DI_value 1

t0=$(now_cs)
sms "do 1" "+100"
check "the bus answers {\"status\": \"Request is being processed!\"}" sms_reply_ok
expect_between "the reply comes after the 2 s pause (centiseconds)" $((SMS_DONE - t0)) 190 400
check "DO's pin is low (logical 1)" do_pin_is 0
expect_eq "one reply file" "$(spool_count)" 1
f=$(spool_last)
check "the file is named sms_<ms>_0_<rand>.txt ($f)" sh -c "echo '$f' | grep -Eq '^sms_[0-9]{13}_0_[0-9]{1,3}\.txt$'"
expect_file "the file holds the reply" "$SPOOL/$f" 'To: +100\n\nDO Value 1 Set Successfully'
within "gpio status reports DO_value 1" 150 status_is DO_value 1

spool_clear
sms "get dio status" "+100"
check "the bus answers get dio status" sms_reply_ok
expect_file "get dio status reports DO first, DI second" "$SPOOL/$(spool_last)" 'To: +100\n\nDIO STATUS DO: 1, DI: 1'

# Two recipients: one file each, in order, 2 s apiece.
spool_clear
t0=$(now_cs)
sms "do 0" "+200,+300"
check "the bus answers do 0" sms_reply_ok
expect_between "two recipients take about 4 s (centiseconds)" $((SMS_DONE - t0)) 390 700
check "DO's pin is high again (logical 0)" do_pin_is 1
first=$(spool_files | head -n 1)
second=$(spool_files | tail -n 1)
expect_eq "two reply files" "$(spool_count)" 2
check "the first file has index 0 ($first)" sh -c "echo '$first' | grep -q '^sms_[0-9]*_0_'"
check "the second file has index 1 ($second)" sh -c "echo '$second' | grep -q '^sms_[0-9]*_1_'"
expect_file "the first goes to +200" "$SPOOL/$first" 'To: +200\n\nDO Value 0 Set Successfully'
expect_file "the second goes to +300" "$SPOOL/$second" 'To: +300\n\nDO Value 0 Set Successfully'
within "gpio status reports DO_value 0" 150 status_is DO_value 0
expect_eq "nothing but the reply files is left in the spool" "$(find "$SPOOL" -mindepth 1 ! -name 'sms_*' | wc -l)" 0

# A rejected text still gets an answer, and leaves the pin alone.
spool_clear
sms "do 5" "+100"
check "the bus answers a rejected command too" sms_reply_ok
check "the rejection is sent back" grep -q '^\[ERROR\] INVALID COMMAND: ' "$SPOOL/$(spool_last)"
check "DO's pin is unchanged" do_pin_is 1

daemon_stop_ok

# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# The board itself, without the daemon: the simulated chips behave as the
# other scenarios assume, seen through the board's gpiod tools.

board_chips 4 8 || return 1

check "gpiochip0 has 4 lines" chip_has_lines 0 4
check "gpiochip1 has 8 lines" chip_has_lines 1 8

# An output requested active-low: logical 0 is a high pin, 1 a low one.
hold 0 2 0 -l
check "active-low output 0 drives the pin high" wait_for 300 do_pin_is 1
check "the line shows its consumer" wait_for 300 consumer_is 0 2 gpioset
release
hold 0 2 1 -l
check "active-low output 1 drives the pin low" wait_for 300 do_pin_is 0
release
check "the line is free once its holder is gone" wait_for 300 consumer_is 0 2 unused

# An input read active-low: pulled down reads 1, pulled up reads 0.
di_pull down
expect_eq "input pulled down reads 1 active-low" "$(get 1 5 -l)" 1
di_pull up
expect_eq "input pulled up reads 0 active-low" "$(get 1 5 -l)" 0
expect_eq "input pulled up reads 1 active-high" "$(get 1 5)" 1

# shellcheck shell=sh
# The board itself, without the daemon: the simulated chips behave as the
# other scenarios assume, seen through Debian's gpiod tools.

board_chips 4 8 || return 1

check "gpiochip0 has 4 lines" sh -c 'gpioinfo gpiochip0 | head -n 1 | grep -q "4 lines"'
check "gpiochip1 has 8 lines" sh -c 'gpioinfo gpiochip1 | head -n 1 | grep -q "8 lines"'

# An output requested active-low: logical 0 is a high pin, 1 a low one.
gpioset --mode=signal -l gpiochip0 2=0 &
holder=$!
check "active-low output 0 drives the pin high" wait_for 300 do_pin_is 1
check "the line shows its consumer" wait_for 300 consumer_is 0 2 gpioset
kill "$holder"
wait "$holder"
gpioset --mode=signal -l gpiochip0 2=1 &
holder=$!
check "active-low output 1 drives the pin low" wait_for 300 do_pin_is 0
kill "$holder"
wait "$holder"
check "the line is free once its holder is gone" wait_for 300 consumer_is 0 2 unused

# An input read active-low: pulled down reads 1, pulled up reads 0.
di_pull down
expect_eq "input pulled down reads 1 active-low" "$(gpioget -l gpiochip1 5)" 1
di_pull up
expect_eq "input pulled up reads 0 active-low" "$(gpioget -l gpiochip1 5)" 0
expect_eq "input pulled up reads 1 active-high" "$(gpioget gpiochip1 5)" 1

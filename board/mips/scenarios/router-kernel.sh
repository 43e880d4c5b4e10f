# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# The MIPS board's kernel is configured as router kernels are: it serves
# the v2 GPIO character-device ABI only, and the C library's 32-bit time
# calls work, so sleeps and timeouts take the time they are given.

expect_eq "the board is 32-bit MIPS" "$(uname -m)" mips
# Byte 5 of an ELF header: 1 little-endian, 2 big-endian.
expect_eq "its programs are big-endian" "$(dd if=/usr/bin/textgate bs=1 skip=5 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')" 2

t0=$(now_cs)
sleep 1
expect_between "sleep 1 takes a second (centiseconds)" $(($(now_cs) - t0)) 95 200
t0=$(now_cs)
usleep 300000
expect_between "usleep 300000 takes 0.3 s (centiseconds)" $(($(now_cs) - t0)) 28 100
t0=$(now_cs)
timeout 1 sleep 5
expect_between "timeout 1 ends a longer sleep after a second (centiseconds)" $(($(now_cs) - t0)) 95 200

board_chips 4 8 || return 1
# Each row: ABI, ioctl, the kernel's answer.
while read -r abi what want; do
  got=$(gpio-abi /dev/gpiochip0 "$abi" "$what" 2)
  expect_eq "$abi line $what on gpiochip0: $want" "$got" "$want"
done <<ROWS
v1 info Invalid argument
v1 request Invalid argument
v2 info ok
v2 request ok
ROWS

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the Debian packages that a step needs, once: the one list of
# them. Groups: base, mips, board (the x86-64 simulated board), board-mips
# (the MIPS board's kernel and busybox builds), fuzz, bench, sms, musl.
# Packages already present are left alone.
set -euo pipefail

declare -A group=(
  [base]="cmake ninja-build g++ gcc googletest libgpiod-dev nlohmann-json3-dev clang-format util-linux procps shellcheck"
  [mips]="g++-mips-linux-gnu gcc-mips-linux-gnu qemu-user binutils-mips-linux-gnu dpkg-dev autoconf automake libtool pkg-config shellcheck"
  [board]="qemu-system-x86 busybox-static cpio gpiod libgpiod2 kmod xz-utils gcc-12 make binutils libelf1 zlib1g coreutils util-linux"
  [board-mips]="qemu-system-mips gcc-mips-linux-gnu binutils-mips-linux-gnu gcc libc6-dev make bc flex bison cpio xz-utils dpkg-dev coreutils"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [bench]="libbenchmark-dev"
  [sms]="smstools"
  [musl]="musl-tools musl-dev musl clang-14"
)

want=()
for g in "${@:-base}"; do
  for p in ${group[$g]:?unknown group $g}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || want+=("$p")
  done
done
[ ${#want[@]} -eq 0 ] && exit 0

echo "Installing: ${want[*]}"
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${want[@]}" >/dev/null

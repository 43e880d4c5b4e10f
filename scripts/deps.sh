#!/usr/bin/env bash
# Installs the Debian packages that a step needs, once. Groups: base, mips,
# vm, fuzz, bench, sms, musl. Packages already present are left alone.
set -euo pipefail

declare -A group=(
  [base]="cmake ninja-build g++ gcc googletest libgpiod-dev nlohmann-json3-dev clang-format util-linux procps shellcheck"
  [mips]="g++-mips-linux-gnu gcc-mips-linux-gnu qemu-user binutils-mips-linux-gnu dpkg-dev autoconf automake libtool pkg-config shellcheck"
  [vm]="qemu-system-x86 busybox-static cpio xz-utils gpiod kmod bc flex bison libelf-dev libssl-dev"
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

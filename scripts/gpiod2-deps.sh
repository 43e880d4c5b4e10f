#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Puts libgpiod 2 for this machine into a private prefix, beside the system's
# libgpiod 1.6 (the two dev packages share a name and conflict): Debian's
# libgpiod-dev and libgpiod3 from bookworm-backports, unpacked with dpkg -x.
# Prints the prefix's usr folder, the one to give CMake:
#
#   cmake -S . -B build-gpiod2 -DCMAKE_PREFIX_PATH="$(scripts/gpiod2-deps.sh)"
#
# Prefix: TEXTGATE_GPIOD2_PREFIX, /var/cache/textgate-gpiod2 by default. A
# complete prefix is reused; two runs at once wait for each other.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/apt-private.sh
. "$here/apt-private.sh"

prefix=${TEXTGATE_GPIOD2_PREFIX:-/var/cache/textgate-gpiod2}
suite=bookworm
if [ -r /etc/os-release ]; then
  # shellcheck disable=SC1091
  . /etc/os-release
  suite=${VERSION_CODENAME:-bookworm}
fi
arch=$(dpkg --print-architecture)
packages=(libgpiod-dev libgpiod3)
stamp_text="${packages[*]} from $suite-backports, $arch"

mkdir -p "$prefix" 2>/dev/null || true
[ -w "$prefix" ] || {
  echo "error: cannot write $prefix (set TEXTGATE_GPIOD2_PREFIX to another place)" >&2
  exit 1
}
exec 9>>"$prefix/.lock"
flock 9

if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp_text" ] &&
  [ -f "$prefix/usr/include/gpiod.h" ]; then
  echo "$prefix/usr"
  exit 0
fi

work=$(mktemp -d /tmp/textgate-gpiod2.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "libgpiod 2 for $arch: fetching ${packages[*]} from $suite-backports" >&2
apt_private_init "$work/apt"
apt_private_add deb "$suite-backports"
apt_private_update
(cd "$work" && apt_private apt-get download -qq "${packages[@]/%//$suite-backports}") >"$work/log" 2>&1 || {
  cat "$work/log" >&2
  echo "error: $suite-backports has no ${packages[*]} to download" >&2
  exit 1
}
rm -rf "${prefix:?}/usr" "$prefix/.stamp"
for deb in "$work"/*.deb; do dpkg -x "$deb" "$prefix"; done
[ -f "$prefix/usr/include/gpiod.h" ] || {
  echo "error: the packages held no gpiod.h" >&2
  exit 1
}
echo "$stamp_text" >"$prefix/.stamp"
echo "libgpiod 2 for $arch: installed in $prefix" >&2
echo "$prefix/usr"

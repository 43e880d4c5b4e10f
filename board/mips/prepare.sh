# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# The MIPS board's preparation, sourced by run-board.sh: a kernel built from
# Debian's kernel source for QEMU's malta machine (32-bit big-endian MIPS)
# with the options in kernel.config, busybox cross-built static from
# Debian's source package, and the guest's root file system around the
# cross-built daemon. Kernel and busybox are kept in $mcache between runs.
#
# Uses from run-board.sh: here, cache, bin_dir, work, sudo, log, candidate,
# and need_packages of scripts/lib.sh.
# shellcheck disable=SC2154 # here, cache, work and sudo are set by run-board.sh

# shellcheck source=scripts/apt-private.sh
. "$here/../scripts/apt-private.sh"

mips_host=mips-linux-gnu
mcache=$cache-mips

# recipe_key FILE... -- FUNCTION...: a short hash of the files and the
# functions' text, so that a change of either builds again.
recipe_key() {
  local files=()
  while [ "$1" != -- ]; do files+=("$1"); shift; done
  shift
  { cat "${files[@]}"; declare -f "$@"; } | sha256sum | cut -c1-16
}

# ---- the kernel -----------------------------------------------------------

# Sets mkernel to a vmlinux built from linux-source-6.1 with kernel.config.
mips_kernel() {
  local kver key
  kver=$(candidate linux-source-6.1)
  if [ -z "$kver" ] || [ "$kver" = "(none)" ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    kver=$(candidate linux-source-6.1)
  fi
  if [ -z "$kver" ] || [ "$kver" = "(none)" ]; then
    log "no linux-source-6.1 in the package lists"
    exit 1
  fi
  key=$(recipe_key "$here/mips/kernel.config" -- mips_kernel build_mips_kernel)
  local d=$mcache/linux-$kver-$key
  mkernel=$d/vmlinux
  [ -f "$d/ready" ] && return 0
  if ! build_mips_kernel "$kver" "$d.tmp"; then
    # A failed download may only mean stale package lists.
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    build_mips_kernel "$kver" "$d.tmp" || exit 1
  fi
  touch "$d.tmp/ready"
  rm -rf "$d"
  mv "$d.tmp" "$d"
  local o
  for o in "$mcache"/linux-*; do
    [ "$o" = "$d" ] || rm -rf "$o"
  done
}

# build_mips_kernel VERSION DIR: tinyconfig, the fragment on top, a check
# that every option of the fragment holds, then vmlinux.
build_mips_kernel() {
  local kver=$1 t=$2 start=$SECONDS
  log "building the MIPS kernel from linux-source-6.1 $kver"
  rm -rf "$t"
  mkdir -p "$t/deb" "$t/src" "$t/obj"
  (cd "$t/deb" && apt-get download -q -o APT::Sandbox::User=root "linux-source-6.1=$kver" >/dev/null) ||
    { log "could not download linux-source-6.1 $kver"; return 1; }
  dpkg-deb --fsys-tarfile "$t"/deb/linux-source-*.deb |
    tar -xO ./usr/src/linux-source-6.1.tar.xz | tar -xJ -C "$t/src" --strip-components=1
  rm -rf "$t/deb"
  local mk=(make -s -C "$t/src" O="$t/obj" ARCH=mips CROSS_COMPILE="$mips_host-")
  {
    "${mk[@]}" tinyconfig &&
      "$t/src/scripts/kconfig/merge_config.sh" -m -O "$t/obj" "$t/obj/.config" "$here/mips/kernel.config" &&
      "${mk[@]}" olddefconfig
  } >"$t/config.log" 2>&1 || { cat "$t/config.log" >&2; log "kernel configuration failed"; exit 1; }
  # Kconfig drops an option silently when a dependency is missing.
  local line missing=
  while IFS= read -r line; do
    case $line in
      CONFIG_*=* | "# CONFIG_"*" is not set") grep -qxF "$line" "$t/obj/.config" || missing+=" $line" ;;
    esac
  done <"$here/mips/kernel.config"
  [ -z "$missing" ] || { log "the kernel configuration lost:$missing"; exit 1; }
  "${mk[@]}" -j"$(nproc)" vmlinux >"$t/build.log" 2>&1 ||
    { tail -n 40 "$t/build.log" >&2; log "kernel build failed"; exit 1; }
  cp "$t/obj/vmlinux" "$t/obj/.config" "$t/"
  mv "$t/.config" "$t/config"
  rm -rf "${t:?}/src" "${t:?}/obj" "$t/build.log" "$t/config.log"
  log "MIPS kernel built in $((SECONDS - start)) s"
}

# ---- busybox --------------------------------------------------------------

# debian_source PACKAGE DIR: Debian's source package for this release,
# unpacked in DIR through a private apt configuration; prints the version.
debian_source() {
  local pkg=$1 dir=$2 suite=bookworm
  if [ -r /etc/os-release ]; then
    # shellcheck disable=SC1091
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  fi
  apt_private_init "$dir/apt"
  apt_private_add deb-src "$suite"
  if apt_private_update && (cd "$dir" && apt_private apt-get source -qq "$pkg" >source.log 2>&1); then
    apt_private apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -V | tail -n 1
    rm -rf "$dir/apt"
    return 0
  fi
  cat "$dir/source.log" >&2 2>/dev/null || true
  log "could not fetch Debian's $pkg source"
  return 1
}

# Sets mbusybox to a static busybox for the board, built with Debian's own
# configuration of its static package, so it has the applets of the x86-64
# board's busybox-static.
mips_busybox() {
  local key
  key=$(recipe_key -- mips_busybox debian_source)
  mbusybox=$(find "$mcache" -maxdepth 2 -path "$mcache/busybox-*-$key/busybox" 2>/dev/null | head -n 1)
  [ -n "$mbusybox" ] && return 0
  local t=$mcache/busybox.tmp start=$SECONDS version
  log "building busybox for $mips_host from Debian's source package"
  rm -rf "$t"
  mkdir -p "$t/src" "$t/obj"
  version=$(debian_source busybox "$t/src") || exit 1
  local src
  src=$(find "$t/src" -mindepth 1 -maxdepth 1 -type d -name 'busybox-*' | head -n 1)
  cp "$src/debian/config/pkg/static" "$t/obj/.config"
  local mk=(make -s -C "$src" O="$t/obj" ARCH=mips CROSS_COMPILE="$mips_host-")
  { "${mk[@]}" oldconfig </dev/null && "${mk[@]}" -j"$(nproc)" busybox; } >"$t/build.log" 2>&1 ||
    { tail -n 40 "$t/build.log" >&2; log "busybox build failed"; exit 1; }
  local d=$mcache/busybox-${version//[^A-Za-z0-9.+-]/_}-$key
  rm -rf "$d"
  mkdir -p "$d"
  $mips_host-strip -o "$d/busybox" "$t/obj/busybox"
  rm -rf "$t"
  local o
  for o in "$mcache"/busybox-*; do
    [ "$o" = "$d" ] || rm -rf "$o"
  done
  mbusybox=$d/busybox
  log "busybox built in $((SECONDS - start)) s"
}

# ---- the guest's root file system ------------------------------------------

# copy_cross ROOT FILE...: cross-built programs into ROOT/usr/bin, with
# every shared library they load (from BIN_DIR's lib folder or the cross
# C library) in ROOT/lib, and the dynamic loader they name.
copy_cross() {
  local root=$1 f
  shift
  local dirs=("$bin_dir/../lib" "/usr/$mips_host/lib")
  local todo=() seen=" "
  for f in "$@"; do
    install -D -m 0755 "$f" "$root/usr/bin/$(basename "$f")"
    todo+=("$f")
  done
  while [ ${#todo[@]} -gt 0 ]; do
    f=${todo[0]}
    todo=("${todo[@]:1}")
    local interp lib d found
    interp=$(LC_ALL=C readelf -l "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
      install -D -m 0755 "$(readlink -f "/usr/$mips_host$interp")" "$root$interp"
    fi
    for lib in $(LC_ALL=C readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case $seen in *" $lib "*) continue ;; esac
      seen+="$lib "
      found=
      for d in "${dirs[@]}"; do
        [ -e "$d/$lib" ] && { found=$(readlink -f "$d/$lib"); break; }
      done
      [ -n "$found" ] || { log "$f needs $lib, found in none of ${dirs[*]}"; exit 1; }
      install -D -m 0755 "$found" "$root/lib/$lib"
      todo+=("$found")
    done
  done
}

# Sets mtools to the folder of the cross-built libgpiod 2 tools.
mips_gpio_tools() {
  "$here/../scripts/mips-deps.sh" v2 >&2
  mtools=${TEXTGATE_MIPS_GPIOD2_PREFIX:-/var/cache/textgate-mips-gpiod2}/bin
}

mips_build_base() {
  local r=$work/base
  mkdir -p "$r/bin" "$r/board" "$r/usr/bin" "$r/dev"
  install -m 0755 "$mbusybox" "$r/bin/busybox"
  install -m 0755 "$here/guest/init" "$r/init"
  install -m 0644 "$here/guest/lib.sh" "$r/board/lib.sh"
  echo poweroff >"$r/board/exit"
  copy_cross "$r" "$bin_dir/textgate" "$bin_dir/ubusd" "$bin_dir/ubus" "$bin_dir/errtext"
  local t
  for t in gpioinfo gpioget gpioset; do install -m 0755 "$mtools/$t" "$r/usr/bin/"; done
  $mips_host-gcc -static -Os -Wall -Wextra -Werror -o "$r/usr/bin/gpio-abi" "$here/mips/gpio-abi.c"
  $mips_host-strip "$r/usr/bin/gpio-abi"
  (cd "$r" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/base.cpio"
}

prepare_mips() {
  need_packages board-mips >&2
  mkdir -p "$mcache"
  exec 9>"$mcache/.lock"
  flock 9
  mips_kernel
  mips_busybox
  exec 9>&-
  mips_gpio_tools
  mips_build_base
  log "MIPS kernel $(basename "$(dirname "$mkernel")"), malta under TCG, $(($(stat -c %s "$work/base.cpio") / 1024)) KiB base image"
}

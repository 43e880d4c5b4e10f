# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# The x86-64 board's preparation, sourced by run-board.sh: Debian's own
# kernel with its configfs module, the gpio-sim driver built here as a
# module against that kernel's headers, the guest's root file system around
# the daemon, and KVM or TCG. Kernel pieces and the module are kept in $cache
# between runs.
#
# Uses from run-board.sh: here, cache, bin_dir, work, sudo, accel, log,
# candidate, boot, and need_packages of scripts/lib.sh.
# shellcheck disable=SC2154 # here, cache, bin_dir, work, sudo and accel are set by run-board.sh

# ---- kernel pieces, cached ------------------------------------------------

# Sets kver (package version) and krel (kernel release, 6.1.0-N-amd64):
# the newest 6.1 image whose version matches the kernel source package.
pick_kernel() {
  kver=$(candidate linux-source-6.1)
  if [ -z "$kver" ] || [ "$kver" = "(none)" ]; then
    $sudo apt-get update -qq
    kver=$(candidate linux-source-6.1)
  fi
  if [ -z "$kver" ] || [ "$kver" = "(none)" ]; then
    log "no linux-source-6.1 in the package lists"
    exit 1
  fi
  # A kernel already cached at this version needs no more look-ups.
  local img d
  for d in "$cache"/6.1.*-amd64-"$kver"; do
    [ -f "$d/ready" ] || continue
    d=$(basename "$d")
    krel=${d%-"$kver"}
    return 0
  done
  krel=
  for img in $(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' |
    awk '{ print $1 }' | sort -rV); do
    if [ "$(candidate "$img")" = "$kver" ]; then
      krel=${img#linux-image-}
      break
    fi
  done
  [ -n "$krel" ] || { log "no linux-image-6.1.0-N-amd64 at version $kver"; exit 1; }
}

# Fills $kdir with vmlinux, configfs.ko, the three driver sources and the
# kernel headers; a stamp marks a complete set.
fetch_kernel() {
  [ -f "$kdir/ready" ] && return 0
  log "fetching kernel $krel ($kver) into $kdir"
  local t=$kdir.tmp
  rm -rf "$t"
  mkdir -p "$t/deb" "$t/root" "$t/src"
  (cd "$t/deb" && apt-get download -q -o APT::Sandbox::User=root \
    "linux-image-$krel" "linux-headers-$krel" "linux-headers-${krel%-amd64}-common" \
    linux-kbuild-6.1 linux-source-6.1 >/dev/null)
  local d
  for d in "$t"/deb/linux-headers-*.deb "$t"/deb/linux-kbuild-*.deb; do dpkg -x "$d" "$t/root"; done
  # Of the image and the source only a few files are needed.
  dpkg-deb --fsys-tarfile "$t"/deb/linux-image-*.deb |
    tar -x -C "$t" "./boot/vmlinuz-$krel" \
      "./lib/modules/$krel/kernel/fs/configfs/configfs.ko"
  dpkg-deb --fsys-tarfile "$t"/deb/linux-source-*.deb |
    tar -xO ./usr/src/linux-source-6.1.tar.xz |
    tar -xJ -C "$t/src" --strip-components=1 \
      linux-source-6.1/drivers/gpio/gpio-sim.c linux-source-6.1/drivers/gpio/gpiolib.h \
      linux-source-6.1/kernel/irq/irq_sim.c linux-source-6.1/scripts/extract-vmlinux
  sh "$t/src/scripts/extract-vmlinux" "$t/boot/vmlinuz-$krel" >"$t/vmlinux"
  mv "$t/lib/modules/$krel/kernel/fs/configfs/configfs.ko" "$t/"
  # The headers include their common part by an absolute /usr/src path.
  sed -i "s|^include /usr/src/|include $kdir/root/usr/src/|" "$t/root/usr/src/linux-headers-$krel/Makefile"
  rm -rf "${t:?}/deb" "${t:?}/boot" "${t:?}/lib" "${t:?}/root/usr/share"
  touch "$t/ready"
  rm -rf "$kdir"
  mv "$t" "$kdir"
  # Older kernels in the cache are no longer of use.
  for d in "$cache"/6.1.*; do
    [ "$d" = "$kdir" ] || rm -rf "$d"
  done
}

# Builds the module once per kernel and recipe; sets module.
build_module() {
  local key
  # Keyed on the recipe: the Kbuild bits, the patch and this function.
  key=$({ cat "$here/kmod/Kbuild" "$here/kmod/irq_sim.sed"; declare -f build_module; } |
    sha256sum | cut -c1-16)
  module=$kdir/board-gpio-sim-$key.ko
  [ -f "$module" ] && return 0
  log "building the gpio-sim module"
  local b=$kdir/build.$$
  rm -rf "$b"
  mkdir -p "$b"
  cp "$here/kmod/Kbuild" "$kdir/src/drivers/gpio/gpio-sim.c" "$kdir/src/drivers/gpio/gpiolib.h" "$b/"
  sed -f "$here/kmod/irq_sim.sed" "$kdir/src/kernel/irq/irq_sim.c" >"$b/irq_sim.c"
  if grep -q irq_to_desc "$b/irq_sim.c"; then
    log "irq_sim.c of $krel no longer matches kmod/irq_sim.sed"
    exit 1
  fi
  make -s -C "$kdir/root/usr/src/linux-headers-$krel" M="$b" modules >"$b/build.log" 2>&1 ||
    { cat "$b/build.log" >&2; exit 1; }
  modinfo -F vermagic "$b/board-gpio-sim.ko" | grep -q "^$krel " ||
    { log "the module was built for another kernel"; exit 1; }
  strip --strip-debug "$b/board-gpio-sim.ko"
  rm -f "$kdir"/board-gpio-sim-*.ko
  mv "$b/board-gpio-sim.ko" "$module"
  rm -rf "$b"
}

# ---- the guest's root file system ----------------------------------------

# copy_with_libs ROOT FILE...: the files and every shared library they
# load, at the same paths, plus the dynamic loader.
copy_with_libs() {
  local root=$1 f l
  shift
  for f in "$@"; do
    install -D -m 0755 "$f" "$root$f"
    for l in $(ldd "$f" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
      [ -e "$root$l" ] || install -D -m 0755 "$(readlink -f "$l")" "$root$l"
    done
  done
}

build_base() {
  local r=$work/base
  mkdir -p "$r/bin" "$r/lib/board" "$r/board" "$r/usr/bin"
  install -m 0755 "$(command -v busybox)" "$r/bin/busybox"
  install -m 0755 "$here/guest/init" "$r/init"
  install -m 0644 "$here/guest/lib.sh" "$r/board/lib.sh"
  cp "$kdir"/configfs.ko "$r/lib/board/configfs.ko"
  cp "$module" "$r/lib/board/board-gpio-sim.ko"
  local b
  for b in textgate ubusd ubus errtext; do cp "$bin_dir/$b" "$r/usr/bin/"; done
  copy_with_libs "$r" /usr/bin/gpioset /usr/bin/gpioget /usr/bin/gpioinfo \
    "$r/usr/bin/textgate" "$r/usr/bin/ubusd" "$r/usr/bin/ubus" "$r/usr/bin/errtext"
  (cd "$r" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/base.cpio"
}

# ---- the accelerator ----------------------------------------------------

# Settles on kvm or tcg; a probe result is kept per host kernel and QEMU.
pick_accel() {
  [ "$accel" = auto ] || return 0
  accel=tcg
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 0
  local stamp
  stamp="$cache/accel-$(uname -r)-$(qemu-system-x86_64 --version | head -n 1 | tr -c 'A-Za-z0-9.\n' _)"
  if [ -f "$stamp" ]; then
    accel=$(cat "$stamp")
    return 0
  fi
  local rc=0
  boot probe /dev/null probe 10 kvm >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 1 ] && accel=kvm
  echo "$accel" >"$stamp"
}

# prepare_x86_64: Debian's kernel, the module, the guest image; settles on
# KVM or TCG.
prepare_x86_64() {
  need_packages board >&2
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  pick_kernel
  kdir=$cache/$krel-$kver
  if [ ! -f "$kdir/ready" ]; then
    # About to download: the package lists must name what the registry has.
    $sudo apt-get update -qq
    pick_kernel
    kdir=$cache/$krel-$kver
    fetch_kernel
  fi
  build_module
  exec 9>&-
  build_base
  pick_accel
  log "kernel $krel, $accel, $(($(stat -c %s "$work/base.cpio") / 1024)) KiB base image"
}

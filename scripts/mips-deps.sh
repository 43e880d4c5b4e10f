#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Fills the cache prefixes that cmake/toolchain-mips.cmake searches with what
# Debian has no big-endian mips package for. One prefix per libgpiod API, as
# the two share header and library names:
#
#   v1  TEXTGATE_MIPS_PREFIX, /var/cache/textgate-mips by default:
#       libgpiod 1.6 (headers and static library) from Debian's source package.
#   v2  TEXTGATE_MIPS_GPIOD2_PREFIX, /var/cache/textgate-mips-gpiod2 by default:
#       libgpiod 2.x (headers and static library) and its tools gpiodetect,
#       gpioinfo, gpioget, gpioset, gpiomon and gpionotify in bin/, linked
#       fully static and stripped, so they run on any mips board. The source is Debian's
#       orig tarball of the newest 2.x that can be had (bookworm-backports,
#       then trixie), checked against the SHA-256 in the Sources index.
#
# Each prefix also gets the header-only JSON library of the bus stand-in's
# client command, copied from the host (it is the same for every
# architecture).
#
#   scripts/mips-deps.sh [v1] [v2] [musl-x86_64] [musl-mips] [musl-x86_64-v2] [musl-mips-v2]
#                                      (v1 and v2 when none is named)
#
# The musl sets are described at their functions below.
#
# A prefix that is already complete is reused; nothing is rebuilt. Two runs
# at once wait for each other on a lock beside the prefix.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/apt-private.sh
. "$here/apt-private.sh"

host=mips-linux-gnu
# gpiod_flags PREFIX TOOLS: configure's arguments, in the order that the
# stamps of existing caches record.
gpiod_flags() {
    flags=(--host="$host" --prefix="$1" --enable-static --disable-shared "--$2-tools"
        --disable-bindings-cxx --disable-tests
        ac_cv_func_malloc_0_nonnull=yes ac_cv_func_realloc_0_nonnull=yes
        CFLAGS="-Os -ffunction-sections -fdata-sections")
}

suite=bookworm
if [ -r /etc/os-release ]; then
    # shellcheck disable=SC1091
    . /etc/os-release
    suite=${VERSION_CODENAME:-bookworm}
fi

work=$(mktemp -d /tmp/textgate-mips-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

say() { echo "mips deps: $*"; }
die() {
    echo "error: $*" >&2
    exit 1
}

# Copies the JSON headers into PREFIX unless it already has the same ones,
# so a complete prefix is only read, never written.
copy_json() {
    local prefix=$1
    [ -d /usr/include/nlohmann ] || return 0
    if diff -rq /usr/include/nlohmann "$prefix/include/nlohmann" >/dev/null 2>&1; then
        return 0
    fi
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
    cp -r /usr/include/nlohmann "$prefix/include/"
    if [ -d /usr/share/cmake/nlohmann_json ]; then
        cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    fi
}

# open_prefix PREFIX: creates it if need be, fails clearly if it cannot be
# written, and takes its lock (held until the script ends).
open_prefix() {
    local prefix=$1
    mkdir -p "$prefix" 2>/dev/null || true
    [ -w "$prefix" ] || die "cannot write $prefix (set its variable to another place)"
    exec 9>>"$prefix/.lock"
    flock 9
}

# is_built PREFIX STAMP_TEXT FILE...: the stamp records what was built, so a
# change of version or flags rebuilds. A prefix holds one build; its stamp
# file is named by stamp_file.
stamp_file=.libgpiod-stamp
is_built() {
    local prefix=$1 text=$2 f
    shift 2
    [ -f "$prefix/$stamp_file" ] && [ "$(cat "$prefix/$stamp_file")" = "$text" ] || return 1
    for f in "$@"; do [ -f "$prefix/$f" ] || return 1; done
}

# build_autotools SRC PREFIX STAMP_TEXT LOG "MAKE_ARGS" CONFIGURE_ARGS...
build_autotools() {
    local src=$1 prefix=$2 text=$3 log=$4 make_args=$5
    shift 5
    command -v "$host-gcc" >/dev/null || die "$host-gcc not found (scripts/deps.sh mips installs it)"
    [ -x "$src/configure" ] || die "no configure script in $src"
    # The generated autotools files must look newer than their inputs, or
    # make wants to run aclocal and automake again.
    (
        cd "$src"
        now=$(date +%Y%m%d%H%M.%S)
        find . -name aclocal.m4 -exec touch -t "$now" {} +
        find . -name configure -exec touch -t "$now" {} +
        find . \( -name Makefile.in -o -name config.h.in \) -exec touch -t "$now" {} +
        # shellcheck disable=SC2086 # make_args holds several words
        ./configure -q "$@" >"$log" 2>&1 &&
            make -j"$(nproc)" $make_args >>"$log" 2>&1 &&
            rm -f "$prefix/$stamp_file" &&
            make install $make_args >>"$log" 2>&1
    ) || {
        tail -n 40 "$log" >&2
        die "cross build of $(basename "$src") failed"
    }
    echo "$text" >"$prefix/$stamp_file"
}

# debian_source PACKAGE UPSTREAM_VERSION DIR: unpacks Debian's source
# package of that upstream version into DIR/PACKAGE-UPSTREAM_VERSION.
debian_source() {
    local pkg=$1 version=$2 w=$3 full
    say "$pkg $version: fetching Debian's source package"
    apt_private_init "$w/apt"
    apt_private_add deb-src "$suite"
    apt_private_update
    full=$(apt_private apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' |
        grep -m1 "^$version-") || die "Debian's sources have no $pkg $version"
    (cd "$w" && apt_private apt-get source -qq "$pkg=$full" >"$w/source.log" 2>&1) || {
        cat "$w/source.log" >&2
        die "apt-get source $pkg failed"
    }
}

# ---- libgpiod 1.6 -----------------------------------------------------------

# gpiod_v1 [PREFIX [CONFIGURE_ARGS...]]: for the mips cross build by default;
# other C libraries give their own prefix and compiler.
gpiod_v1() {
    local prefix=${1:-${TEXTGATE_MIPS_PREFIX:-/var/cache/textgate-mips}}
    local version=1.6.3 prefix_name
    prefix_name=$(basename "$prefix")
    local flags
    gpiod_flags "$prefix" disable
    flags+=("${@:2}")
    local text="libgpiod $version ${flags[*]}"
    open_prefix "$prefix"
    if is_built "$prefix" "$text" lib/libgpiod.a include/gpiod.h; then
        say "libgpiod $version: cached in $prefix"
    else
        local w=$work/v1-$prefix_name
        debian_source libgpiod "$version" "$w"
        say "libgpiod $version: building"
        build_autotools "$w/libgpiod-$version" "$prefix" "$text" "$w/build.log" "" "${flags[@]}"
        say "libgpiod $version: installed in $prefix"
    fi
    copy_json "$prefix"
}

# ---- libgpiod 2.x -----------------------------------------------------------

# Suites whose sources are tried, in order, for libgpiod 2.x.
gpiod_v2_suites=("$suite-backports" trixie)

# fetch_gpiod_v2 DIR: unpacks the first libgpiod 2.x orig tarball that
# downloads and matches its checksum into DIR; prints its version.
fetch_gpiod_v2() {
    local w=$1 s version file sum tried=()
    apt_private_init "$w/apt"
    for s in "${gpiod_v2_suites[@]}"; do apt_private_add deb-src "$s"; done
    apt_private_update
    for version in $(apt_private apt-cache showsrc libgpiod | sed -n 's/^Version: //p' |
        grep '^2\.' | sort -uV); do
        read -r file sum < <(apt_private_source_file libgpiod "$version" '\.orig\.tar\.') || true
        [ -n "${file:-}" ] || continue
        tried+=("$file")
        mkdir -p "$w/dl"
        # The package's .dsc may be missing on the mirror while its tarballs
        # are there: apt's verdict on the whole set is not the test.
        (cd "$w/dl" && apt_private apt-get source --download-only -qq "libgpiod=$version" \
            >>"$w/source.log" 2>&1) || true
        if [ -f "$w/dl/$file" ] && echo "$sum  $w/dl/$file" | sha256sum -c --status; then
            tar -xf "$w/dl/$file" -C "$w"
            echo "${version%%-*}"
            return 0
        fi
        echo "libgpiod $version: $file could not be had or does not match its checksum" >>"$w/source.log"
    done
    cat "$w/source.log" >&2 2>/dev/null || true
    die "no libgpiod 2.x source could be had from ${gpiod_v2_suites[*]} (tried: ${tried[*]:-none listed})"
}

# gpiod_v2 [PREFIX [CONFIGURE_ARGS...]]: for the mips cross build by default;
# other C libraries give their own prefix and compiler.
gpiod_v2() {
    local prefix=${1:-${TEXTGATE_MIPS_GPIOD2_PREFIX:-/var/cache/textgate-mips-gpiod2}}
    local flags
    gpiod_flags "$prefix" enable
    flags+=("${@:2}")
    # libtool drops a plain -static for programs; -all-static links the
    # tools fully static. Given to make only: configure's own test links
    # go through the compiler driver, which does not know it.
    local make_args=LDFLAGS=-all-static
    local text="libgpiod 2 ${flags[*]} $make_args"
    local tools=(bin/gpiodetect bin/gpioinfo bin/gpioget bin/gpioset bin/gpiomon)
    open_prefix "$prefix"
    if is_built "$prefix" "$text" lib/libgpiod.a include/gpiod.h "${tools[@]}"; then
        say "libgpiod 2: cached in $prefix"
    else
        say "libgpiod 2: fetching Debian's orig tarball"
        local w=$work/v2-${prefix##*/} version
        mkdir -p "$w"
        version=$(fetch_gpiod_v2 "$w")
        say "libgpiod $version: building"
        build_autotools "$w/libgpiod-$version" "$prefix" "$text" "$w/build.log" "$make_args" "${flags[@]}"
        # The tools go into a guest's initramfs: no symbols needed there.
        "$host-strip" "${tools[@]/#/$prefix/}" "$prefix/bin/gpionotify"
        say "libgpiod $version: installed in $prefix"
    fi
    copy_json "$prefix"
}

# ---- musl, the router's C library --------------------------------------------
#
# For the daemon's musl builds (cmake/toolchain-musl-*.cmake), one prefix per
# target under TEXTGATE_MUSL_PREFIX (/var/cache/textgate-musl by default):
#   x86_64       the kernel's headers and libgpiod 1.6, with Debian's musl-gcc;
#   mips-libc    musl for mips, cross-built from Debian's source (static only),
#                with its own musl-gcc wrapper;
#   mips         the kernel's headers and libgpiod 1.6, with that musl-gcc;
#   x86_64-gpiod2, mips-gpiod2 (sets musl-x86_64-v2, musl-mips-v2)
#                the same with libgpiod 2.x and its tools, linked static.
# musl brings no kernel headers: linux, asm and asm-generic are copied from
# the host or the cross sysroot.

musl_prefix=${TEXTGATE_MUSL_PREFIX:-/var/cache/textgate-musl}
musl_version=1.2.3

# kernel_headers PREFIX INCLUDE ASM_INCLUDE: linux and asm-generic from
# INCLUDE, asm from ASM_INCLUDE, replaced when the system's copy changed.
kernel_headers() {
    local prefix=$1 d
    mkdir -p "$prefix/include"
    for d in "$2/linux" "$2/asm-generic" "$3/asm"; do
        [ -d "$d" ] || die "no kernel headers in $d"
        diff -rq "$d" "$prefix/include/${d##*/}" >/dev/null 2>&1 && continue
        rm -rf "${prefix:?}/include/${d##*/}"
        cp -r "$d" "$prefix/include/"
    done
}

musl_mips_libc() {
    local prefix=$musl_prefix/mips-libc stamp_file=.musl-stamp
    local flags=(--target="$host" CROSS_COMPILE="$host-" --prefix="$prefix" --disable-shared
        CFLAGS="-Os -ffunction-sections -fdata-sections")
    local text="musl $musl_version ${flags[*]}"
    open_prefix "$prefix"
    if is_built "$prefix" "$text" bin/musl-gcc lib/libc.a lib/musl-gcc.specs; then
        say "musl $musl_version for $host: cached in $prefix"
        return 0
    fi
    local w=$work/musl
    mkdir -p "$w"
    debian_source musl "$musl_version" "$w"
    say "musl $musl_version for $host: building"
    build_autotools "$w/musl-$musl_version" "$prefix" "$text" "$w/build.log" "" "${flags[@]}"
    say "musl $musl_version for $host: installed in $prefix"
}

# musl_target TARGET [API]: the kernel headers and libgpiod for TARGET, 1.6 in
# $musl_prefix/TARGET, or with API 2 libgpiod 2.x in $musl_prefix/TARGET-gpiod2.
musl_target() {
    local prefix=$musl_prefix/$1 api=${2:-1} cc
    [ "$api" = 1 ] || prefix=$prefix-gpiod2
    case $1 in
    x86_64)
        command -v musl-gcc >/dev/null || die "musl-gcc not found (scripts/deps.sh musl installs it)"
        cc=musl-gcc
        local host=x86_64-linux-gnu
        (open_prefix "$prefix" && kernel_headers "$prefix" /usr/include /usr/include/$host)
        ;;
    mips)
        (musl_mips_libc)
        cc=$musl_prefix/mips-libc/bin/musl-gcc
        (open_prefix "$prefix" &&
            kernel_headers "$prefix" /usr/$host/include /usr/$host/include)
        ;;
    esac
    local args=(CC="$cc" CFLAGS="-Os -ffunction-sections -fdata-sections -isystem $prefix/include")
    if [ "$api" = 1 ]; then (gpiod_v1 "$prefix" "${args[@]}"); else (gpiod_v2 "$prefix" "${args[@]}"); fi
}

sets=("$@")
[ $# -gt 0 ] || sets=(v1 v2)
for a in "${sets[@]}"; do
    # Each in a subshell, which lets go of its prefix's lock when done.
    case $a in
    v1) (gpiod_v1) ;;
    v2) (gpiod_v2) ;;
    musl-x86_64) musl_target x86_64 ;;
    musl-mips) musl_target mips ;;
    musl-x86_64-v2) musl_target x86_64 2 ;;
    musl-mips-v2) musl_target mips 2 ;;
    *) die "unknown library set $a (v1, v2, musl-x86_64, musl-mips, musl-x86_64-v2 or musl-mips-v2)" ;;
    esac
done

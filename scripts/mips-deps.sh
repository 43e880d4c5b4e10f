#!/usr/bin/env bash
# Fills the cache prefix that cmake/toolchain-mips.cmake searches with what
# Debian has no big-endian mips package for:
#  - libgpiod 1.6 (headers and static library), cross-built from Debian's
#    source package;
#  - the header-only JSON library of the bus stand-in's client command, copied
#    from the host (it is the same for every architecture).
# A prefix that is already complete is reused; nothing is rebuilt.
# Prefix: TEXTGATE_MIPS_PREFIX, /var/cache/textgate-mips by default.
set -euo pipefail

prefix=${TEXTGATE_MIPS_PREFIX:-/var/cache/textgate-mips}
host=mips-linux-gnu
gpiod_version=1.6.3
gpiod_flags=(--host="$host" --prefix="$prefix" --enable-static --disable-shared
    --disable-tools --disable-bindings-cxx --disable-tests
    ac_cv_func_malloc_0_nonnull=yes ac_cv_func_realloc_0_nonnull=yes
    CFLAGS="-Os -ffunction-sections -fdata-sections")
# The stamp records what was built, so a change of version or flags rebuilds.
stamp_text="libgpiod $gpiod_version ${gpiod_flags[*]}"
stamp=$prefix/.libgpiod-stamp

if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi

# Copies the JSON headers unless the prefix already has the same ones, so a
# complete prefix is only read, never written.
copy_json() {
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

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ] &&
    [ -f "$prefix/lib/libgpiod.a" ] && [ -f "$prefix/include/gpiod.h" ]; then
    echo "libgpiod for $host: cached in $prefix"
    copy_json
    exit 0
fi

command -v "$host-gcc" >/dev/null || {
    echo "error: $host-gcc not found (scripts/deps.sh mips installs it)" >&2
    exit 1
}
mkdir -p "$prefix" 2>/dev/null || true
if [ ! -w "$prefix" ]; then
    echo "error: cannot write $prefix (set TEXTGATE_MIPS_PREFIX to another place)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/textgate-gpiod.XXXXXX)
list=/etc/apt/sources.list.d/textgate-gpiod-src.sources
lists=/var/lib/apt/lists
# Source indexes that this run downloads are removed with the entry.
old_indexes=$(find "$lists" -maxdepth 1 -name '*_source_Sources*' 2>/dev/null | sort)
cleanup() {
    $sudo rm -f "$list"
    find "$lists" -maxdepth 1 -name '*_source_Sources*' 2>/dev/null | sort |
        comm -13 <(echo "$old_indexes") - | xargs -r $sudo rm -f
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Debian's source package, fetched through a source entry of our own that is
# removed again on the way out. Only that entry's index is refreshed.
if [ -r /etc/os-release ]; then
    # shellcheck disable=SC1091
    . /etc/os-release
fi
suite=${VERSION_CODENAME:-bookworm}
$sudo tee "$list" >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
echo "libgpiod for $host: fetching Debian's source package"
$sudo apt-get update -qq -o Dir::Etc::sourcelist="$list" -o Dir::Etc::sourceparts=- \
    -o APT::Get::List-Cleanup=0
version=$(apt-cache showsrc libgpiod | sed -n 's/^Version: //p' | grep -m1 "^$gpiod_version-") || {
    echo "error: Debian's sources have no libgpiod $gpiod_version" >&2
    exit 1
}
(cd "$work" && apt-get source -qq "libgpiod=$version" >"$work/source.log" 2>&1) || {
    cat "$work/source.log" >&2
    echo "error: apt-get source libgpiod failed" >&2
    exit 1
}
src=$(find "$work" -maxdepth 1 -type d -name "libgpiod-$gpiod_version*" | head -n1)
if [ -z "$src" ] || [ ! -x "$src/configure" ]; then
    echo "error: no configure script in the libgpiod source" >&2
    exit 1
fi

# The generated autotools files must look newer than their inputs, or make
# wants to run aclocal and automake again.
echo "libgpiod for $host: building"
(
    cd "$src"
    now=$(date +%Y%m%d%H%M.%S)
    find . -name aclocal.m4 -exec touch -t "$now" {} +
    find . -name configure -exec touch -t "$now" {} +
    find . \( -name Makefile.in -o -name config.h.in \) -exec touch -t "$now" {} +
    ./configure -q "${gpiod_flags[@]}" >"$work/build.log" 2>&1 &&
        make -j"$(nproc)" >>"$work/build.log" 2>&1 &&
        rm -f "$stamp" &&
        make install >>"$work/build.log" 2>&1
) || {
    tail -n 40 "$work/build.log" >&2
    echo "error: cross build of libgpiod failed" >&2
    exit 1
}
echo "$stamp_text" >"$stamp"
copy_json
echo "libgpiod for $host: installed in $prefix"

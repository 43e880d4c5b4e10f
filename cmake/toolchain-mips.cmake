# SPDX-License-Identifier: ISC
# Cross build for the board: 32-bit big-endian MIPS, Debian's mips-linux-gnu
# compilers, tests run under qemu-user.
#
#   scripts/mips-deps.sh
#   cmake -S . -B build-mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips.cmake
#
# Libraries that Debian has no mips package for (libgpiod) live in a cache
# prefix filled by scripts/mips-deps.sh: TEXTGATE_MIPS_PREFIX in the
# environment, /var/cache/textgate-mips (libgpiod 1.6) by default. For
# libgpiod 2 point it at that script's other prefix:
#
#   TEXTGATE_MIPS_PREFIX=/var/cache/textgate-mips-gpiod2 cmake ...
#
# The environment is read here rather than a cache variable so that CMake's
# try_compile projects, which load this file again, see the same prefix.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

set(TEXTGATE_MIPS_SYSROOT /usr/mips-linux-gnu)
if(DEFINED ENV{TEXTGATE_MIPS_PREFIX} AND NOT "$ENV{TEXTGATE_MIPS_PREFIX}" STREQUAL "")
  set(TEXTGATE_MIPS_PREFIX "$ENV{TEXTGATE_MIPS_PREFIX}")
else()
  set(TEXTGATE_MIPS_PREFIX /var/cache/textgate-mips)
endif()

# Libraries and headers come only from the target's roots, never from the
# host's /usr; programs (qemu, tools) only from the host.
set(CMAKE_FIND_ROOT_PATH ${TEXTGATE_MIPS_SYSROOT} ${TEXTGATE_MIPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every target binary through the user-mode emulator, with the
# cross C library as its root for the dynamic loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips;-L;${TEXTGATE_MIPS_SYSROOT})

# pkg-config answers for the target too: only the prefix's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${TEXTGATE_MIPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

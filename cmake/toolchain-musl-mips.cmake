# SPDX-License-Identifier: ISC
# The daemon against musl on 32-bit big-endian MIPS, the board's target, with
# the musl that scripts/mips-deps.sh cross-builds (static only). Programs run
# under qemu-user.
#
#   scripts/mips-deps.sh musl-mips
#   cmake -S . -B build-musl-mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-musl-mips.cmake \
#     -DBUILD_TESTING=OFF -DTEXTGATE_BUS_STATIC=ON -DCMAKE_EXE_LINKER_FLAGS=-static
#   cmake --build build-musl-mips --target textgate
set(CMAKE_SYSTEM_PROCESSOR mips)
set(TEXTGATE_MUSL_TARGET mips)
set(TEXTGATE_MUSL_GNU mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips)

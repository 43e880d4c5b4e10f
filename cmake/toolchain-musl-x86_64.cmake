# SPDX-License-Identifier: ISC
# The daemon against musl on x86-64, with Debian's musl-tools:
#
#   scripts/mips-deps.sh musl-x86_64
#   cmake -S . -B build-musl -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-musl-x86_64.cmake \
#     -DBUILD_TESTING=OFF -DTEXTGATE_BUS_STATIC=ON -DCMAKE_EXE_LINKER_FLAGS=-static
#   cmake --build build-musl --target textgate
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TEXTGATE_MUSL_TARGET x86_64)
set(TEXTGATE_MUSL_GNU x86_64-linux-gnu)
set(TEXTGATE_MUSL_SPECS /usr/lib/x86_64-linux-musl/musl-gcc.specs)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)

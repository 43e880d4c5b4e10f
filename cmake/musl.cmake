# SPDX-License-Identifier: ISC
# Shared part of the musl toolchain files (toolchain-musl-x86_64.cmake,
# toolchain-musl-mips.cmake): builds the daemon against musl, the router's C
# library, with the system's gcc and g++ through musl's specs file.
#
# The including file sets TEXTGATE_MUSL_TARGET (x86_64 or mips),
# TEXTGATE_MUSL_GNU (the compilers' prefix), CMAKE_SYSTEM_PROCESSOR and,
# for a musl installed by Debian, TEXTGATE_MUSL_SPECS.
# scripts/mips-deps.sh (sets musl-x86_64, musl-mips, and -v2) fills the cache prefix:
# TEXTGATE_MUSL_PREFIX in the environment, /var/cache/textgate-musl by
# default. The environment is read here rather than a cache variable so that
# try_compile projects, which load this file again, see the same prefix.
#
# Only the programs that go onto the router build with musl
# (scripts/musl-build.sh names them); the broker, the client command and the
# tests need glibc's C++ runtime.

set(CMAKE_SYSTEM_NAME Linux)

if(DEFINED ENV{TEXTGATE_MUSL_PREFIX} AND NOT "$ENV{TEXTGATE_MUSL_PREFIX}" STREQUAL "")
  set(musl_base "$ENV{TEXTGATE_MUSL_PREFIX}/${TEXTGATE_MUSL_TARGET}")
else()
  set(musl_base /var/cache/textgate-musl/${TEXTGATE_MUSL_TARGET})
endif()
# TEXTGATE_MUSL_GPIOD=2 in the environment picks the prefix with libgpiod 2.x
# (use a build directory of its own).
if("$ENV{TEXTGATE_MUSL_GPIOD}" STREQUAL "2")
  set(TEXTGATE_MUSL_ROOT ${musl_base}-gpiod2)
else()
  set(TEXTGATE_MUSL_ROOT ${musl_base})
endif()

# The musl that scripts/mips-deps.sh builds keeps its specs file in a prefix
# of its own beside the target's.
if(NOT TEXTGATE_MUSL_SPECS)
  set(TEXTGATE_MUSL_SPECS ${musl_base}-libc/lib/musl-gcc.specs)
endif()

# The daemon links with the C driver, so gcc with musl's specs links it even
# when its C++ is compiled by clang++ (-DCMAKE_CXX_COMPILER=clang++).
set(CMAKE_C_COMPILER ${TEXTGATE_MUSL_GNU}-gcc)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${TEXTGATE_MUSL_GNU}-g++)
endif()

# musl's specs put its headers in place of the C library's and drop every
# default include folder (-nostdinc), the C++ ones too: those come back with
# -isystem, behind a few configuration headers of our own
# (cmake/musl-cxx) that mend libstdc++'s glibc assumptions. The kernel's
# headers come from the prefix.
execute_process(COMMAND ${TEXTGATE_MUSL_GNU}-g++ -dumpversion
  OUTPUT_VARIABLE gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(TEXTGATE_MUSL_TARGET STREQUAL "x86_64")
  set(cxx_dir /usr/include/c++/${gxx_version})
  set(cxx_arch_dir /usr/include/${TEXTGATE_MUSL_GNU}/c++/${gxx_version})
else()
  set(cxx_dir /usr/${TEXTGATE_MUSL_GNU}/include/c++/${gxx_version})
  set(cxx_arch_dir ${cxx_dir}/${TEXTGATE_MUSL_GNU})
endif()
set(cxx_flags "-isystem ${CMAKE_CURRENT_LIST_DIR}/musl-cxx -isystem ${cxx_dir} -isystem ${cxx_arch_dir}")
set(CMAKE_C_FLAGS_INIT "-specs=${TEXTGATE_MUSL_SPECS} -isystem ${TEXTGATE_MUSL_ROOT}/include")
if(CMAKE_CXX_COMPILER MATCHES "clang")
  # clang reads no specs file: the same folders, spelled out.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
    OUTPUT_VARIABLE clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(STRINGS ${TEXTGATE_MUSL_SPECS} musl_include REGEX "^-nostdinc -isystem [^ ]+ " LIMIT_COUNT 1)
  string(REGEX REPLACE "^-nostdinc -isystem ([^ ]+) .*" "\\1" musl_include "${musl_include}")
  # clang++ links nothing here (the C driver links), and cannot link for a
  # foreign target: CMake's checks build static libraries instead.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_CXX_FLAGS_INIT "--target=${CMAKE_SYSTEM_PROCESSOR}-linux-musl -nostdinc ${cxx_flags} -isystem ${musl_include} -isystem ${clang_resources}/include -isystem ${TEXTGATE_MUSL_ROOT}/include")
else()
  set(CMAKE_CXX_FLAGS_INIT "${cxx_flags} ${CMAKE_C_FLAGS_INIT}")
endif()
# Links go through the C driver, whose flags already name the specs file (a
# second -specs would define its specs twice).

# Libraries and headers only from the prefix; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${TEXTGATE_MUSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

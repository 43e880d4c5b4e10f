#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Fails if a binary needs the C++ runtime (libstdc++) or libgcc_s.
set -euo pipefail
readelf=${READELF:-readelf}
for bin in "$@"; do
  needed=$("$readelf" -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$bin: NEEDED $needed"
  case " $needed" in
    *" libstdc++"* | *" libgcc_s"*) echo "error: $bin needs a C++ runtime library"; exit 1 ;;
  esac
done

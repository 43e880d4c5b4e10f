# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# Sourced by the scripts that need packages or sources from a Debian suite
# the machine does not list (its own deb-src, backports, the next release).
# They get an apt configuration of their own in a scratch folder: its own
# source list, package indexes and cache, and no lock on the machine's apt,
# so nothing is added to /etc/apt and nothing is left behind when the
# folder goes.
#
#   apt_private_init DIR                  starts an empty configuration in DIR
#   apt_private_add TYPE SUITE            adds "deb" or "deb-src" of SUITE (main)
#   apt_private_update                    downloads the indexes of those entries
#   apt_private apt-get|apt-cache ARGS... runs the tool with that configuration

apt_private_mirror=http://deb.debian.org/debian
apt_private_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt_private_init() {
  apt_private_dir=$1
  mkdir -p "$apt_private_dir/lists/partial" "$apt_private_dir/cache/archives/partial"
  : >"$apt_private_dir/sources.list"
}

apt_private_add() {
  echo "$1 [signed-by=$apt_private_keyring] $apt_private_mirror $2 main" >>"$apt_private_dir/sources.list"
}

apt_private() {
  local tool=$1
  shift
  # Downloads run as root: the scratch folder is not readable by apt's own user.
  "$tool" -o Dir::Etc::sourcelist="$apt_private_dir/sources.list" -o Dir::Etc::sourceparts=- \
    -o Dir::State::Lists="$apt_private_dir/lists" -o Dir::Cache="$apt_private_dir/cache" \
    -o APT::Sandbox::User=root "$@"
}

apt_private_update() {
  apt_private apt-get update -qq
}

# apt_private_source_file PACKAGE VERSION PATTERN: the name and SHA-256 of
# the file of that source version whose name matches PATTERN (grep -E), as
# listed in the Sources index: "NAME HASH", nothing when none.
apt_private_source_file() {
  apt_private apt-cache showsrc "$1" | awk -v ver="$2" -v pat="$3" '
    /^Version: / { in_ver = ($2 == ver) }
    /^[A-Za-z0-9-]+:/ { in_sums = ($1 == "Checksums-Sha256:") ; next }
    in_ver && in_sums && NF == 3 && $3 ~ pat { print $3, $1; exit }'
}

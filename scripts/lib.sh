# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# What the scripts share; sourced, after set -euo pipefail:
#
#   step TEXT...              the banner that opens a step: "== TEXT"
#   need_packages GROUP...    installs the packages of scripts/deps.sh's
#                             groups that are missing (deps.sh is the one list)
#   in_private_ns CMD...      runs CMD in a mount namespace of its own whose
#                             mounts do not reach the machine's; a user that
#                             is not root becomes root of a new user namespace
#   private_run_spool         in such a namespace: empty tmpfs on /run and
#                             /var/spool with the bus's folder and the
#                             outgoing SMS spool, so nothing of the
#                             machine's own is touched

textgate_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

step() { echo "== $*"; }

need_packages() { "$textgate_scripts/deps.sh" "$@"; }

in_private_ns() {
  if [ "$(id -u)" -eq 0 ]; then
    unshare -m --propagation private "$@"
  else
    unshare -r -m --propagation private "$@"
  fi
}

private_run_spool() {
  mount -t tmpfs tmpfs /run
  mount -t tmpfs tmpfs /var/spool
  mkdir -p /run/ubus /var/spool/sms/outgoing
}

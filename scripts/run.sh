#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The daemon's main job on this machine: builds it, starts a private bus and
# the daemon in a mount namespace of their own, and talks to it the way the
# router's SMS component and a user would.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
need_packages base
cmake -S . -B build -G Ninja -Wno-dev -DTEXTGATE_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

if [ "${1:-}" != "--inside" ]; then
  in_private_ns "$0" --inside
  exit
fi

# Private /run and /var/spool: nothing of the machine's own is touched.
private_run_spool
bin=$PWD/build/bin
log=$(mktemp -d)

# The demo's steps stand out: a blank line before, the banner in bold.
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

"$bin/ubusd" & broker=$!
for _ in $(seq 100); do [ -S /run/ubus/ubus.sock ] && break; sleep 0.05; done
"$bin/textgate" >"$log/textgate.log" 2>&1 & daemon=$!
for _ in $(seq 100); do grep -q "Add 'gpio'" "$log/textgate.log" 2>/dev/null && break; sleep 0.05; done

step "ubus list -v"
"$bin/ubus" list -v

step "ubus call gpio status"
"$bin/ubus" call gpio status

# sms TEXT NUMBER: hands one SMS to the daemon as the SMS component would,
# then shows the bus reply and the reply files it dropped in the spool.
sms() {
  step "SMS \"$1\" from $2"
  echo "\$ ubus call ubus_dio_obj ubus_dio_method '{\"msg\":\"$1\",\"number\":\"$2\"}'"
  "$bin/ubus" call ubus_dio_obj ubus_dio_method "{\"msg\":\"$1\",\"number\":\"$2\"}"
  for f in /var/spool/sms/outgoing/*; do
    [ -e "$f" ] || continue
    printf -- '--- reply file %s\n%s\n---\n' "${f##*/}" "$(cat "$f")"
    rm -f "$f"
  done
}

sms "get dio status" "+4917000001"
sms "do 1" "+4917000001"
sms "DO 2" "+4917000001"
sms "do 1 2" "+4917000001, +4917000002"

step "the toggle, 2 s after the reply files"
for _ in $(seq 100); do grep -q "Toggling DO" "$log/textgate.log" && break; sleep 0.1; done
grep -A1 "Toggling DO" "$log/textgate.log"
echo "(this machine has no GPIO chips: the same follows below on a simulated board)"

# The same through the SMS hook, as smsd runs it for each received SMS:
# a message file as smsd writes it, and the allow-list in the router's
# configuration syntax.
printf "config sms 'sms'\n\tlist allow_number '+4917000001'\n\toption pin '4711'\n" >"$log/textgate.conf"
hook_sms() {
  step "received SMS \"$2\" from $1, through textgate-sms"
  printf 'From: %s\nAlphabet: ISO\n\n%s' "$1" "$2" >"$log/GSM1.in"
  echo "\$ textgate-sms RECEIVED GSM1.in        (allow-list +4917000001, PIN 4711)"
  "$bin/textgate-sms" -c "$log/textgate.conf" -l "$log/hook.log" RECEIVED "$log/GSM1.in" || true
  tail -n 1 "$log/hook.log"
  for f in /var/spool/sms/outgoing/*; do
    [ -e "$f" ] || { echo "(no reply file)"; continue; }
    printf -- '--- reply file %s\n%s\n---\n' "${f##*/}" "$(cat "$f")"
    rm -f "$f"
  done
}
hook_sms 4917000001 "4711 get dio status"
hook_sms 4917000001 "get dio status"
hook_sms 4917999999 "4711 do 1"

step "SIGTERM to the daemon"
kill -TERM "$daemon"
wait "$daemon" && echo "textgate exited with status 0"
kill "$broker"

step "the daemon's log"
cat "$log/textgate.log"
rm -rf "$log"

step "the same on a simulated board: Linux gpio-sim chips in a QEMU guest"
board/demo.sh "$bin"

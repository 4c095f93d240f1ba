#!/usr/bin/env bash
# The main job on the embedded default: the stand-in server host with the
# example plant, its scanner, and kspctl showing what happens.
# Usage: demo.sh <bin folder> [seconds]   (DEMO_SECONDS, default 20)
set -euo pipefail
bin=$(cd "$1" && pwd); shift
seconds=${1:-${DEMO_SECONDS:-20}}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/ksp-demo.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

export KSP_REGISTRY=$work/registry.reg KSP_USER_REGISTRY=$work/user.reg KSP_INSTANCE=demo$$ KSP_BIN=$bin
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"Root:"="%s"\n' "$work" > "$KSP_REGISTRY"
mkdir -p "$work/CURRENT_CONFIG"
cp -r "$here/config/." "$work/CURRENT_CONFIG/"

echo "== kspd: serving $work/CURRENT_CONFIG/DEVCAP.TXT"
"$bin/kspd" 2> "$work/kspd.log" &
server=$!
for _ in $(seq 100); do
  "$bin/kspctl" devices 2>/dev/null | grep -q ' yes  yes ' && break
  sleep 0.1
done
end=$((SECONDS + seconds))
while [ $SECONDS -lt $end ]; do
  clear 2>/dev/null || true
  echo "== devices (kspctl devices)"
  "$bin/kspctl" devices
  echo
  echo "== driver status channels (kspctl table ST --last 10)"
  "$bin/kspctl" table ST --last 10
  echo
  echo "== active alarms (kspctl alarms)"
  "$bin/kspctl" alarms
  echo
  echo "== server log"
  tail -n 5 "$work/kspd.log"
  sleep 1
done
echo "== stopping the scanner and the server"
"$bin/kspctl" signal IMP_1 stop || true
kill "$server"; wait "$server" || true
server=""
tail -n 3 "$work/kspd.log"

#!/usr/bin/env bash
# The main job on the embedded default: the S-Net simulator serving the
# example plant (plant.json), the stand-in server host with the plant's
# device, its scanner, and kspctl showing what happens.
# Usage: demo.sh <bin folder> [seconds] [--interface card|COMn|host[:port]] [--copies N]
#   seconds: DEMO_SECONDS, default 20; --interface: the simulator's USB
#   interface on COM1 by default, its PC card, or its Ethernet interface;
#   --copies: N copies (1..5) of the example S-Net's modules.
#   DEMO_CF=1 also opens the configuration program imp_cf on the device.
set -euo pipefail
bin=$(cd "$1" && pwd); shift
seconds=${DEMO_SECONDS:-20}
interface=COM1
copies=1
while [ $# -gt 0 ]; do
  case "$1" in
    --interface) interface=${2:?--interface needs card, COMn or host[:port]}; shift 2 ;;
    --copies) copies=${2:?--copies needs a number}; shift 2 ;;
    [0-9]*) seconds=$1; shift ;;
    *) echo "demo.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/ksp-demo.XXXXXX)
server=""
sim=""
cf=""
cleanup() {
  [ -n "$cf" ] && kill "$cf" 2>/dev/null && wait "$cf" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
  if [ -n "${DEMO_KEEP:-}" ]; then echo "demo files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM

export KSP_REGISTRY=$work/registry.reg KSP_USER_REGISTRY=$work/user.reg KSP_INSTANCE=demo$$ KSP_BIN=$bin
export KSP_DEV=$work/DEV KSP_IMPSIM_CARD=$work/impsim.card
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"Root:"="%s"\n"IMP_1_Debug"="ON"\n"IMP_1_DebugType"="FILE"\n"IMP_1_DebugFile"="%s/debug.log"\n' "$work" "$work" > "$KSP_REGISTRY"
mkdir -p "$work/CURRENT_CONFIG"
cp -r "$here/config/." "$work/CURRENT_CONFIG/"
# The device folder of the plant: settings on the chosen interface, channel
# records with modes, scaling and alarm limits to suit the plant's signals.
"$bin/make_example_config" "$work/CURRENT_CONFIG/IMP_1" "$interface" --copies "$copies" \
  --plant-in "$here/plant.json" --plant-out "$work/plant.json"
ethernet=()
case "$interface" in
  card|COM*) ;;
  *) ethernet=(--ethernet "$interface") ;;
esac

echo "== impsim: serving $here/plant.json ($copies cop$([ "$copies" = 1 ] && echo y || echo ies)) on $interface"
"$bin/impsim" --plant "$work/plant.json" --control "$work/impsim.ctl" --card-socket "$work/impsim.card" \
  --log "$work/commands.log" "${ethernet[@]}" > "$work/impsim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do
  grep -q 'impsim ready' "$work/impsim.log" 2>/dev/null && break
  kill -0 "$sim" 2>/dev/null || { cat "$work/impsim.log"; exit 1; }
  sleep 0.1
done
head -n 4 "$work/impsim.log"

echo "== kspd: serving $work/CURRENT_CONFIG/DEVCAP.TXT"
"$bin/kspd" 2> "$work/kspd.log" &
server=$!
for _ in $(seq 100); do
  "$bin/kspctl" devices 2>/dev/null | grep -q ' yes  yes  yes ' && break
  sleep 0.1
done
# The first pass: the supply voltage (AI1) is read and valid.
for _ in $(seq 300); do
  "$bin/kspctl" table AI --first 1 --last 1 2>/dev/null | awk '$1 == "AI1" && !/INV/ { ok = 1 } END { exit !ok }' && break
  sleep 0.1
done
# DEMO_CF=1: the configuration program opens on the plant's device too
# (needs a display), in the demo's environment; it closes with the demo.
if [ -n "${DEMO_CF:-}" ]; then
  "$bin/imp_cf" 1 > "$work/imp_cf.log" 2>&1 &
  cf=$!
fi
end=$((SECONDS + seconds))
output_at=$((SECONDS + seconds / 3))
output_set=""
while [ $SECONDS -lt $end ]; do
  # A third of the way in, a client asks for a new valve setpoint.
  if [ -z "$output_set" ] && [ $SECONDS -ge $output_at ]; then
    output_set=$("$bin/kspctl" set AI81 4.5 2>&1 || true)
  fi
  clear 2>/dev/null || true
  echo "== devices (kspctl devices)"
  "$bin/kspctl" devices
  echo
  echo "== IMP channels (kspctl table AI): modules 1, 3 and 9"
  "$bin/kspctl" table AI --first 1 --last 3 | tail -n +2
  "$bin/kspctl" table AI --first 41 --last 42 | tail -n +3
  "$bin/kspctl" table AI --first 161 --last 161 | tail -n +3
  echo
  echo "== output: the valve setpoint (AI81) ${output_set:-is set to 4.5 a third of the way in}"
  "$bin/kspctl" table AI --first 81 --last 81 | tail -n +3
  echo
  echo "== event log of the 35952A at address 4 (time-stamped by the module), the last 3 lines"
  log=$(ls -t "$work"/LOGGED_IMP_EVENTS/*/*.log 2>/dev/null | head -n 1 || true)
  [ -n "$log" ] && tail -n 3 "$log" | tr -d '\r' || echo "(no event yet)"
  echo
  echo "== driver status channels (kspctl table ST --last 10)"
  "$bin/kspctl" table ST --last 10
  echo
  echo "== commands the modules received (impsim --log): $(wc -l < "$work/commands.log") so far, the last 4"
  tail -n 4 "$work/commands.log"
  echo
  echo "== active alarms (kspctl alarms)"
  "$bin/kspctl" alarms
  echo
  echo "== server log"
  tail -n 5 "$work/kspd.log"
  sleep 1
done
echo "== stopping the server, which stops its scanner in order"
kill "$server"; wait "$server" || true
server=""
tail -n 3 "$work/kspd.log"
kill "$sim"; wait "$sim" || true
sim=""

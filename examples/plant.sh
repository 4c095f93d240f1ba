#!/usr/bin/env bash
# Runs the example plant by hand: the S-Net simulator on the plant of
# plant.json, the stand-in server host and its scanner, all under one root
# folder.
#
#   examples/plant.sh start [--interface card|COMn|host[:port]] [--copies N | --imps N]
#                           [--scan-ms MS] [--signals example|steady|changing] [--pace]
#                               # PLANT_ROOT (default /tmp/plant) is made and the plant started;
#                               # returns once every channel has been read (the first valid pass).
#                               # --interface: the simulator's PC card (default), its USB
#                               # interface on port COMn, or its Ethernet interface on
#                               # host[:port] (e.g. 127.0.0.1 or 127.0.0.1:1234);
#                               # --copies: N copies (1..5) of the example S-Net's modules,
#                               # copy k at addresses 10k+1..10k+10;
#                               # --imps: N IMPs (1..50) at addresses 1..N, all read every pass;
#                               # --scan-ms: the scan period (1000 ms by default);
#                               # --signals: the example's signals, steady ones (quiet passes)
#                               # or every value changing at every pass;
#                               # --pace: USB replies at the line rate of 230400 baud
#   examples/plant.sh status    # devices, the first channels, active alarms
#   examples/plant.sh env       # the exports that point kspctl at this plant: eval "$(examples/plant.sh env)"
#   examples/plant.sh trace on  # the scanner's debug output into PLANT_ROOT/debug.log (off: stop it)
#   examples/plant.sh stop      # orderly stop of the server (and its scanner) and the simulator
#
# Programs come from PLANT_BIN when set, else the build tree (build/bin) when
# there is one, else the installation this script belongs to
# (<prefix>/share/kestrelpoint/examples): the server in <prefix>/sbin, the
# tools in <prefix>/bin, the scanner in <prefix>/libexec/kestrelpoint and
# the simulated card library in <prefix>/lib/kestrelpoint-sim, which only
# this script's LD_LIBRARY_PATH puts before the scanner.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${PLANT_ROOT:-/tmp/plant}
if [ -n "${PLANT_BIN:-}" ]; then
  bin=$(cd "$PLANT_BIN" && pwd)
  sbin=$bin scanners=$bin cardlib=$bin
elif [ -x "$here/../build/bin/kspd" ]; then
  bin=$(cd "$here/../build/bin" && pwd)
  sbin=$bin scanners=$bin cardlib=$bin
else
  prefix=$(cd "$here/../../.." && pwd)
  bin=$prefix/bin sbin=$prefix/sbin
  scanners=${KSP_BIN:-$prefix/libexec/kestrelpoint}
  cardlib=$prefix/lib/kestrelpoint-sim
fi

export KSP_REGISTRY=$root/registry.reg KSP_USER_REGISTRY=$root/user.reg KSP_INSTANCE=${KSP_INSTANCE:-plant}
export KSP_BIN=$scanners KSP_DEV=$root/DEV KSP_IMPSIM_CARD=$root/impsim.card

die() { echo "plant.sh: $*" >&2; exit 1; }
running() { [ -f "$root/$1.pid" ] && kill -0 "$(cat "$root/$1.pid")" 2>/dev/null; }

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
  for _ in $(seq "$2"); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

start() {
  local interface=card chosen="" pace="" plant=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --interface) interface=${2:?--interface needs card, COMn or host[:port]}; chosen=1; shift 2 ;;
      --copies|--imps|--scan-ms|--signals) plant+=("$1" "${2:?$1 needs a value}"); chosen=1; shift 2 ;;
      --pace) pace=1; shift ;;
      *) die "start: unknown option $1 (--interface card|COMn|host[:port], --copies N, --imps N, --scan-ms MS, --signals example|steady|changing, --pace)" ;;
    esac
  done
  running kspd && die "already running (kspd pid $(cat "$root/kspd.pid")); stop it first"
  mkdir -p "$root/CURRENT_CONFIG"
  [ -f "$KSP_REGISTRY" ] || printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"Root:"="%s"\n' \
    "$root" > "$KSP_REGISTRY"
  [ -f "$root/CURRENT_CONFIG/DEVCAP.TXT" ] || cp "$here/config/DEVCAP.TXT" "$root/CURRENT_CONFIG/"
  # The device folder of the plant on the chosen interface and the
  # simulator's plant file that matches it: made at the first start and
  # whenever --interface or --copies is given (a folder edited since, e.g.
  # with imp_cf, is kept otherwise).
  if [ -n "$chosen" ] || [ ! -f "$root/CURRENT_CONFIG/IMP_1/config" ] || [ ! -f "$root/plant.json" ]; then
    "$bin/make_example_config" "$root/CURRENT_CONFIG/IMP_1" "$interface" "${plant[@]}" \
      --plant-in "$here/plant.json" --plant-out "$root/plant.json" || die "cannot write the plant's configuration"
    echo "$interface" > "$root/interface"
  fi
  interface=$(cat "$root/interface" 2>/dev/null || echo card)

  local options=()
  case "$interface" in
    card|COM*) ;;
    *) options=(--ethernet "$interface") ;;
  esac
  [ -n "$pace" ] && options+=(--pace)
  "$bin/impsim" --plant "$root/plant.json" --control "$root/impsim.ctl" --card-socket "$root/impsim.card" \
    --log "$root/commands.log" "${options[@]}" < /dev/null > "$root/impsim.log" 2>&1 &
  echo $! > "$root/impsim.pid"
  wait_for "grep -q 'impsim ready' '$root/impsim.log'" 100 || { cat "$root/impsim.log"; die "impsim did not start"; }

  # Both daemons write only to their logs: a caller that reads this script's
  # output (plant.sh start | tee) sees its end when the script ends.
  LD_LIBRARY_PATH=$cardlib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$sbin/kspd" < /dev/null > "$root/kspd.log" 2>&1 &
  echo $! > "$root/kspd.pid"
  if ! wait_for "'$bin/kspctl' devices 2>/dev/null | grep -q ' yes  yes  yes '" 150; then
    tail -n 20 "$root/kspd.log" >&2
    die "the device did not come up; see $root/kspd.log"
  fi
  # The first pass: the supply voltage (AI1) is read and valid.
  if ! wait_for "'$bin/kspctl' table AI --first 1 --last 1 2>/dev/null | awk '\$1 == \"AI1\" && !/INV/ { ok = 1 } END { exit !ok }'" 300; then
    "$bin/kspctl" devices >&2 || true
    die "the first scan did not come; see $root/kspd.log"
  fi
  echo "plant running under $root on $interface (kspd pid $(cat "$root/kspd.pid"), impsim pid $(cat "$root/impsim.pid"))"
}

status() {
  running kspd || die "not running"
  "$bin/kspctl" devices
  echo
  "$bin/kspctl" table AI --first 1 --last 3
  echo
  "$bin/kspctl" alarms
}

stop_one() {
  running "$1" || { rm -f "$root/$1.pid"; return 0; }
  local pid
  pid=$(cat "$root/$1.pid")
  kill "$pid"
  wait_for "! kill -0 $pid 2>/dev/null" 300 || die "$1 (pid $pid) did not stop"
  rm -f "$root/$1.pid"
}

trace() {
  local key='HKEY_LOCAL_MACHINE\SOFTWARE\Velmarquist\Kestrelpoint'
  case "${1:-}" in
    on) "$bin/kspctl" trace IMP_1 on "$root/debug.log" ;;
    off) "$bin/kspctl" trace IMP_1 off ;;
    *) die "usage: plant.sh trace on|off ($key)" ;;
  esac
}

case "${1:-}" in
  start) shift; start "$@" ;;
  status) status ;;
  stop) stop_one kspd; stop_one impsim; echo "plant stopped" ;;
  env) printf 'export KSP_REGISTRY=%q KSP_USER_REGISTRY=%q KSP_INSTANCE=%q KSP_BIN=%q\n' \
         "$KSP_REGISTRY" "$KSP_USER_REGISTRY" "$KSP_INSTANCE" "$KSP_BIN" ;;
  trace) shift; trace "$@" ;;
  *) echo "usage: plant.sh start [--interface card|COMn|host[:port]] [--copies N|--imps N] [--scan-ms MS] [--signals S] [--pace]|status|env|trace on|off|stop   (PLANT_ROOT=$root)" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Runs the example plant by hand: the S-Net simulator on the plant of
# plant.json, the stand-in server host and its scanner, all under one root
# folder.
#
#   examples/plant.sh start [--interface card|COMn|host[:port]] [--copies N | --imps N]
#                           [--scan-ms MS] [--signals example|steady|changing] [--pace] [--devices N]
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
#                               # --pace: USB replies at the line rate of 230400 baud;
#                               # --devices: N devices (1..32) IMP_1..IMP_N, each on an S-Net of
#                               # its own served by an impsim of its own, all alike: device k on
#                               # COM(n+k-1) or on host:(port+k-1); on the card, N cards (1..25:
#                               # the card addresses a scanner searches, each a card) that the
#                               # devices take first come, first served, as on a box with N cards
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
# What the plant makes is its user's and group's only (0660 files, 0770
# folders), as the framework makes its own.
umask 007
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

# The channel prefixes of device k (analog and digital inputs, analog and
# digital outputs, counters, driver status): device 1 keeps the example's;
# the others take a letter of their own after a letter per kind, avoiding
# the example's AI, AO, DI, DO, CI and ST and the server's SY (SYSER).
prefixes() {
  local k=$1 letters=ABCDEFGHJKLMNPQRSUVWXZ kinds="A D O P C S" out=""
  [ "$k" -eq 1 ] && { echo "AI DI AO DO CI ST"; return; }
  local i=$((k - 2))
  if [ "$i" -ge ${#letters} ]; then i=$((i - ${#letters})); kinds="E F G H J K"; fi
  for x in $kinds; do out+="$x${letters:$i:1} "; done
  echo "${out% }"
}

# The interface of device k when device 1 is on $1: the next COM ports or
# TCP ports; every device on the card takes whichever card is free.
interface_of() {
  local base=$1 k=$2
  [ "$k" -eq 1 ] && { echo "$base"; return; }
  case "$base" in
    card) echo card ;;
    COM*) echo "COM$((${base#COM} + k - 1))" ;;
    *:*) echo "${base%:*}:$((${base##*:} + k - 1))" ;;
    *) echo "$base:$((1234 + k - 1))" ;;
  esac
}

# The card I/O addresses in the order a scanner searches them, each once:
# 0xCA00, 0xA000, 0xD000, then 0xC800..0xDF00 in steps of 0x100, where
# 0xCA00 and 0xD000 come again. A box has a card at each at most, so the
# card takes at most as many devices as there are addresses here (25).
card_addresses() {
  local out="CA00 A000 D000" a
  for a in $(seq $((0xC8)) $((0xDF))); do
    case $a in $((0xCA))|$((0xD0))) continue ;; esac
    out+=" $(printf '%02X00' "$a")"
  done
  echo "$out"
}
max_cards=$(card_addresses | wc -w)

# Device k's file of the simulator: device 1 keeps the names of one device.
sim_file() { [ "$2" -eq 1 ] && echo "$root/$1" || echo "$root/${1%.*}_$2.${1##*.}"; }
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
  local interface=card chosen="" pace="" plant=() devices=
  while [ $# -gt 0 ]; do
    case "$1" in
      --interface) interface=${2:?--interface needs card, COMn or host[:port]}; chosen=1; shift 2 ;;
      --copies|--imps|--scan-ms|--signals) plant+=("$1" "${2:?$1 needs a value}"); chosen=1; shift 2 ;;
      --pace) pace=1; shift ;;
      --devices) devices=${2:?--devices needs a count}; chosen=1; shift 2 ;;
      *) die "start: unknown option $1 (--interface card|COMn|host[:port], --copies N, --imps N, --scan-ms MS, --signals example|steady|changing, --pace, --devices N)" ;;
    esac
  done
  running kspd && die "already running (kspd pid $(cat "$root/kspd.pid")); stop it first"
  # Another account could change what the plant keeps in a shared folder.
  if [ -e "$root" ] && [ -n "$(find "$root" -maxdepth 0 -perm -0002)" ]; then
    die "PLANT_ROOT $root can be written by other accounts; give the plant a folder of its own"
  fi
  # Simulators left by a start whose server failed before they were stopped.
  stop_sims
  if [ -n "$devices" ]; then
    [[ "$devices" =~ ^[0-9]+$ ]] && [ "$devices" -ge 1 ] && [ "$devices" -le 32 ] ||
      die "start: --devices takes 1..32, not $devices"
    [ "$interface" = card ] && [ "$devices" -gt "$max_cards" ] &&
      die "start: the card takes at most $max_cards devices, not $devices: a scanner searches $max_cards card addresses (0xCA00, 0xA000, 0xD000, 0xC800..0xDF00) and a box has one card at each"
  fi
  mkdir -p "$root/CURRENT_CONFIG"
  [ -O "$root" ] && chmod o-rwx "$root"
  [ -f "$KSP_REGISTRY" ] || printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"Root:"="%s"\n' \
    "$root" > "$KSP_REGISTRY"
  # The device folders of the plant on the chosen interface and the
  # simulator's plant files that match them: made at the first start and
  # whenever --interface, --copies, --devices ... is given (a folder edited
  # since, e.g. with imp_cf, is kept otherwise). Several devices get a
  # DEVCAP.TXT of their own; one keeps the example's.
  if [ -n "$chosen" ] || [ ! -f "$root/CURRENT_CONFIG/IMP_1/config" ] || [ ! -f "$root/plant.json" ]; then
    devices=${devices:-1}
    if [ "$devices" -gt 1 ]; then
      {
        echo "* The example plant, $devices devices, each on an S-Net of its own (examples/plant.sh --devices)."
        echo "* name, number, print name, AI, DI, AO, DO, CI ranges, driver status table"
        for k in $(seq "$devices"); do
          read -r ai di ao dout ci st <<< "$(prefixes "$k")"
          echo "IMP,$k,Example plant $k,$ai:1000,$di:1000,$ao:1000,$dout:1000,$ci:1000,$st:510"
        done
      } > "$root/CURRENT_CONFIG/DEVCAP.TXT"
    elif ! [ -f "$root/CURRENT_CONFIG/DEVCAP.TXT" ] ||
         grep -q 'examples/plant.sh --devices' "$root/CURRENT_CONFIG/DEVCAP.TXT"; then
      cp "$here/config/DEVCAP.TXT" "$root/CURRENT_CONFIG/"
    fi
    for k in $(seq "$devices"); do
      "$bin/make_example_config" "$root/CURRENT_CONFIG/IMP_$k" "$(interface_of "$interface" "$k")" "${plant[@]}" \
        --plant-in "$here/plant.json" --plant-out "$(sim_file plant.json "$k")" ||
        die "cannot write the plant's configuration"
    done
    echo "$interface" > "$root/interface"
    echo "$devices" > "$root/devices"
  fi
  [ -f "$root/CURRENT_CONFIG/DEVCAP.TXT" ] || cp "$here/config/DEVCAP.TXT" "$root/CURRENT_CONFIG/"
  interface=$(cat "$root/interface" 2>/dev/null || echo card)
  devices=$(cat "$root/devices" 2>/dev/null || echo 1)

  # One simulator per device, each serving the device's S-Net. Several
  # devices on the card get a card each in the folder of cards, card k at
  # the k-th address of the search; the scanners take them first come,
  # first served.
  local cards=()
  if [ "$interface" = card ] && [ "$devices" -gt 1 ]; then
    read -r -a cards <<< "$(card_addresses)"
    export KSP_IMPSIM_CARD=$root/cards
  fi
  for k in $(seq "$devices"); do
    local options=() log
    case "$interface" in
      card|COM*) ;;
      *) options=(--ethernet "$(interface_of "$interface" "$k")") ;;
    esac
    if [ ${#cards[@]} -gt 0 ]; then
      options+=(--card-folder "$KSP_IMPSIM_CARD" --card "0x${cards[$((k - 1))]}")
    else
      options+=(--card-socket "$(sim_file impsim.card "$k")")
    fi
    [ -n "$pace" ] && options+=(--pace)
    log=$(sim_file impsim.log "$k")
    "$bin/impsim" --plant "$(sim_file plant.json "$k")" --control "$(sim_file impsim.ctl "$k")" \
      --log "$(sim_file commands.log "$k")" "${options[@]}" < /dev/null > "$log" 2>&1 &
    echo $! > "$(sim_file impsim.pid "$k")"
    wait_for "grep -q 'impsim ready' '$log' 2>/dev/null" 100 || { cat "$log"; stop_sims; die "impsim of device $k did not start"; }
  done

  # Both daemons write only to their logs: a caller that reads this script's
  # output (plant.sh start | tee) sees its end when the script ends.
  LD_LIBRARY_PATH=$cardlib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$sbin/kspd" < /dev/null > "$root/kspd.log" 2>&1 &
  echo $! > "$root/kspd.pid"
  # A server that ended (it refused the device list, say) ends the wait.
  if ! wait_for "! running kspd || [ \$('$bin/kspctl' devices 2>/dev/null | grep -c ' yes  yes  yes ') -ge $devices ]" \
       $((150 * devices)) || ! running kspd; then
    tail -n 20 "$root/kspd.log" >&2
    # Nothing of the failed start stays running (the next start would
    # leave its simulators without a pid file).
    if running kspd; then
      stop_one kspd
      stop_sims
      die "the devices did not come up; see $root/kspd.log"
    fi
    stop_sims
    die "kspd ended; see $root/kspd.log"
  fi
  # The first pass of each device: the supply voltage (channel 1) is read
  # and valid.
  for k in $(seq "$devices"); do
    local ai
    ai=$(prefixes "$k" | cut -d' ' -f1)
    if ! wait_for "'$bin/kspctl' table $ai --first 1 --last 1 2>/dev/null | awk '\$1 == \"${ai}1\" && !/INV/ { ok = 1 } END { exit !ok }'" 300; then
      "$bin/kspctl" devices >&2 || true
      die "the first scan of IMP_$k did not come; see $root/kspd.log"
    fi
  done
  echo "plant running under $root on $interface (kspd pid $(cat "$root/kspd.pid"), impsim pid $(cat "$root/impsim.pid"))"
  if [ ${#cards[@]} -gt 0 ]; then
    # Not a range: the cards sit at the addresses in the order a scanner searches them.
    echo "$devices devices IMP_1..IMP_$devices, each on a card of its own with its own impsim; cards at$(printf ' 0x%s' "${cards[@]:0:devices}") (the scanners take them first come, first served)"
  elif [ "$devices" -gt 1 ]; then
    echo "$devices devices IMP_1..IMP_$devices, on $interface onwards, each with its own impsim"
  fi
  return 0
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

# Stops every simulator of the plant that still runs.
stop_sims() {
  local f
  for f in "$root"/impsim.pid "$root"/impsim_*.pid; do
    [ -e "$f" ] || continue
    f=${f##*/}
    stop_one "${f%.pid}"
  done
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
  stop)
    stop_one kspd
    stop_sims
    echo "plant stopped" ;;
  env) printf 'export KSP_REGISTRY=%q KSP_USER_REGISTRY=%q KSP_INSTANCE=%q KSP_BIN=%q\n' \
         "$KSP_REGISTRY" "$KSP_USER_REGISTRY" "$KSP_INSTANCE" "$KSP_BIN" ;;
  trace) shift; trace "$@" ;;
  *) echo "usage: plant.sh start [--interface card|COMn|host[:port]] [--copies N|--imps N] [--scan-ms MS] [--signals S] [--pace] [--devices N]|status|env|trace on|off|stop   (PLANT_ROOT=$root)" >&2
     echo "       --devices N: 1..32 on COM ports or TCP ports, 1..$max_cards on the card (one card at each address a scanner searches)" >&2; exit 2 ;;
esac

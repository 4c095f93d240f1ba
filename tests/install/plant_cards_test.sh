#!/usr/bin/env bash
# plant_cards_test.sh <source> <build>
# examples/plant.sh with several devices on the card: a card and an impsim
# per device, which the scanners take first come, first served. Each impsim
# gets a signal of its own, and every device must read the signal of the
# card its scanner holds (the holder of a card's lock file, in /proc/locks).
# A killed scanner gives its card back and its restart takes it again; the
# card refuses more devices than there are card addresses to search.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksp-plant-cards.XXXXXX)
export PLANT_ROOT=$work/plant KSP_INSTANCE=cards$$ PLANT_BIN=$build/bin
script=$src/examples/plant.sh
kspctl=$build/bin/kspctl
cleanup() {
  "$script" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Above the 25 card addresses a scanner searches: refused, saying why.
if "$script" start --interface card --devices 26 > "$work/refused.txt" 2>&1; then fail "26 devices on the card started"; fi
grep -q 'at most 25 devices' "$work/refused.txt" || { cat "$work/refused.txt"; fail "the refusal does not name the limit"; }
[ ! -e "$PLANT_ROOT/kspd.pid" ] || fail "a refused start left a server"

"$script" start --interface card --devices 3 > "$work/start.txt"
grep -q '3 devices IMP_1..IMP_3, each on a card of its own' "$work/start.txt" || { cat "$work/start.txt"; fail "start"; }
eval "$("$script" env)"

# Card k's impsim (control socket) and the value its S-Net's supply reads.
ctl() { [ "$1" -eq 1 ] && echo "$PLANT_ROOT/impsim.ctl" || echo "$PLANT_ROOT/impsim_$1.ctl"; }
address_of() { sed -n 's/^card: S-Net 0 at I\/O address 0x\([0-9A-F]*\);.*/\1/p' "$(ctl "$1" | sed 's/\.ctl$/.log/')"; }
for k in 1 2 3; do
  printf 'signal 0 1 1 {"signal":"constant","value":%s.25}\n' "$k" | socat - "UNIX-CONNECT:$(ctl "$k")" | grep -q '^OK' ||
    fail "impsim $k refused the signal"
done

# The scanner of device k once it is initialised (kspctl devices: the PID
# after RUN, LOAD and INIT) and the card whose lock file it holds.
scanner_of() {
  "$kspctl" devices | awk -v d="IMP_$1" '$2 == d && match($0, / yes  yes  yes  +[0-9]+/) {
    n = split(substr($0, RSTART, RLENGTH), f, " "); print f[n] }'
}
held_by() {
  local pid=$1 k inode
  for k in 1 2 3; do
    inode=$(stat -c %i "$PLANT_ROOT/cards/card_$(address_of "$k" | tr 'A-F' 'a-f').lock")
    awk -v p="$pid" -v i="$inode" '$2 == "FLOCK" && $5 == p && $6 ~ (":" i "$") { found = 1 } END { exit !found }' \
      /proc/locks && { echo "$k"; return 0; }
  done
  return 0
}
# Device k's supply (channel 1 of its analogue inputs: the value before the
# status word) while it is valid.
supply_of() {
  "$kspctl" table "$(echo "AI AA AB" | cut -d' ' -f"$1")" --first 1 --last 1 |
    awk '$1 ~ /1$/ && !/INV/ { for (i = 2; i <= NF; ++i) if ($i ~ /^0x/) print $(i - 1) }'
}

# Each device reads the signal of the card its scanner holds, and no two
# scanners hold the same card.
check_devices() {
  local k pid card value seen=""
  for k in 1 2 3; do
    for _ in $(seq 300); do
      pid=$(scanner_of "$k")
      card=${pid:+$(held_by "$pid")}
      value=$(supply_of "$k")
      [ -n "$card" ] && [ "$value" = "$card.25" ] && break
      sleep 0.1
    done
    [ -n "$card" ] || { "$kspctl" devices; cat /proc/locks; fail "the scanner of IMP_$k (pid $pid) holds no card"; }
    [ "$value" = "$card.25" ] || fail "IMP_$k holds card $card but reads $value, not $card.25"
    case " $seen " in *" $card "*) fail "card $card held twice";; esac
    seen+=" $card"
    echo "IMP_$k: scanner $pid, card 0x$(address_of "$card"), supply $value"
  done
}
check_devices

# A scanner killed outright: the kernel drops its flock and the scanner
# that kspd starts again finds the card free.
old=$(scanner_of 2)
kill -KILL "$old"
for _ in $(seq 300); do
  new=$(scanner_of 2)
  [ -n "$new" ] && [ "$new" != "$old" ] && break
  sleep 0.1
done
[ -n "$new" ] && [ "$new" != "$old" ] || { "$kspctl" devices; fail "IMP_2 did not come back after its scanner was killed"; }
check_devices

"$script" stop
for f in "$PLANT_ROOT"/impsim*.pid; do [ -e "$f" ] && fail "$(basename "$f") left after stop"; done
for k in 1 2 3; do [ -S "$PLANT_ROOT/cards/card_$(address_of "$k" | tr 'A-F' 'a-f').sock" ] && fail "impsim $k still serves its card"; done
echo "plant cards test passed"

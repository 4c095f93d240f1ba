#!/usr/bin/env bash
# plant_devices_test.sh <source> <build>
# examples/plant.sh with the most devices it takes, over Ethernet: every
# device gets channel prefixes of its own that the server accepts (none of
# them the server's own SY), and every device comes up and scans.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksp-plant-devices.XXXXXX)
export PLANT_ROOT=$work/plant KSP_INSTANCE=devices$$ PLANT_BIN=$build/bin
script=$src/examples/plant.sh
cleanup() {
  "$script" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback address of this test's own, short enough that "address:port"
# fits the device's 15-character host name.
address=127.$((10 + $$ % 90)).$(($$ / 90 % 10)).2
if ! "$script" start --interface "$address" --devices 32 --imps 1 > "$work/start.txt" 2>&1; then
  cat "$work/start.txt"
  tail -n 5 "$PLANT_ROOT/kspd.log" 2>/dev/null || true
  exit 1
fi
prefixes=$(grep '^IMP,' "$PLANT_ROOT/CURRENT_CONFIG/DEVCAP.TXT" | cut -d, -f4-9 | tr ',' '\n' | cut -d: -f1)
[ "$(echo "$prefixes" | wc -l)" -eq $((32 * 6)) ] || { echo "not six prefixes for each of 32 devices"; exit 1; }
repeated=$(echo "$prefixes" | sort | uniq -d)
[ -z "$repeated" ] || { echo "prefixes used twice: $repeated"; exit 1; }
eval "$("$script" env)"
scanning=$("$build/bin/kspctl" devices | grep -c ' yes  yes  yes ' || true)
[ "$scanning" -eq 32 ] || { "$build/bin/kspctl" devices; exit 1; }
"$script" stop
echo "plant devices test passed"

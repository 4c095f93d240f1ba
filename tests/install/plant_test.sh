#!/usr/bin/env bash
# plant_test.sh build|installed <source> <build>
# Starts the example plant with examples/plant.sh (from the source tree on
# the build's programs, or from an installation into a private prefix),
# checks that live values reach the tables, and stops it in order.
set -euo pipefail
mode=$1 src=$2 build=$3
work=$(mktemp -d /tmp/ksp-plant-test.XXXXXX)
export PLANT_ROOT=$work/plant KSP_INSTANCE=plant$$
script=$src/examples/plant.sh
cleanup() {
  "$script" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$mode" = installed ]; then
  cmake --install "$build" --prefix "$work/usr" > "$work/install.log"
  script=$work/usr/share/kestrelpoint/examples/plant.sh
  export PATH=$work/usr/bin:$PATH KSP_BIN=$work/usr/libexec/kestrelpoint
  unset PLANT_BIN
  test -x "$KSP_BIN/imp_scan" || { echo "no scanner in $KSP_BIN"; exit 1; }
  test -x "$work/usr/sbin/kspd" || { echo "no server in sbin"; exit 1; }
  # The simulated card library is outside the scanner's folder and the
  # library search: only plant.sh's explicit setting finds it.
  test -f "$work/usr/lib/kestrelpoint-sim/libimpdrvr.so" || { echo "no simulated card library"; exit 1; }
  if [ -e "$KSP_BIN/libimpdrvr.so" ]; then echo "the simulated card library is in the scanner's folder"; exit 1; fi
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify --man=no "$work/usr/lib/systemd/system/kspd.service" \
      "$work/usr/lib/systemd/system/ksp_bridge.service" "$work/usr/lib/systemd/system/ksp_web.service"
    grep -q "^ExecStart=$work/usr/sbin/kspd\$" "$work/usr/lib/systemd/system/kspd.service"
  fi
  # The registry is a template for the package's postinst; an installation
  # writes nothing under /etc or <prefix>/etc.
  grep -q '"Root:"' "$work/usr/share/kestrelpoint/registry.reg"
  if [ -e "$work/usr/etc" ]; then echo "installed into <prefix>/etc"; exit 1; fi
else
  export PLANT_BIN=$build/bin
fi

# Through a pipe, as an operator keeps a log of it: the pipe ends when the
# script does, so no daemon it starts may hold the script's output open.
"$script" start | tee "$work/start.txt"
grep -q '^plant running under' "$work/start.txt"
eval "$("$script" env)"
kspctl=$build/bin/kspctl
[ "$mode" = installed ] && kspctl=$work/usr/bin/kspctl
"$script" status > "$work/status.txt"
grep -q 'IMP_1' "$work/status.txt" || { cat "$work/status.txt"; exit 1; }
# SUPPLY (AI1) is a live sine from the simulator: it turns valid (no INV
# flag) once the first passes have published it, and then moves.
valid() {
  line=$("$kspctl" table AI --first 1 --last 1 | tail -n 1)
  echo "$line" | grep -q 'SUPPLY' && ! echo "$line" | grep -q 'INV'
}
for _ in $(seq 150); do valid && break; sleep 0.1; done
valid || { echo "AI1 never carried a valid value: $line"; exit 1; }
first=$line
for _ in $(seq 150); do valid && [ "$line" != "$first" ] && break; sleep 0.1; done
echo "$first"
echo "$line"
[ "$line" != "$first" ] || { echo "AI1 does not move"; exit 1; }
"$script" stop
if "$script" status >/dev/null 2>&1; then echo "still running after stop"; exit 1; fi
echo "plant test ($mode) passed"

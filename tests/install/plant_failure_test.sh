#!/usr/bin/env bash
# plant_failure_test.sh <source> <build>
# examples/plant.sh keeps the framework's rule for what it makes (files
# 0660, folders 0770: nothing for other accounts), and a start whose server
# fails leaves nothing of it running: its simulator is stopped with it.
set -uo pipefail
# What this test makes for the plant is as closed as what plant.sh makes.
umask 007
src=$1 build=$2
work=$(mktemp -d /tmp/ksp-plant-failure.XXXXXX)
export PLANT_ROOT=$work/plant KSP_INSTANCE=plantfail$$ PLANT_BIN=$build/bin
script=$src/examples/plant.sh
cleanup() {
  "$script" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "plant failure test: $*"; failed=1; }

# A device list the server refuses: kspd ends at its start, after the
# simulator runs.
mkdir -p "$PLANT_ROOT/CURRENT_CONFIG"
echo "IMP,1,Boiler,AI:16,AI:16" > "$PLANT_ROOT/CURRENT_CONFIG/DEVCAP.TXT"
# A user's usual umask: the script closes what it makes itself.
if (umask 022 && "$script" start > "$work/start.out" 2>&1); then
  fail "the start succeeded although kspd refused its device list"
fi
grep -q "kspd ended" "$work/start.out" || { cat "$work/start.out"; fail "no word that kspd ended"; }
sim_pid=$(cat "$PLANT_ROOT/impsim.pid" 2>/dev/null || true)
if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
  fail "impsim (pid $sim_pid) still runs after the failed start"
  kill "$sim_pid"
fi

# Nothing the plant made is open to other accounts, the root folder first.
open=$(find "$PLANT_ROOT" ! -type l ! -type s -perm /0007 -printf '%m %p\n')
[ -z "$open" ] || fail "open to other accounts: $open"
for made in "$PLANT_ROOT" "$PLANT_ROOT/registry.reg" "$PLANT_ROOT/kspd.log" "$PLANT_ROOT/plant.json"; do
  [ -e "$made" ] || fail "$made was not made"
done

# A good device list: the next start runs, its files as closed.
cp "$src/examples/config/DEVCAP.TXT" "$PLANT_ROOT/CURRENT_CONFIG/DEVCAP.TXT"
(umask 022 && "$script" start > "$work/start2.out" 2>&1) || { cat "$work/start2.out"; fail "the next start failed"; }
open=$(find "$PLANT_ROOT" ! -type l ! -type s -perm /0007 -printf '%m %p\n')
[ -z "$open" ] || fail "open to other accounts after a good start: $open"
"$script" stop > /dev/null || fail "stop failed"
[ "$failed" = 0 ] && echo "plant failure test passed"
exit "$failed"

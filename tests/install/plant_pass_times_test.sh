#!/usr/bin/env bash
# plant_pass_times_test.sh <source> <build>
# The pass times of a running plant as an operator reads them: the example
# plant of three devices started with KSP_PASS_TIMES at a 100 ms scan,
# stopped, and the files read with examples/pass_times.py. Each device gets
# its passes (kspd signals them together, each at its phase within the
# period), and each pass is counted at the grid point it served: passes in
# a row are successive points, not one point doubled again and again.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksp-pass-times-test.XXXXXX)
export PLANT_ROOT=$work/plant KSP_INSTANCE=passes$$ PLANT_BIN=$build/bin KSP_PASS_TIMES=$work/passes
script=$src/examples/plant.sh
cleanup() {
  "$script" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/passes"
"$script" start --scan-ms 100 --devices 3 > "$work/start.txt"
# The recorder writes its batch once a second: wait for 40 passes' worth.
for _ in $(seq 600); do
  size=$(cat "$work"/passes/*.passes 2>/dev/null | wc -c)
  [ "$size" -ge $((3 * 40 * 24)) ] && break
  sleep 0.1
done
"$script" stop > /dev/null
python3 "$src/examples/pass_times.py" --json "$work/passes" > "$work/rows.json"
python3 - "$work/rows.json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))
assert len(rows) == 3, rows
for r in rows:
    print(f"{r['device']}: {r['passes']} passes over {r['points']} points, {r['skipped']} skipped, {r['doubled']} doubled")
    assert r["passes"] >= 20, r
    # A loaded test machine may double or skip a few points; a recorder that
    # counts every pass at one point doubles nearly all of them.
    assert r["doubled"] * 4 <= r["passes"], f"most passes counted at a point already served: {r}"
    assert r["points"] * 2 >= r["passes"], r
PY

#!/usr/bin/env python3
"""Reads the pass records that scanners write when KSP_PASS_TIMES names a
folder at their start (<device>.<pid>.passes, one 24-byte record a pass:
start ns, due ns (the grid point), lateness us (from the device's phase
after that point), period ms; CLOCK_REALTIME, this machine's
byte order) and prints, per scanner, the passes made, the grid points from
the first to the last due point, the points that got no pass (skipped) or
more than one (doubled), and the lateness of the passes.

    examples/pass_times.py FOLDER [--json]

Exits 1 when the folder holds no record file or a file is not whole
records, 2 on a usage error.
"""
import json
import math
import os
import struct
import sys

RECORD = struct.Struct("=qqii")


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    i = max(0, min(len(sorted_values) - 1, math.ceil(q * len(sorted_values)) - 1))
    return sorted_values[i]


def summarise(path):
    data = open(path, "rb").read()
    if len(data) % RECORD.size:
        raise ValueError(f"{path}: {len(data)} bytes is not whole {RECORD.size}-byte records")
    records = [RECORD.unpack_from(data, o) for o in range(0, len(data), RECORD.size)]
    name = os.path.basename(path)[: -len(".passes")]
    device, _, pid = name.rpartition(".")
    out = {"device": device, "pid": int(pid) if pid.isdigit() else None, "passes": len(records),
           "points": 0, "skipped": 0, "doubled": 0}
    if not records:
        return out
    late = sorted(r[2] / 1000.0 for r in records)
    out.update(late_p50_ms=percentile(late, 0.5), late_p99_ms=percentile(late, 0.99), late_max_ms=late[-1])
    # The points between two due times of the same period that got no pass,
    # and passes due at a point that already had one.
    points = 1
    for prev, cur in zip(records, records[1:]):
        period_ns = cur[3] * 1_000_000
        gap = cur[1] - prev[1]
        if gap == 0:
            out["doubled"] += 1
        elif period_ns > 0 and gap > period_ns and prev[3] == cur[3]:
            missed = round(gap / period_ns) - 1
            out["skipped"] += missed
            points += missed + 1
        else:
            points += 1
    out["points"] = points
    return out


def main(argv):
    args = [a for a in argv[1:] if a != "--json"]
    if len(args) != 1 or args[0] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(args) != 1 else sys.stdout)
        return 2 if len(args) != 1 else 0
    folder = args[0]
    try:
        files = sorted(f for f in os.listdir(folder) if f.endswith(".passes"))
    except OSError as e:
        print(f"pass_times: {folder}: {e.strerror}", file=sys.stderr)
        return 1
    if not files:
        print(f"pass_times: no .passes files in {folder} (was KSP_PASS_TIMES set when the scanners started?)",
              file=sys.stderr)
        return 1
    try:
        rows = [summarise(os.path.join(folder, f)) for f in files]
    except ValueError as e:
        print(f"pass_times: {e}", file=sys.stderr)
        return 1
    if "--json" in argv:
        print(json.dumps(rows, indent=1))
        return 0
    print(f"{'DEVICE':<12} {'PID':>7} {'PASSES':>7} {'POINTS':>7} {'SKIPPED':>7} {'DOUBLED':>7}"
          f" {'LATE p50':>9} {'p99':>7} {'max ms':>7}")
    for r in rows:
        lat = [r.get(k) for k in ("late_p50_ms", "late_p99_ms", "late_max_ms")]
        lat_text = " ".join(f"{v:>7.2f}" if v is not None else f"{'-':>7}" for v in lat)
        print(f"{r['device']:<12} {r['pid'] or '-':>7} {r['passes']:>7} {r['points']:>7} {r['skipped']:>7}"
              f" {r['doubled']:>7}   {lat_text}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

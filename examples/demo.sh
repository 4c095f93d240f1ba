#!/usr/bin/env bash
# The main job on the embedded default. Grows with the system: for now the
# framework's shared tables and signals, measured by their benchmark.
set -euo pipefail
bin=$1; shift
echo "demo: the scanner and server host are not built yet; showing the framework's tables at work."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KSP_REGISTRY=$work/registry.reg KSP_INSTANCE=demo$$
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"Root:"="%s"\n' "$work" > "$KSP_REGISTRY"
ctest --test-dir "$bin/.." -R 'Tables|Signals' --output-on-failure

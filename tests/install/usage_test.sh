#!/usr/bin/env bash
# usage_test.sh <bin>
# Every program names itself in its messages; a usage error exits 2, a
# failure to run (ksp_bridge or ksp_web without the server's tables) exits 1.
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/ksp-usage-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"Root:"="%s"\n' "$work" > "$work/registry.reg"
export KSP_REGISTRY=$work/registry.reg KSP_USER_REGISTRY=$work/user.reg KSP_INSTANCE=usage$$ KSP_RUN=$work/run
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
# A window program that opened a window instead of answering --help would
# run until the time-out here.
export QT_QPA_PLATFORM=offscreen
failed=0
# status|program|arguments|pattern standard error matches|text it must not hold
while IFS='|' read -r status program args pattern forbidden; do
  # The Qt programs are built only where Qt is.
  case $program in vq_*) [ -x "$bin/$program" ] || continue ;; esac
  # shellcheck disable=SC2086
  (cd "$work" && timeout 20 "$bin/$program" $args > "$work/out" 2> "$work/err")
  got=$?
  err=$(cat "$work/err")
  if [ "$got" != "$status" ] || [[ $err != $pattern ]] || { [ -n "$forbidden" ] && [[ $err == *"$forbidden"* ]]; }; then
    echo "$program $args: status $got (expected $status), standard error:"
    echo "$err"
    failed=1
  fi
done <<CASES
2|kspd|--loggers 100|kspd: --loggers*|
2|kspd|--bogus|kspd: *--bogus*|
2|impsim|--plant $work/missing.json|impsim: --plant*|
2|impsim||impsim: *|
2|make_example_config|$work/IMP_1 COM999|make_example_config: *COM999*|
2|kspctl|table|kspctl: *|
2|ksp_bridge|--qos 7|ksp_bridge: *|
2|ksp_bridge|--bogus|ksp_bridge: *--bogus*|
1|ksp_bridge|--metrics-port -1 --host 127.0.0.1 --port 1|* ksp_bridge ERROR *|Run with --help
2|ksp_web|--bogus|ksp_web: *--bogus*|
2|ksp_web|--address 0.0.0.0|ksp_web: address 0.0.0.0 is not loopback*|
2|ksp_web|--password-file $work/passwords|ksp_web: --password-file needs --tls-cert*|
1|ksp_web|--port 0|* ksp_web ERROR *no device table*|Run with --help
0|vq_chanview|--help||
0|vq_dbgview|--help||
0|vq_chanview|--version||
CASES
[ "$failed" = 0 ] && echo "usage test passed"
exit "$failed"

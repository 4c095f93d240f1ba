#!/usr/bin/env bash
# help_creates_nothing_test.sh <bin>
# --help and --version of every program make nothing anywhere: no
# registry, lock file or folder, no table, socket or log, whether the
# registry is missing (its folder too) or there without its lock file. Run
# as root, as the package build runs kspd --help for the manual page.
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/ksp-help-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
instance=help$$
export KSP_REGISTRY=$work/etc/velmarquist/registry.reg KSP_USER_REGISTRY=$work/home/.velmarquist/user.reg
export KSP_INSTANCE=$instance KSP_RUN=$work/run KSP_VOLATILE=$work/volatile HOME=$work/home
export XDG_RUNTIME_DIR=$work/xdg KSP_CURRENT_CONFIG=$work/root/CURRENT_CONFIG
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export QT_QPA_PLATFORM=offscreen
failed=0
snapshot() {
  (cd "$work" && find . -path ./out -prune -o -path ./err -prune -o -print | sort)
  find /dev/shm -maxdepth 1 -name "ksp.$instance.*"
}
for registry in missing present; do
  if [ "$registry" = present ]; then
    mkdir -p "$work/etc/velmarquist"
    printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"Root:"="%s"\n' "$work/root" > "$KSP_REGISTRY"
  fi
  for program in kspd kspctl impsim ksp_bridge imp_scan make_example_config vq_chanview vq_dbgview; do
    # The Qt programs are built only where Qt is.
    [ -x "$bin/$program" ] || { case $program in vq_*) continue ;; esac; }
    for option in --help --version; do
      before=$(snapshot)
      (cd "$work" && timeout 20 "$bin/$program" "$option" > "$work/out" 2> "$work/err")
      got=$?
      after=$(snapshot)
      if [ "$got" != 0 ] || [ "$before" != "$after" ]; then
        echo "$program $option (registry $registry): status $got, made:"
        diff <(echo "$before") <(echo "$after") | sed -n 's/^> /  /p'
        cat "$work/err"
        failed=1
      fi
    done
  done
done
[ "$failed" = 0 ] && echo "help test passed"
exit "$failed"

#!/usr/bin/env bash
# debian_install_check.sh <folder of the .deb files>
# What an integrator does with the packages, on this machine, as root:
# install them with apt, run the installed programs the way their units do
# (as the service account, with the units' environment and capabilities;
# CI machines have no systemd as init) under strace and check the system
# calls, address families, memory protections and written paths against
# each unit's sandbox; the example plant scans, kspctl answers, a request is
# answered, the bridge publishes to a broker. Then a reinstall over the same
# version with no prompt, a purge that leaves only what the description
# says it keeps, and the same cycle with a registry that was there before.
# Changes the machine: only for CI (KSP_INSTALL_CHECK=1).
set -euo pipefail
debs=$(cd "$1" && pwd)
[ "${KSP_INSTALL_CHECK:-}" = 1 ] || { echo "debian_install_check.sh changes this machine; set KSP_INSTALL_CHECK=1" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "debian_install_check.sh: run as root" >&2; exit 2; }
packages=(kestrelpoint-imp-server kestrelpoint-imp-tools kestrelpoint-imp-config kestrelpoint-imp-sim kestrelpoint-imp-bridge)
work=$(mktemp -d /tmp/ksp-install-check.XXXXXX)
chmod 0755 "$work"
export DEBIAN_FRONTEND=noninteractive
state=/var/lib/kestrelpoint registry=/etc/velmarquist/registry.reg run=/run/kestrelpoint
units=/lib/systemd/system
pids=()   # the programs this check started, stopped on the way out
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install check: $*" >&2; exit 1; }
step() { echo "== $*"; }
waitfor() {  # waitfor <tenths of a second> <command...>
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

install_all() {
  apt-get install -y -q -o DPkg::Lock::Timeout=300 "$@" \
    $(for p in "${packages[@]}"; do ls "$debs/${p}_"*.deb; done) < /dev/null > "$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install $* failed"; }
}
purge_all() {
  apt-get purge -y -q -o DPkg::Lock::Timeout=300 "${packages[@]}" < /dev/null > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "purge failed"; }
}

# The unit's setting <name> (all its lines, space separated).
unit_value() { sed -n "s/^$2=//p" "$units/$1" | tr '\n' ' ' | sed 's/ $//'; }

# Runs the unit's ExecStart (plus extra arguments) the way systemd would:
# its user, groups, ambient capabilities, environment and umask; under
# strace -f into <trace>. Sets traced (strace's pid, a child of this shell)
# and program (the program's own pid, for the signals).
start_as_unit() {  # start_as_unit <unit> <trace> <log> [environment...] -- [arguments...]
  local unit=$1 trace=$2 log=$3; shift 3
  local extra_env=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do extra_env+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  local user caps exec env=()
  user=$(unit_value "$unit" User)
  caps=$(unit_value "$unit" AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_//g')
  exec=$(unit_value "$unit" ExecStart)
  for e in $(unit_value "$unit" Environment); do env+=("$e"); done
  local priv=(setpriv --reuid="$user" --regid="$user" --init-groups)
  [ -n "$caps" ] && priv+=(--inh-caps=+"$caps" --ambient-caps=+"$caps")
  # shellcheck disable=SC2086
  (umask "$(unit_value "$unit" UMask || true)" 2>/dev/null || umask 0007
   cd / && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${env[@]}" "${extra_env[@]}" \
     strace -f -qq -o "$trace" "${priv[@]}" $exec "${args[@]}") > "$log" 2>&1 &
  traced=$!
  program=""
  local name
  name=$(basename "${exec%% *}")
  waitfor 50 eval 'program=$(pgrep -P "$traced" -x "${name:0:15}"); [ -n "$program" ]' ||
    fail "$unit did not start"
  pids+=("$program")
}

# System calls of a syscall-filter group with its nested groups expanded.
filter_group() {
  systemd-analyze syscall-filter 2>/dev/null | awk -v want="$1" '
    function expand(g,    n, a, i) {
      n = split(members[g], a, " ")
      for (i = 1; i <= n; i++)
        if (a[i] ~ /^@/) { if (!(a[i] in seen)) { seen[a[i]] = 1; expand(a[i]) } }
        else out[a[i]] = 1
    }
    /^@/ { group = $1; next }
    /^[ \t]+#/ { next }
    /^[ \t]+[^ \t]/ { members[group] = members[group] " " $1 }
    END { expand(want); for (s in out) print s }' | sort -u
}

# Checks one traced program against its unit's sandbox. Only what the
# program did after systemd would have handed over (the exec of ExecStart)
# counts.
check_trace() {  # check_trace <unit> <trace> <program path>
  local unit=$1 trace=$2 program=$3 t=$work/$1.after
  awk -v p="execve(\"$program\"" 'seen; index($0, p) { seen = 1 }' "$trace" > "$t"
  [ -s "$t" ] || fail "$unit: nothing traced after the exec of $program"
  # System calls: the groups of the unit's allow lines less those of its
  # deny lines ("~...").
  : > "$work/allowed"; : > "$work/denied"
  while read -r line; do
    local list=allowed
    [[ $line == "~"* ]] && list=denied
    for group in ${line#\~}; do filter_group "$group" >> "$work/$list"; done
  done < <(sed -n 's/^SystemCallFilter=//p' "$units/$unit")
  sort -u "$work/denied" -o "$work/denied"
  sort -u "$work/allowed" | comm -23 - "$work/denied" > "$work/allowed.net"
  mv "$work/allowed.net" "$work/allowed"
  sed -nE 's/^[0-9]+ +(<\.\.\. )?([a-z0-9_]+)[( ].*/\2/p' "$t" | grep -v '^exited$\|^killed$\|^resumed$' | sort -u > "$work/used"
  local outside
  outside=$(comm -23 "$work/used" "$work/allowed")
  [ -z "$outside" ] || fail "$unit: system calls outside its filter: $(echo $outside)"
  # Address families.
  local families
  families=$(unit_value "$unit" RestrictAddressFamilies)
  for f in $(grep -oE 'socket\(AF_[A-Z0-9]+' "$t" | sed 's/socket(//' | sort -u); do
    [[ " $families " == *" $f "* ]] || fail "$unit: opens an $f socket; the unit allows $families"
  done
  # Memory that is writable and executable, new namespaces.
  if grep -E 'PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE' "$t" | grep -E 'mmap|mprotect'; then
    fail "$unit: maps memory writable and executable (MemoryDenyWriteExecute)"
  fi
  if grep -E 'CLONE_NEW|unshare\(|setns\(' "$t"; then fail "$unit: makes namespaces (RestrictNamespaces)"; fi
  # Absolute paths it writes (calls that did not fail: a mkdir of an
  # existing parent changes nothing): under ReadWritePaths, its state and
  # runtime folders, private /tmp, /dev (shared memory, terminals) or
  # /proc/self.
  local writable
  writable="$(unit_value "$unit" ReadWritePaths | tr -d '-') $state $run /tmp /var/tmp /dev/shm /dev/null /dev/pts /dev/ptmx /proc/self /proc/thread-self"
  grep -E '^[0-9]+ +(openat\(.*(O_WRONLY|O_RDWR|O_CREAT)|mkdir|mkdirat|rename|renameat2?|unlink|unlinkat|symlink|link|linkat|bind)\(' "$t" |
    grep -v '= -1 E' | grep -oE '"/[^"]*"' | tr -d '"' | sort -u > "$work/written"
  while read -r path; do
    local ok=0
    # (A parent of a writable folder: only mkdir -p's EEXIST, which a call
    # that strace split across threads shows without its result.)
    for w in $writable; do [[ $path == "$w" || $path == "$w"/* || $w == "$path"/* ]] && ok=1; done
    [ "$ok" = 1 ] || fail "$unit: writes $path, outside what ProtectSystem=strict leaves writable"
  done < "$work/written"
  echo "$unit: $(wc -l < "$work/used") system calls, families $(grep -oE 'socket\(AF_[A-Z0-9]+' "$t" | sed 's/socket(//' | sort -u | tr '\n' ' ')and $(wc -l < "$work/written") written paths, all inside its sandbox"
}

as_account() {
  setpriv --reuid=kestrelpoint --regid=kestrelpoint --init-groups env HOME=$state KSP_INSTANCE=0 KSP_RUN=$run "$@"
}

# ---------------------------------------------------------------------------
step "install (no registry before)"
# The machine as the package build and the test suite leave it: neither
# makes a machine registry (the build runs kspd --help as root for the
# manual page), and nothing is set aside for the check.
if [ -e /etc/velmarquist ]; then
  fail "/etc/velmarquist is there before the install (what made it as root?): $(ls -la /etc/velmarquist | tr '\n' ' ')"
fi
install_all
for p in "${packages[@]}"; do dpkg-query -W -f='${Status}\n' "$p" | grep -q 'install ok installed' || fail "$p not installed"; done
getent passwd kestrelpoint > /dev/null || fail "no kestrelpoint account"
grep -q '"Root:"' "$registry" || fail "no registry made"
[ "$(stat -c %U:%G "$registry")" = kestrelpoint:kestrelpoint ] || fail "the registry is not the service account's"
[ -f /var/lib/kestrelpoint-imp-server/registry-made-by-package ] || fail "no marker of the registry the package made"
[ -z "$(dpkg-query -W -f='${Conffiles}' kestrelpoint-imp-server | grep registry)" ] || fail "the registry is a conffile"
[ -L /etc/systemd/system/multi-user.target.wants/kspd.service ] || fail "kspd.service not enabled"
[ -L /etc/systemd/system/multi-user.target.wants/ksp_bridge.service ] || fail "ksp_bridge.service not enabled"
[ -L /etc/systemd/system/multi-user.target.wants/ksp_web.service ] || fail "ksp_web.service not enabled"
[ -x /usr/sbin/kspd ] && [ -x /usr/libexec/kestrelpoint/imp_scan ] || fail "server programs missing"
[ ! -e /usr/libexec/kestrelpoint/libimpdrvr.so ] || fail "the simulated card library is in KSP_BIN"
logrotate --debug /etc/logrotate.d/kestrelpoint-imp-server > "$work/logrotate.log" 2>&1 ||
  { cat "$work/logrotate.log"; fail "logrotate refuses its file"; }
if grep -i 'error' "$work/logrotate.log"; then fail "logrotate reports errors"; fi
for page in kspd.8 imp_scan.8 kspctl.1 impsim.1 make_example_config.1 ksp_bridge.1 ksp_web.1 imp_cf.1 vq_dbgview.1 vq_chanview.1; do
  [ -f /usr/share/man/man${page##*.}/$page.gz ] || fail "no manual page $page"
done

step "units: systemd-analyze security at or below 4 (OK)"
for unit in kspd.service ksp_bridge.service ksp_web.service; do
  systemd-analyze security --offline=true --threshold=40 "$units/$unit" > "$work/security.log" 2>&1 ||
    { cat "$work/security.log"; fail "$unit exposure above 4"; }   # (--threshold counts tenths)
  grep 'Overall exposure' "$work/security.log"
done

step "the example plant as the service runs it"
examples=/usr/share/kestrelpoint/examples
# RuntimeDirectory= on a machine just booted: /run is a fresh tmpfs, so
# nothing an earlier run on this machine left there (another account's
# mailslot/, which kspd refuses) stands in for what the service makes.
rm -rf "$run"
install -d -o kestrelpoint -g kestrelpoint -m 0770 "$run"   # RuntimeDirectory=
cp "$examples/config/DEVCAP.TXT" "$state/CURRENT_CONFIG/DEVCAP.TXT"
as_account make_example_config "$state/CURRENT_CONFIG/IMP_1" card
setpriv --reuid=kestrelpoint --regid=kestrelpoint --init-groups env HOME=$state KSP_INSTANCE=0 KSP_RUN=$run \
  impsim --plant "$examples/plant.json" --control "$run/impsim.ctl" --card-socket "$state/impsim.card" \
  > "$work/impsim.log" 2>&1 &
impsim_pid=$!
pids+=("$impsim_pid")
waitfor 100 grep -q 'impsim ready' "$work/impsim.log" || { cat "$work/impsim.log"; fail "impsim did not start"; }
# The simulated card library only through the explicit setting. The card's
# socket is in the state folder: systemd removes the run folder
# (RuntimeDirectory=) at every stop of kspd, a socket in it with it.
start_as_unit kspd.service "$work/kspd.trace" "$work/kspd.log" \
  LD_LIBRARY_PATH=/usr/lib/kestrelpoint-sim KSP_IMPSIM_CARD=$state/impsim.card --
kspd_strace=$traced kspd_pid=$program
up() { as_account kspctl devices 2>/dev/null | grep -q ' yes  yes  yes '; }
waitfor 300 up || { cat "$work/kspd.log"; as_account kspctl devices || true; fail "IMP_1 did not come up"; }
as_account kspctl devices
ai() { as_account kspctl table AI --first 1 --last 1 | tail -n 1; }
first=$(ai)
moved() { [ "$(ai)" != "$first" ]; }
waitfor 150 moved || fail "AI1 does not move: $first"
echo "$first"; ai
as_account kspctl request TE,imp,1 > "$work/request.log" 2>&1 || { cat "$work/request.log"; fail "request not answered"; }
cat "$work/request.log"
# The programs rewrite the registry: no conffile question on upgrade.
as_account kspctl trace IMP_1 on "$state/imp1-debug.log"
as_account kspctl trace IMP_1 off
grep -q 'IMP_1_Debug' "$registry" || fail "kspctl trace did not write the registry"

step "the bridge to a broker"
port=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 20000) }')
mosquitto -p "$port" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
waitfor 50 bash -c "echo > /dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "mosquitto did not start"
mosquitto_sub -p "$port" -t 'kestrelpoint/#' -C 3 -W 20 > "$work/mqtt.log" 2>&1 &
sub=$!
# The integrator's settings file, which the unit's ExecStart names.
printf 'host = "127.0.0.1"\nport = %s\nmetrics-port = 0\n' "$port" > /etc/velmarquist/ksp_bridge.conf
start_as_unit ksp_bridge.service "$work/bridge.trace" "$work/bridge.log" --
wait "$sub" || { cat "$work/bridge.log"; fail "nothing published to the broker"; }
head -3 "$work/mqtt.log"
kill "$program"; wait "$traced" || true
rm /etc/velmarquist/ksp_bridge.conf

step "stop as systemd would (SIGTERM to kspd alone)"
kill "$kspd_pid"
wait "$kspd_strace" || true
grep -q 'stopped:' "$work/kspd.log" || { cat "$work/kspd.log"; fail "kspd did not stop in order"; }
kill "$impsim_pid"; wait "$impsim_pid" || true
rm -rf "$run"   # as a reboot empties /run
check_trace kspd.service "$work/kspd.trace" /usr/sbin/kspd
check_trace ksp_bridge.service "$work/bridge.trace" /usr/bin/ksp_bridge

step "reinstall over the same version: no prompt"
before=$(cat "$registry")
install_all --reinstall
[ "$(cat "$registry")" = "$before" ] || fail "the upgrade changed the registry"

step "purge"
purge_all
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv 'not-installed\|^$'; then fail "$p still known to dpkg"; fi
done
for gone in /usr/sbin/kspd /usr/libexec/kestrelpoint /usr/lib/kestrelpoint-sim /usr/share/kestrelpoint \
            "$units/kspd.service" "$units/ksp_bridge.service" "$units/ksp_web.service" \
            /etc/logrotate.d/kestrelpoint-imp-server /etc/systemd/system/multi-user.target.wants/ksp_web.service \
            /etc/systemd/system/multi-user.target.wants/kspd.service \
            /etc/systemd/system/multi-user.target.wants/ksp_bridge.service /etc/velmarquist \
            /var/lib/kestrelpoint-imp-server "$state/kspd.lock"; do
  [ ! -e "$gone" ] || fail "$gone is left after purge"
done
# What the description says is kept: the plant's data and its account.
[ -d "$state/CURRENT_CONFIG/IMP_1" ] || fail "purge removed the plant's data"
getent passwd kestrelpoint > /dev/null || fail "purge removed the account"

step "a registry that was there before the install survives install, upgrade and purge"
mkdir -p -m 0700 /etc/velmarquist
folder_before=$(stat -c %a:%U:%G /etc/velmarquist)
printf 'REGEDIT4\n; made by the integrator\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"Root:"="%s"\n' "$state" > "$registry"
chmod 0640 "$registry"
before=$(cat "$registry"; stat -c %a:%U "$registry")
install_all
grep -q "cannot read $registry" "$work/apt.log" || fail "no word that the service cannot read the registry"
# The folder the integrator made is one the service can write in now.
setpriv --reuid=kestrelpoint --regid=kestrelpoint --init-groups test -w /etc/velmarquist ||
  fail "the service cannot write in /etc/velmarquist"
install_all --reinstall
[ "$(cat "$registry"; stat -c %a:%U "$registry")" = "$before" ] || fail "the install changed an existing registry"
purge_all
[ "$(cat "$registry"; stat -c %a:%U "$registry")" = "$before" ] || fail "purge removed or changed an existing registry"
[ "$(stat -c %a:%U:%G /etc/velmarquist)" = "$folder_before" ] ||
  fail "purge left /etc/velmarquist $(stat -c %a:%U:%G /etc/velmarquist), not $folder_before as it was before the install"
rm -rf /etc/velmarquist
echo "install check passed"

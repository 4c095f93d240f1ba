#!/usr/bin/env bash
# systemd_container_check.sh <folder of the .deb files>
# The packages under a real systemd: a minimal Debian of this machine's
# release, bootstrapped from this machine's package sources into a
# temporary folder, booted with systemd-nspawn (systemd as its init, a
# private network so that the services' ports meet nobody else's), and
# there, as root, what the README's install recipe says, line by line:
# the packages install, kspd.service is enabled and started by the
# package, the example plant on the simulated card scans. Then what an
# operator does to the services: the bridge to a broker in the container
# and the plant page follow `systemctl restart kspd` in their own
# processes, a scanner killed with SIGKILL is started again by kspd and
# kspd killed with SIGKILL by systemd, `systemctl stop` ends kspd, the
# bridge and the page in order well inside their units' TimeoutStopSec, a
# reinstall asks nothing and a purge leaves nothing of the packages. The
# units' journal is printed on a failure.
# Installs systemd-container and mmdebstrap on this machine when missing;
# everything else stays in the container, which is removed at the end.
set -euo pipefail
debs=$(cd "$1" && pwd)
[ "${KSP_INSTALL_CHECK:-}" = 1 ] || { echo "systemd_container_check.sh installs packages on this machine; set KSP_INSTALL_CHECK=1" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "systemd_container_check.sh: run as root" >&2; exit 2; }
packages=(kestrelpoint-imp-server kestrelpoint-imp-tools kestrelpoint-imp-config kestrelpoint-imp-sim kestrelpoint-imp-bridge)
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d /tmp/ksp-systemd-check.XXXXXX)
root=$work/root
nspawn_pid="" init_pid=""
made_folders=""   # the folders of the mount point that this check made, innermost first
failing=0

step() { echo "== $*"; }
fail() { echo "systemd container check: $*" >&2; failing=1; exit 1; }

# Runs a command inside the booted container as its root, with a clean
# environment (nsenter keeps the caller's otherwise).
inside() {
  nsenter -t "$init_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive "$@"
}
as_account() { inside runuser -u kestrelpoint -- "$@"; }

# waitfor <seconds> <command...>: polls the command every 0.2 s.
waitfor() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Seconds since an earlier `now` as a decimal figure.
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

show() { inside systemctl show -P "$2" "$1"; }

journal_on_failure() {
  [ "$failing" = 1 ] || [ "${1:-0}" != 0 ] || return 0
  [ -n "$init_pid" ] && [ -d "/proc/$init_pid" ] || { echo "(the container is not running: no journal)"; return 0; }
  echo "---- journal of the units (container)"
  inside journalctl --no-pager -o short-monotonic -u kspd -u ksp_bridge -u ksp_web -u mosquitto \
    > "$work/journal.log" 2>&1 || true
  tail -n 300 "$work/journal.log"
  echo "---- failed units"
  inside systemctl --failed --no-pager || true
  echo "---- impsim"
  inside cat /root/impsim.log 2>/dev/null | tail -n 40 || true
  echo "---- console"
  tail -n 40 "$work/console.log" 2>/dev/null || true
}

stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  # SIGTERM to nspawn: the container's systemd halts; a second one (or the
  # kill after a minute) ends it at once.
  kill -TERM "$nspawn_pid" 2>/dev/null || true
  local deadline=$((SECONDS + 60))
  while kill -0 "$nspawn_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
  kill -KILL "$nspawn_pid" 2>/dev/null || true
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
}

cleanup() {
  local status=$?
  journal_on_failure "$status"
  stop_container
  local d
  for d in $made_folders; do rmdir "$d" 2>/dev/null || true; done
  rm -rf --one-file-system "$work"
  [ "$status" = 0 ] || echo "systemd container check FAILED" >&2
}
trap cleanup EXIT

ensure_tools() {
  local missing=()
  command -v systemd-nspawn > /dev/null || missing+=(systemd-container)
  command -v mmdebstrap > /dev/null || missing+=(mmdebstrap)
  ((${#missing[@]})) || return 0
  apt-get install -y -q -o DPkg::Lock::Timeout=300 "${missing[@]}" < /dev/null > "$work/tools.log" 2>&1 ||
    { cat "$work/tools.log"; fail "could not install ${missing[*]}"; }
}

# The packages' own dependencies (first of each alternative, no versions),
# less the packages themselves: installed at the bootstrap, so that the
# recipe's apt-get installs the .deb files inside with no network.
dependencies() {
  for p in "${packages[@]}"; do dpkg-deb -f "$(ls "$debs/${p}_"*.deb)" Depends; done |
    tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$' |
    grep -vxF -f <(printf '%s\n' "${packages[@]}") | sort -u | tr '\n' ',' | sed 's/,$//'
}

bootstrap() {
  local suite sources=()
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  [ -n "$suite" ] || fail "no VERSION_CODENAME in /etc/os-release"
  # This machine's package sources as they are (CI reaches only these).
  [ -s /etc/apt/sources.list ] && grep -q '^[[:space:]]*deb' /etc/apt/sources.list && sources+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
  ((${#sources[@]})) || fail "no package sources in /etc/apt"
  # systemd as init with its bus; ps, pgrep and kill; the broker, its
  # clients and curl for the bridge's checks.
  local include
  include="systemd,systemd-sysv,dbus,procps,mosquitto,mosquitto-clients,curl,$(dependencies)"
  echo "bootstrapping $suite from ${sources[*]} with $include"
  if ! mmdebstrap --variant=minbase --include="$include" "$suite" "$root" "${sources[@]}" \
       < /dev/null > "$work/bootstrap.log" 2>&1; then
    tail -n 40 "$work/bootstrap.log"
    if grep -qE 'Failed to fetch|Could not resolve|Temporary failure resolving|Unable to connect|Connection failed|Could not connect' "$work/bootstrap.log"; then
      fail "the bootstrap cannot reach the package registry (${sources[*]}): see above"
    fi
    fail "the bootstrap of a $suite system failed: see above"
  fi
  mkdir -p "$root/root/build-package"
  for p in "${packages[@]}"; do cp "$debs/${p}_"*.deb "$root/root/build-package/"; done
}

boot() {
  # nspawn keeps each container's mount propagation folder in
  # /run/systemd/nspawn/propagate/<machine> and, at the end, removes it
  # with systemd's guarded recursive removal, which refuses anything that
  # is not a tmpfs ("Attempted to remove disk file system under ... and we
  # can't allow that"): on a machine whose /run is on disk the folder
  # stays. A tmpfs there, in a mount namespace of the container's own,
  # leaves this machine's /run as it was (the mount point, when this check
  # makes it, is removed at the end).
  local d
  for d in /run/systemd /run/systemd/nspawn; do
    [ -d "$d" ] || { mkdir -m 0755 "$d"; made_folders="$d $made_folders"; }
  done
  unshare --mount --propagation private sh -c '
      mount -t tmpfs -o mode=0755 ksp-check /run/systemd/nspawn &&
      exec systemd-nspawn -D "$1" --machine=ksp-check --register=no --keep-unit --private-network \
        --boot --console=pipe' sh "$root" < /dev/null > "$work/console.log" 2>&1 &
  nspawn_pid=$!
  find_init() {
    kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/console.log"; fail "systemd-nspawn ended"; }
    init_pid=$(pgrep -P "$nspawn_pid" -x systemd || true)
    [ -n "$init_pid" ]
  }
  waitfor 60 find_init || { cat "$work/console.log"; fail "no systemd inside the container after 60 s"; }
  # systemctl talks to it through its private socket, made early in the boot.
  bus_up() { inside test -S /run/systemd/private; }
  waitfor 60 bus_up || { cat "$work/console.log"; fail "the container's systemd made no /run/systemd/private in 60 s"; }
  local state
  state=$(inside timeout 120 systemctl is-system-running --wait || true)
  case $state in
    running) ;;
    *) inside systemctl --failed --no-pager || true
       fail "the container's systemd is '$state', not running" ;;
  esac
  echo "systemd $(inside systemctl --version | head -1 | cut -d' ' -f2) is the container's init, state $state"
}

# The unit's TimeoutStopSec in whole seconds.
stop_timeout() {
  local t
  t=$(show "$1" TimeoutStopUSec)
  [[ $t =~ ^[0-9]+s$ ]] || fail "$1: TimeoutStopUSec '$t' is not whole seconds"
  echo "${t%s}"
}

# systemctl stop <unit>, then: it ended in order (its main process exited
# with 0 by itself, nothing was killed) within its TimeoutStopSec.
stop_in_order() {
  local unit=$1 limit took
  limit=$(stop_timeout "$unit")
  local cursor
  cursor=$(inside journalctl -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  inside systemctl stop "$unit"
  local left entered
  left=$(show "$unit" ActiveExitTimestampMonotonic)
  entered=$(show "$unit" InactiveEnterTimestampMonotonic)
  took=$(awk -v a="$left" -v b="$entered" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')
  echo "$unit: stopped in $took s (TimeoutStopSec=$limit)"
  [ "$(show "$unit" Result)" = success ] || fail "$unit: the stop ended with result $(show "$unit" Result)"
  [ "$(show "$unit" ExecMainCode)" = 1 ] && [ "$(show "$unit" ExecMainStatus)" = 0 ] ||
    fail "$unit: its main process did not exit with 0 (code $(show "$unit" ExecMainCode), status $(show "$unit" ExecMainStatus))"
  awk -v t="$took" -v l="$limit" 'BEGIN { exit !(t < l / 2) }' ||
    fail "$unit: the stop took $took s, not well within TimeoutStopSec=$limit"
  if inside journalctl --no-pager -u "$unit" --after-cursor="$cursor" | grep -E "SIGKILL|timed out|Killing process"; then
    fail "$unit: systemd had to kill something"
  fi
}

# The retained message of a topic (empty when there is none within 2 s).
retained() { inside mosquitto_sub -h 127.0.0.1 -t "$1" -C 1 -W 2 2>/dev/null || true; }
json_field() { sed -n "s/.*\"$1\": *\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p"; }

# The bridge is online (since <time>, when given: ISO times in UTC).
# shellcheck disable=SC2120  # (given through waitfor)
bridge_online() {
  local presence
  presence=$(retained "kestrelpoint/bridge/ksp-check")
  [ "$(json_field online <<< "$presence")" = true ] || return 1
  [ -z "${1:-}" ] || [[ "$(json_field time <<< "$presence")" > "$1" ]]
}
# The bridge publishes live data: it is online and AI1 of IMP_1 is valid,
# read by a scanner since <time>.
bridge_live_since() {
  local value
  bridge_online || return 1
  value=$(retained kestrelpoint/IMP_1/AI1)
  [ "$(json_field valid <<< "$value")" = true ] || return 1
  [[ "$(json_field time <<< "$value")" > "$1" ]]
}
utc_now() { date -u +%Y-%m-%dT%H:%M:%S.%3NZ; }
# What the broker holds of the bridge, for a failure's message.
bridge_picture() {
  echo "presence: $(retained kestrelpoint/bridge/ksp-check); AI1: $(retained kestrelpoint/IMP_1/AI1)"
}

scanner_pid() { inside pgrep -u kestrelpoint -x imp_scan || true; }
device_up() { as_account kspctl devices 2>/dev/null | grep -q ' yes  yes  yes '; }
ai1() { as_account kspctl table AI --first 1 --last 1 | tail -n 1; }

# ---------------------------------------------------------------------------
step "a $(. /etc/os-release && echo "$PRETTY_NAME") system with systemd as init"
ensure_tools
started=$(now)
bootstrap
echo "bootstrap: $(since "$started") s"
boot

step "the README's install recipe, as root in the container"
# ./run package: done before this check, which takes its .deb files.
# -y: nobody at a terminal here (the dependencies are there: nothing to ask).
inside bash -c 'cd /root && apt-get install -y ./build-package/kestrelpoint-imp-{server,tools,config,sim,bridge}_*.deb' \
  > "$work/apt.log" 2>&1 < /dev/null || { cat "$work/apt.log"; fail "apt-get install of the packages failed"; }
for unit in kspd ksp_bridge ksp_web; do
  [ "$(inside systemctl is-enabled "$unit" || true)" = enabled ] || fail "$unit.service is not enabled by its package"
done
# Started by the package (an empty device list: no scanner yet). The
# bridge and the page wait for their settings files (ConditionPathExists).
[ "$(inside systemctl is-active kspd || true)" = active ] ||
  { cat "$work/apt.log"; fail "kspd.service is not active after the install"; }
[ "$(show kspd NRestarts)" = 0 ] || fail "kspd.service was restarted $(show kspd NRestarts) times after the install"
[ "$(show kspd User)" = kestrelpoint ] && [ "$(inside ps -o user= -p "$(show kspd MainPID)")" = kestrelpoint ] ||
  fail "kspd does not run as kestrelpoint"
[ "$(show ksp_bridge ConditionResult)" = no ] || fail "ksp_bridge.service ran without its settings file"
echo "installed; kspd.service enabled and active (pid $(show kspd MainPID)), the bridge and the page wait for their settings"

inside systemd-analyze security --offline=true --threshold=40 /lib/systemd/system/kspd.service \
  /lib/systemd/system/ksp_bridge.service /lib/systemd/system/ksp_web.service > "$work/security.log" 2>&1 ||
  { cat "$work/security.log"; fail "a unit's exposure is above 4.0"; }
grep 'Overall exposure' "$work/security.log"

inside cp /usr/share/kestrelpoint/examples/config/DEVCAP.TXT /var/lib/kestrelpoint/CURRENT_CONFIG/
as_account make_example_config /var/lib/kestrelpoint/CURRENT_CONFIG/IMP_1 card > /dev/null
# The recipe's "impsim ... &" from a shell that ends at once: its output
# goes to a file, and the container's systemd adopts it.
inside sh -c 'runuser -u kestrelpoint -- impsim --plant /usr/share/kestrelpoint/examples/plant.json \
  --card-socket /var/lib/kestrelpoint/impsim.card < /dev/null > /root/impsim.log 2>&1 &'
impsim_ready() { inside grep -q 'impsim ready' /root/impsim.log; }
waitfor 30 impsim_ready || { inside cat /root/impsim.log; fail "impsim did not start"; }
# systemctl edit with the two lines the recipe names, written by the
# editor it starts; it edits only on a terminal: script(1) gives it one.
cat > "$root/root/editor" <<'END'
#!/bin/sh
printf '[Service]\nEnvironment=LD_LIBRARY_PATH=/usr/lib/kestrelpoint-sim\nEnvironment=KSP_IMPSIM_CARD=/var/lib/kestrelpoint/impsim.card\n' > "$1"
END
chmod 0755 "$root/root/editor"
inside script -qec 'SYSTEMD_EDITOR=/root/editor systemctl edit kspd' /dev/null < /dev/null > "$work/edit.log" 2>&1 ||
  { cat "$work/edit.log"; fail "systemctl edit kspd failed"; }
inside systemctl cat kspd | grep -q 'KSP_IMPSIM_CARD=/var/lib/kestrelpoint/impsim.card' || fail "systemctl edit kspd did not take"
inside systemctl restart kspd
waitfor 60 device_up || { as_account kspctl devices || true; fail "IMP_1 did not come up on the simulated card"; }
as_account kspctl devices
# Type=notify: kspd's status line reached systemd with READY, and its
# watchdog pings (WatchdogSec=) keep arriving.
[ "$(show kspd StatusText)" = "serving 1 device(s)" ] || fail "kspd's status in systemd: '$(show kspd StatusText)'"
ping=$(show kspd WatchdogTimestampMonotonic)
pinged() { [ "$(show kspd WatchdogTimestampMonotonic)" != "$ping" ]; }
waitfor 10 pinged || fail "no watchdog ping of kspd reached systemd in 10 s (WatchdogUSec=$(show kspd WatchdogUSec))"
first=$(ai1)
ai1_moved() { [ "$(ai1)" != "$first" ]; }
waitfor 30 ai1_moved || fail "AI1 does not move: $first"
ai1
as_account kspctl request TE,imp,1 > "$work/request.log" 2>&1 || { cat "$work/request.log"; fail "request TE,imp,1 not answered"; }
cat "$work/request.log"

step "the bridge to the container's broker"
[ "$(inside systemctl is-active mosquitto || true)" = active ] || fail "the container's mosquitto is not running"
inside sh -c 'printf "host = \"127.0.0.1\"\nport = 1883\nclient-id = \"ksp-check\"\nmetrics-address = \"127.0.0.1\"\nmetrics-port = 9641\n" \
  > /etc/velmarquist/ksp_bridge.conf'
t0=$(utc_now)
inside systemctl start ksp_bridge
waitfor 30 bridge_live_since "$t0" || fail "the bridge publishes no live AI1 30 s after its start ($(bridge_picture))"
bridge_pid=$(show ksp_bridge MainPID)
# The plant page: an empty settings file is the loopback page.
inside touch /etc/velmarquist/ksp_web.conf
inside systemctl start ksp_web
# The page shows the server running and the scanner that runs now.
page_live() {
  local snapshot pid
  snapshot=$(inside curl -sf http://127.0.0.1:8091/api/snapshot) || return 1
  pid=$(scanner_pid)
  [ -n "$pid" ] && grep -q '"server":true' <<< "$snapshot" && grep -qE "\"pid\": *${pid}[,}]" <<< "$snapshot"
}
waitfor 30 page_live || fail "the plant page does not show IMP_1's scanner 30 s after its start"
page_pid=$(show ksp_web MainPID)
inside curl -sf http://127.0.0.1:9641/metrics | grep -E '^ksp_device_running\{device="IMP_1"\} 1' ||
  fail "the bridge's metrics do not show IMP_1 running"

step "systemctl restart kspd with the bridge running"
# The bridge follows in its own process (the run folder outlives the
# restart: RuntimeDirectoryPreserve=yes): within 5 s of kspd's READY (the
# bridge looks at the run folder on every change and once a second) it is
# online again, and within 30 s the new scanner's first readings (the
# card's initialisation included) come through it.
t0=$(utc_now)
inside systemctl restart kspd
ready=$(now) t_ready=$(utc_now)
waitfor 5 bridge_online "$t0" || fail "the bridge is not online 5 s after kspd's restart ($(bridge_picture))"
echo "bridge online again $(since "$ready") s after kspd reported ready"
waitfor 30 bridge_live_since "$t_ready" || fail "no live AI1 through the bridge 30 s after kspd's restart ($(bridge_picture))"
echo "live AI1 through the bridge $(since "$ready") s after kspd reported ready"
[ "$(show ksp_bridge MainPID)" = "$bridge_pid" ] && [ "$(show ksp_bridge NRestarts)" = 0 ] ||
  fail "the bridge was started again by systemd (pid $(show ksp_bridge MainPID), restarts $(show ksp_bridge NRestarts)); it should follow in its process"
[ -d "/proc/$init_pid" ] && [ "$(inside stat -c %U /run/kestrelpoint)" = kestrelpoint ] || fail "the run folder is gone after the restart"
# The plant page the same way.
waitfor 10 page_live || fail "the plant page does not show the new scanner 10 s after kspd's restart"
echo "the plant page shows the new scanner $(since "$ready") s after kspd reported ready"
[ "$(show ksp_web MainPID)" = "$page_pid" ] && [ "$(show ksp_web NRestarts)" = 0 ] ||
  fail "the plant page was started again by systemd (pid $(show ksp_web MainPID), restarts $(show ksp_web NRestarts)); it should follow in its process"

step "SIGKILL to the scanner: kspd starts it again"
old=$(scanner_pid)
[ -n "$old" ] || fail "no scanner running"
kspd_pid=$(show kspd MainPID)
inside kill -KILL "$old"
killed=$(now) t_killed=$(utc_now)
new_scanner() { local p; p=$(scanner_pid); [ -n "$p" ] && [ "$p" != "$old" ]; }
waitfor 30 new_scanner || fail "no new scanner 30 s after the old one was killed"
waitfor 30 device_up || { as_account kspctl devices || true; fail "IMP_1 not up again after its scanner was killed"; }
waitfor 30 bridge_live_since "$t_killed" || fail "no live AI1 through the bridge 30 s after the scanner was killed ($(bridge_picture))"
echo "new scanner $(scanner_pid), live AI1 through the bridge $(since "$killed") s after the kill"
[ "$(show kspd MainPID)" = "$kspd_pid" ] || fail "kspd changed with its scanner's death"

step "SIGKILL to kspd: systemd starts it again (Restart=on-failure)"
[ "$(show kspd Restart)" = on-failure ] || fail "kspd.service's Restart= is $(show kspd Restart)"
restarts=$(show kspd NRestarts)
old_scanner=$(scanner_pid)
inside kill -KILL "$kspd_pid"
killed=$(now) t_killed=$(utc_now)
kspd_back() {
  local p; p=$(show kspd MainPID)
  [ "$p" != 0 ] && [ "$p" != "$kspd_pid" ] && [ "$(inside systemctl is-active kspd || true)" = active ]
}
# RestartSec=2, then the start until READY.
waitfor 60 kspd_back || fail "systemd did not start kspd again within 60 s of its SIGKILL ($(inside systemctl is-active kspd || true))"
[ "$(show kspd NRestarts)" = $((restarts + 1)) ] || fail "NRestarts $(show kspd NRestarts), not $((restarts + 1))"
old_gone() { ! inside kill -0 "$old_scanner" 2>/dev/null; }
waitfor 10 old_gone || fail "the scanner of the killed kspd is still running"
waitfor 30 device_up || { as_account kspctl devices || true; fail "IMP_1 not up under the new kspd"; }
waitfor 30 bridge_live_since "$t_killed" || fail "no live AI1 through the bridge 30 s after kspd was killed ($(bridge_picture))"
echo "kspd $(show kspd MainPID) started by systemd, live AI1 through the bridge $(since "$killed") s after the kill"

step "systemctl stop: kspd under the bridge and the page, which wait for it; then each"
stop_in_order kspd
[ -z "$(scanner_pid)" ] || fail "a scanner outlived kspd's stop"
# The page waits while kspd is stopped, and shows it, then follows its
# next start.
page_says_stopped() { inside curl -sf http://127.0.0.1:8091/api/snapshot | grep -q '"server":false'; }
waitfor 10 page_says_stopped || fail "the plant page does not show the server stopped"
inside systemctl start kspd
waitfor 30 page_live || fail "the plant page does not show IMP_1's scanner 30 s after kspd's start"
[ "$(show ksp_web MainPID)" = "$page_pid" ] && [ "$(show ksp_web NRestarts)" = 0 ] ||
  fail "the plant page was started again by systemd while kspd was stopped (pid $(show ksp_web MainPID), restarts $(show ksp_web NRestarts))"
echo "the plant page waited for kspd and follows its start"
stop_in_order ksp_web
stop_in_order kspd
stop_in_order ksp_bridge
presence=$(retained "kestrelpoint/bridge/ksp-check")
[ "$(json_field online <<< "$presence")" = false ] || fail "the bridge's presence after its stop: $presence"

step "reinstall over the same version: no prompt"
before=$(inside cat /etc/velmarquist/registry.reg)
inside bash -c 'cd /root && apt-get install -y --reinstall ./build-package/kestrelpoint-imp-{server,tools,config,sim,bridge}_*.deb' \
  > "$work/apt.log" 2>&1 < /dev/null || { cat "$work/apt.log"; fail "the reinstall failed"; }
[ "$(inside cat /etc/velmarquist/registry.reg)" = "$before" ] || fail "the reinstall changed the registry"
waitfor 30 device_up || fail "IMP_1 not up after the reinstall (the package starts kspd again)"

step "purge"
# impsim was started by hand (the recipe's "&"): ended by hand.
inside pkill -u kestrelpoint -x impsim || true
inside bash -c 'apt-get purge -y kestrelpoint-imp-server kestrelpoint-imp-tools kestrelpoint-imp-config \
  kestrelpoint-imp-sim kestrelpoint-imp-bridge' > "$work/apt.log" 2>&1 < /dev/null ||
  { cat "$work/apt.log"; fail "the purge failed"; }
# The integrator's settings files stay, and with them the folder; the
# registry the package made goes.
[ "$(inside ls -A /etc/velmarquist | tr '\n' ' ')" = "ksp_bridge.conf ksp_web.conf " ] ||
  fail "/etc/velmarquist after the purge holds $(inside ls -A /etc/velmarquist | tr '\n' ' '), not only the bridge's and the page's settings"
inside rm /etc/velmarquist/ksp_bridge.conf /etc/velmarquist/ksp_web.conf
inside rmdir /etc/velmarquist
for p in "${packages[@]}"; do
  if inside dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv 'not-installed\|^$'; then fail "$p still known to dpkg"; fi
done
for gone in /usr/sbin/kspd /usr/libexec/kestrelpoint /usr/lib/kestrelpoint-sim /usr/share/kestrelpoint \
            /lib/systemd/system/kspd.service /lib/systemd/system/ksp_bridge.service /lib/systemd/system/ksp_web.service \
            /etc/systemd/system/multi-user.target.wants/kspd.service \
            /etc/systemd/system/multi-user.target.wants/ksp_bridge.service \
            /etc/systemd/system/multi-user.target.wants/ksp_web.service \
            /etc/logrotate.d/kestrelpoint-imp-server /var/lib/kestrelpoint-imp-server \
            /var/lib/kestrelpoint/kspd.lock /run/kestrelpoint; do
  inside test ! -e "$gone" || fail "$gone is left after the purge: $(inside ls -la "$gone")"
done
left=$(inside ps -u kestrelpoint -o pid=,comm= || true)
[ -z "$left" ] || fail "processes of kestrelpoint left after the purge: $left"
for unit in kspd ksp_bridge ksp_web; do
  state=$(inside systemctl show -P LoadState "$unit")
  [ "$state" = not-found ] || fail "$unit.service is $state after the purge"
done
[ -z "$(inside systemctl --failed --no-legend --plain)" ] || { inside systemctl --failed; fail "failed units after the purge"; }
# What the description says is kept: the plant's data and its account.
inside test -d /var/lib/kestrelpoint/CURRENT_CONFIG/IMP_1 || fail "the purge removed the plant's data"
inside getent passwd kestrelpoint > /dev/null || fail "the purge removed the account"
echo "systemd container check passed"

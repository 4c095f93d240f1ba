#!/usr/bin/env bash
# package_test.sh <source> <build>
# The split of the Debian packages against what the build installs: the
# build tree is installed under /usr into a private folder (as
# dh_auto_install does), and every installed file must be claimed by
# exactly one package's .install or .manpages list, every claim must match
# something, and nothing of the tests or the build tree is installed.
# Then the maintainer scripts and the units are checked for what the
# packages rely on.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksp-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/root cmake --install "$build" --prefix /usr > "$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
# The package build puts the units in /lib/systemd/system; this tree has
# them under the prefix.
(cd "$work/root" && find . -type f -o -type l) | sed 's|^\./||; s|^usr/lib/systemd/system/|lib/systemd/system/|' |
  sort > "$work/files"

: > "$work/claims"
for list in "$src"/debian/*.install "$src"/debian/*.manpages; do
  pkg=$(basename "${list%.*}")
  while read -r pattern; do
    [ -n "$pattern" ] || continue
    matched=$(awk -v p="$pattern" '$0 == p || index($0, p "/") == 1' "$work/files")
    [ -n "$matched" ] || { echo "$pkg claims $pattern, which the build does not install"; exit 1; }
    printf '%s\n' "$matched" | sed "s|^|$pkg |" >> "$work/claims"
  done < "$list"
done
unclaimed=$(cut -d' ' -f2 "$work/claims" | sort | comm -23 "$work/files" -)
[ -z "$unclaimed" ] || { echo "installed but in no package:"; echo "$unclaimed"; exit 1; }
twice=$(cut -d' ' -f2 "$work/claims" | sort | uniq -d)
[ -z "$twice" ] || { echo "in two packages:"; grep -F "$twice" "$work/claims"; exit 1; }

owner() { awk -v f="$1" '$2 == f {print $1}' "$work/claims"; }
# What each kind of machine gets.
while read -r pkg file; do
  [ "$(owner "$file")" = "$pkg" ] || { echo "$file: in $(owner "$file") instead of $pkg"; exit 1; }
done <<'LIST'
kestrelpoint-imp-server usr/sbin/kspd
kestrelpoint-imp-server usr/libexec/kestrelpoint/imp_scan
kestrelpoint-imp-server lib/systemd/system/kspd.service
kestrelpoint-imp-server usr/share/man/man8/kspd.8
kestrelpoint-imp-server usr/share/man/man8/imp_scan.8
kestrelpoint-imp-tools usr/bin/kspctl
kestrelpoint-imp-tools usr/share/bash-completion/completions/kspctl
kestrelpoint-imp-config usr/bin/imp_cf
kestrelpoint-imp-config usr/libexec/kestrelpoint/podconf.so
kestrelpoint-imp-config usr/share/man/man1/vq_chanview.1
kestrelpoint-imp-sim usr/bin/impsim
kestrelpoint-imp-sim usr/lib/kestrelpoint-sim/libimpdrvr.so
kestrelpoint-imp-sim usr/share/kestrelpoint/examples/plant.sh
kestrelpoint-imp-bridge usr/bin/ksp_bridge
kestrelpoint-imp-bridge lib/systemd/system/ksp_bridge.service
kestrelpoint-imp-bridge usr/bin/ksp_web
kestrelpoint-imp-bridge lib/systemd/system/ksp_web.service
LIST
# The simulated card library never lands where a production scanner looks
# (KSP_BIN, the library search).
if grep -E '^usr/(libexec/kestrelpoint|lib|lib/[^/]*-linux-gnu)/libimpdrvr\.so$' "$work/files"; then
  echo "the simulated card library is where a production scanner finds it"; exit 1
fi
# Nothing under /etc: the registry is made by postinst, not shipped.
if grep '^etc/' "$work/files"; then echo "files under /etc in the packages"; exit 1; fi
if grep -E '(^|/)(test_|fuzz_|bench_)|/build' "$work/files"; then echo "build or test files in the packages"; exit 1; fi
# Every program has its page, in section 8 for the server and the scanner.
for page in man8/kspd.8 man8/imp_scan.8 man1/kspctl.1 man1/impsim.1 man1/make_example_config.1 man1/ksp_bridge.1 man1/ksp_web.1 \
            man1/imp_cf.1 man1/vq_dbgview.1 man1/vq_chanview.1; do
  f=$work/root/usr/share/man/$page
  for section in FILES ENVIRONMENT "EXIT STATUS" EXAMPLE; do
    grep -q "^\.SH \"\?$section" "$f" || { echo "$page has no $section section"; exit 1; }
  done
done

deb=$src/debian
grep -q 'useradd --system' "$deb/kestrelpoint-imp-server.postinst"
grep -q '^#DEBHELPER#$' "$deb/kestrelpoint-imp-server.postinst"
grep -q '^#DEBHELPER#$' "$deb/kestrelpoint-imp-server.postrm"
grep -q '^ExecStart=/usr/sbin/kspd$' "$work/root/usr/lib/systemd/system/kspd.service"
grep -q '^KillMode=mixed$' "$work/root/usr/lib/systemd/system/kspd.service"
echo "package test passed: $(wc -l < "$work/files") files in $(ls "$deb"/*.install | wc -l) packages"

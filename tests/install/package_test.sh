#!/usr/bin/env bash
# package_test.sh <build>
# Builds the Debian package from the build tree (no rebuild) and checks its
# file list, its dependencies and its maintainer scripts.
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: skipped"; exit 0; }
work=$(mktemp -d /tmp/ksp-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" -D CPACK_PACKAGING_INSTALL_PREFIX=/usr > "$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/files"
for f in /usr/bin/kspd /usr/bin/kspctl /usr/bin/impsim /usr/bin/make_example_config /usr/bin/ksp_bridge \
         /usr/bin/imp_cf /usr/bin/vq_dbgview /usr/bin/vq_chanview \
         /usr/libexec/kestrelpoint/imp_scan /usr/libexec/kestrelpoint/imp_ex.so \
         /usr/libexec/kestrelpoint/libimpdrvr.so /usr/libexec/kestrelpoint/podconf.so \
         /usr/lib/systemd/system/kspd.service \
         /usr/lib/systemd/system/ksp_bridge.service \
         /etc/velmarquist/registry.reg /usr/share/kestrelpoint/examples/plant.json \
         /usr/share/kestrelpoint/examples/plant.sh /usr/share/kestrelpoint/examples/config/DEVCAP.TXT \
         /usr/share/man/man1/kspd.1 /usr/share/man/man1/kspctl.1 /usr/share/man/man1/imp_scan.1 \
         /usr/share/bash-completion/completions/kspctl; do
  grep -qx "$f" "$work/files" || { echo "missing from the package: $f"; cat "$work/files"; exit 1; }
done
# Nothing of the tests or the build tree in it.
if grep -E 'test_|fuzz_|bench_|/build' "$work/files"; then echo "build or test files in the package"; exit 1; fi
dpkg-deb -f "$deb" Depends | grep -q 'libxml2' || { echo "dependencies not computed"; exit 1; }
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/velmarquist/registry.reg "$work/control/conffiles"
grep -q 'useradd --system' "$work/control/postinst"
dpkg-deb -x "$deb" "$work/root"
grep -q '^ExecStart=/usr/bin/kspd$' "$work/root/usr/lib/systemd/system/kspd.service"
grep -q '^KillMode=mixed$' "$work/root/usr/lib/systemd/system/kspd.service"
echo "package test passed: $(wc -l < "$work/files") entries"

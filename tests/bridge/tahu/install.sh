#!/bin/sh
# Installs the npm package sparkplug-payload into <folder> for the Sparkplug tests:
# install.sh <folder>. Run under a lock (flock) by the tests. A failed
# install is remembered for ten minutes so that the other tests skip at once
# instead of waiting for the registry again.
set -u
dir=$1
src=$(dirname "$0")
mkdir -p "$dir" && cd "$dir" || exit 1
[ -f node_modules/sparkplug-payload/package.json ] && exit 0
if [ -n "$(find . -maxdepth 1 -name npm-failed -mmin -10)" ]; then
  echo "npm install failed less than ten minutes ago:"
  cat npm-failed
  exit 1
fi
cp "$src/package.json" . || exit 1
if ! timeout 90 npm install --no-audit --no-fund --loglevel=error --fetch-retries=1 --fetch-timeout=30000 \
     --fetch-retry-maxtimeout=20000 > npm.log 2>&1; then
  tail -5 npm.log > npm-failed
  cat npm-failed
  exit 1
fi
rm -f npm-failed

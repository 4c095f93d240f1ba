#!/bin/sh
# Installs the npm packages that <source>/package.json names into <folder>,
# for the tests that check our wire formats against peers nobody here wrote:
# npm_install.sh <folder> <source>. Run under a lock (flock) by the tests.
# A finished install is marked by a copy of the package.json it installed; a
# failed one is remembered for ten minutes so that the other tests skip at
# once instead of waiting for the registry again.
set -u
dir=$1
src=$2
mkdir -p "$dir" && cd "$dir" || exit 1
cmp -s "$src/package.json" installed.json && exit 0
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
cp package.json installed.json

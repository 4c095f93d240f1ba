#!/usr/bin/env bash
# Checks the configuration blocks of docs/ marked "<!-- config: KIND -->" on
# the line before their opening fence with the program that reads them:
# prometheus with `promtool check config`, nats with `nats-server -t`.
# A tool that is not installed skips its blocks (exit 77 when nothing was
# checked).
#   check_configs.sh <source folder>
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/configs.XXXXXX")
trap 'rm -rf "$work"' EXIT

checked=0
failed=0
while IFS=$'\t' read -r file kind; do
  out=$work/$(basename "$file" .md).$kind
  awk -v kind="$kind" '
    $0 ~ "<!-- config: " kind " -->" { want = 1; next }
    want && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$file" > "$out"
  case "$kind" in
    prometheus) tool=promtool; cmd=(promtool check config "$out") ;;
    nats) tool=nats-server; cmd=(nats-server -t -c "$out") ;;
    *) echo "check_configs: $file: no checker for config kind $kind" >&2; failed=1; continue ;;
  esac
  if ! command -v "$tool" > /dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "check_configs: $tool is not installed: $kind block of $file not checked"
    continue
  fi
  command -v "$tool" > /dev/null 2>&1 || cmd[0]=/usr/sbin/$tool
  if "${cmd[@]}" > "$work/log" 2>&1; then
    echo "check_configs: $file ($kind): ok"
    checked=$((checked + 1))
  else
    echo "check_configs: $file ($kind) refused:" >&2
    cat "$work/log" >&2
    failed=1
  fi
done < <(grep -H -o '<!-- config: [a-z]* -->' "$src"/docs/*.md | sed -E 's|^([^:]*):<!-- config: ([^ ]*) -->|\1\t\2|')

((failed)) && exit 1
((checked)) || exit 77
exit 0

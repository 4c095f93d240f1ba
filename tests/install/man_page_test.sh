#!/usr/bin/env bash
# man_page_test.sh <build>
# kspctl's manual page names every option of every command: each option that
# a command's own --help lists is in the page, and each command's arguments
# and options stand apart from its description.
set -uo pipefail
build=$1
page=$build/packaging/man/kspctl.1
[ -f "$page" ] || { echo "no manual page $page (help2man missing?)"; exit 1; }
# The page without roff's escapes: \-\-first is --first.
text=$(sed 's/\\//g' "$page")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
commands=$("$build/bin/kspctl" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }')
[ -n "$commands" ] || { echo "kspctl --help lists no commands"; exit 1; }
failed=0
for command in $commands; do
  for option in $("$build/bin/kspctl" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    [ "$option" = --help ] && continue
    if ! grep -q -- "$option" <<< "$text"; then
      echo "kspctl.1 does not name $command's option $option"
      failed=1
    fi
  done
done
# A command's arguments and options are paragraphs of their own, not run
# into the text before them (a heading line needs a paragraph request first).
glued=$(awk '/^(Positionals|Arguments|Options):$/ && prev !~ /^\./ { print FNR ": " prev " " $0 } { prev = $0 }' "$page")
if [ -n "$glued" ]; then
  echo "kspctl.1 runs a heading into the text before it:"
  echo "$glued"
  failed=1
fi
[ "$failed" = 0 ] && echo "manual page test passed"
exit "$failed"

#!/usr/bin/env bash
# Runs the command blocks of the README and docs/ that are marked with
# "<!-- recipe: NAME -->" on the line before their opening fence, as a user
# would type them: from the source folder, one shell per block, in a private
# world (plant root, server instance). A recipe that stops working fails,
# and so does a block of commands (```sh) marked neither as a recipe nor
# with "<!-- not run: why -->".
#   run_recipes.sh <source folder> <bin folder> [NAME...]
set -euo pipefail
src=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
shift 2
wanted=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/recipes.XXXXXX")
export PLANT_ROOT=$work/plant KSP_INSTANCE=recipes$$ PLANT_BIN=$bin
cleanup() {
  # Whatever a failed recipe left running.
  for plant in "$work"/*.plant; do
    [ -d "$plant" ] && (cd "$src" && PLANT_ROOT=$plant examples/plant.sh stop > /dev/null 2>&1) || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Prints "<file>\t<name>" for every marked block.
list_recipes() {
  grep -H -o '<!-- recipe: [A-Za-z0-9_-]* -->' "$src/README.md" "$src"/docs/*.md |
    sed -E 's|^([^:]*):<!-- recipe: ([^ ]*) -->|\1\t\2|'
}

# The block after the marker of $2 in file $1, each line turned into a
# command of the script: programs of build/bin come from $bin; a command
# that runs until stopped (kspctl watch) is given three seconds.
script_of() {
  awk -v name="$2" '
    $0 ~ "<!-- recipe: " name " -->" { want = 1; next }
    want && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$1" | sed -E "s|(^\|[ \"'(])build/bin/|\1$bin/|g" | while IFS= read -r line; do
    case "$line" in
      *"kspctl watch "*) printf 'timeout 3 %s || [ $? -eq 124 ]\n' "${line%%#*}" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
}

# Every block of commands (```sh) is a recipe that runs here, or says why
# it cannot: "<!-- not run: <why> -->" on the line before its fence.
unmarked=$(awk '
  /^ *```sh *$/ && prev !~ /<!-- (recipe: [A-Za-z0-9_-]+|not run: [^>]+) -->/ { print FILENAME ":" FNR }
  { if ($0 !~ /^ *$/) prev = $0 }
  FNR == 1 { prev = "" }
' "$src/README.md" "$src"/docs/*.md)
if [ -n "$unmarked" ]; then
  echo "command blocks neither run as a recipe nor marked '<!-- not run: why -->':" >&2
  echo "${unmarked//$src\//}" >&2
  exit 1
fi

failed=0
ran=0
while IFS=$'\t' read -r file name; do
  if ((${#wanted[@]})) && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  ran=$((ran + 1))
  script=$work/$name.sh
  # Each recipe on a plant of its own, as a new user would start it.
  # Its registry too, from the first line on: a command run before the
  # plant's environment is taken never reaches the machine's own.
  export PLANT_ROOT=$work/$name.plant KSP_INSTANCE=recipes$$$name KSP_REGISTRY=$work/$name.plant/registry.reg
  export KSP_USER_REGISTRY=$work/$name.plant/user.reg
  { echo 'set -euo pipefail'; echo 'set -x'; script_of "$file" "$name"; } > "$script"
  echo "== recipe $name (${file#"$src"/})"
  # In a process group of its own, which ends with it: what a recipe
  # starts in the background never outlives it.
  (cd "$src" && exec setsid bash "$script") > "$work/$name.log" 2>&1 &
  group=$!
  status=0
  wait "$group" || status=$?
  kill -TERM -- "-$group" 2> /dev/null || true
  if ((status != 0)); then
    echo "recipe $name failed:"
    cat "$work/$name.log"
    failed=1
  fi
done < <(list_recipes)
if ((ran == 0)); then
  echo "run_recipes: no recipe found${wanted[*]:+ named ${wanted[*]}}" >&2
  exit 1
fi
exit $failed

#!/usr/bin/env bash
# completion_test.sh <source>
# kspctl's bash completion offers what each command accepts and nothing it
# refuses. The helpers of the bash-completion package are stood in for, so
# the test needs only bash; kspctl is a stand-in that lists one device.
set -uo pipefail
src=$1
_init_completion() {
  words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
}
_filedir() { :; }
kspctl() { echo "1 IMP_1 yes yes"; }
# shellcheck source=/dev/null
source "$src/packaging/kspctl.bash-completion"

offered() {  # offered <words...>: what completing after them offers
  COMP_WORDS=(kspctl "$@" "") COMP_CWORD=$(($# + 1)) COMPREPLY=()
  _kspctl
  echo " ${COMPREPLY[*]} "
}
failed=0
check() {  # check <yes|no> <option> <words...>
  local want=$1 option=$2; shift 2
  local got; got=$(offered "$@")
  if [[ $want == yes && $got != *" $option "* ]] || [[ $want == no && $got == *" $option "* ]]; then
    echo "after 'kspctl $*': $option offered=$([[ $got == *" $option "* ]] && echo yes || echo no), expected $want"
    failed=1
  fi
}
while read -r want option words; do
  # shellcheck disable=SC2086
  check "$want" "$option" $words
done <<'CASES'
yes devices
yes --json
yes devices --json
yes alarms --json
yes journal --json
yes table --json
no signal --json
no trace --json
no request --json
no enable --json
no make-certs --json
no --json --json
yes --no-header --json
yes table --verbose --json
no set --verbose --json
yes AI table
yes --first table
yes --configured table
no --interval table
no --count table
yes --interval watch
yes --count watch
yes --pause-loggers reconfigure
no --pause-loggers enable
no --pause-loggers disable
no --pause-loggers initialise
no --pause-loggers reset
yes scan signal IMP_1
yes --lines journal
yes IMP_1 enable
yes IMP_1 reconfigure
no IMP_1 enable IMP_1
no scan signal IMP_1 scan
no IMP_1 signal IMP_1
no AI table AI
yes --first table AI
no --first table --first
no AI table --first
no on trace IMP_1 on
yes --pause-loggers reconfigure IMP_1
no IMP_1 reconfigure IMP_1
no --lines journal --lines
CASES
[ "$failed" = 0 ] && echo "completion test passed"
exit "$failed"

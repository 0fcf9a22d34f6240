#!/bin/sh
# The bash completion offers vorn's and vornd's keywords in the case typed,
# the spool's queue numbers and the ids of the queue named on the line, as
# bash calls it (COMP_LINE and COMP_POINT, '=' and ':' breaking words).
# Usage: check_completion.sh <source dir> <build dir holding vorn>
set -u
source_dir=$1
build_dir=$2

. "$(dirname "$0")/check_common.sh"

command -v bash >/dev/null 2>&1 || { echo "bash is not installed"; exit 77; }

export VORND_SPOOL="$scratch/spool"
export PATH="$build_dir:$PATH"
cd "$scratch" || exit 1
first=$(vorn true 2>/dev/null | sed -n 's/^posted [0-9]* (\([^)]*\)) .*/\1/p')
third=$(vorn QUEUE=3 true 2>/dev/null | sed -n 's/^posted [0-9]* (\([^)]*\)) .*/\1/p')
[ -n "$first" ] && [ -n "$third" ] || fail "could not post to the scratch spool"

# Each case: the line up to the cursor, then the replies bash would get.
cat >"$scratch/cases" <<CASES
vorn QU|QUEUE=
vorn queue=|1 3
vorn ca|cancel=
vorn hist|history
vorn ::S|STOP
vorn CANCEL=|$first
vorn QUEUE=3 STATUS=|$third
vorn queue=3 wait=ff|$third
vorn make |
vorn -- LI|
vornd OUT|OUTMAX= OUTTOTAL=
vornd on|onend=
vornd PRTYC=|1 2 3 4
CASES

bash -c '
  . "$1/dist/vorn.bash-completion"
  while IFS="|" read -r line expected; do
    COMP_LINE=$line COMP_POINT=${#line}
    case $line in vornd*) _vornd ;; *) _vorn ;; esac
    got="${COMPREPLY[*]}"
    [ "$got" = "$expected" ] || echo "FAIL: [$line] gave [$got], not [$expected]"
  done <"$2"
' completion "$source_dir" "$scratch/cases" >"$scratch/result" 2>&1
if [ -s "$scratch/result" ]; then
  cat "$scratch/result"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with the bash completion"
  exit 1
fi
echo "the bash completion offers keywords, queues and ids"

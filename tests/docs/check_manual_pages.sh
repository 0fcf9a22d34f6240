#!/bin/sh
# The manual pages render without a warning and stay true to the programs:
# every keyword of each program's option table, every command word of vorn,
# every environment variable the programs read, and every JSON field, state
# and outcome that the real vorn prints appear in the pages.
# Usage: check_manual_pages.sh <source dir> <vornd> <vorn>
set -u
source_dir=$1
vornd=$2
vorn=$3

for tool in man groff; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed: the manual pages are not checked"
    exit 77
  fi
done

. "$(dirname "$0")/check_common.sh"

# The page as plain ASCII words, one per line.
words_of() {
  LC_ALL=C MANWIDTH=80 man -l "$1" 2>/dev/null | tr -cs 'A-Za-z0-9_?/-' '\n'
}

# Fails unless the word (any case) stands alone somewhere in the page.
expect_word() {
  page=$1
  word=$2
  what=$3
  if ! words_of "$page" | grep -qixF -- "$word"; then
    fail "$(basename "$page") does not mention $what \"$word\""
  fi
}

for page in "$source_dir/doc/vornd.1" "$source_dir/doc/vorn.1"; do
  name=$(basename "$page")
  # An escaped blank between quotes in an example renders as two blanks and
  # loses the quotes that a reader copies: cut -d ' ' became cut -d  -f2.
  if LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q -e "-d  -"; then
    fail "$name shows an example whose quoted blank was lost: $(LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | grep -e "-d  -")"
  fi
  MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$scratch/man.err"
  if [ -s "$scratch/man.err" ]; then
    fail "man warns about $name:"
    cat "$scratch/man.err"
  fi
  groff -man -t -ww -z "$page" 2>"$scratch/groff.err"
  if [ -s "$scratch/groff.err" ]; then
    fail "groff warns about $name:"
    cat "$scratch/groff.err"
  fi
done

# The sources read below: a file moved elsewhere must not make a check pass
# by reading nothing.
for file in server/settings.cc client/arguments.cc queue/history.cc client/json.cc; do
  [ -f "$source_dir/$file" ] || fail "$file is not there: the check must read the file that took its place"
done

# The keyword tables' rows: {"name", KeywordKind::...
table_keywords() {
  grep -o '{"[^"]*", KeywordKind::k[A-Za-z]*' "$1" | sed 's/^{"\([^"]*\)".*/\1/' | grep -v '^$'
}
for file in server/settings.cc client/arguments.cc; do
  [ -n "$(table_keywords "$source_dir/$file")" ] || fail "no keyword table found in $file: the check must read it"
done

for keyword in $(table_keywords "$source_dir/server/settings.cc"); do
  expect_word "$source_dir/doc/vornd.1" "$keyword" "the option"
done
for keyword in $(table_keywords "$source_dir/client/arguments.cc"); do
  expect_word "$source_dir/doc/vorn.1" "$keyword" "the option"
done
for keyword in $( (grep -o 'is_keyword([^,]*, "[A-Z]*")' "$source_dir/client/arguments.cc" |
                     sed 's/.*"\([A-Z]*\)")/\1/'
                   grep -o '{"[A-Z]*", ClientAction::' "$source_dir/client/arguments.cc" |
                     sed 's/{"\([A-Z]*\)".*/\1/') | sort -u); do
  expect_word "$source_dir/doc/vorn.1" "$keyword" "the command word"
done

for variable in $(cat "$source_dir"/server/*.cc "$source_dir"/server/platform/*.cc "$source_dir"/client/*.cc \
                      "$source_dir"/queue/*.cc "$source_dir"/queue/*/*.cc |
                  grep -o -e 'getenv("[A-Z_]*")' -e 'environment("[A-Z_]*")' -e '"VORND_DRIVE_"' |
                  sed 's/.*"\([A-Z_]*\)".*/\1/' | sort -u); do
  if ! words_of "$source_dir/doc/vornd.1" | grep -q "^$variable"; then
    fail "vornd.1 does not mention the environment variable $variable"
  fi
done

# The words the history and the listing put in their JSON.
for outcome in $(grep -o 'HistoryOutcome::k[A-Za-z]*, "[a-z_]*"' "$source_dir/queue/history.cc" |
                 sed 's/.*"\([a-z_]*\)"/\1/'); do
  expect_word "$source_dir/doc/vorn.1" "$outcome" "the history outcome"
done
for state in $(grep -o 'return "[a-z]*";' "$source_dir/client/json.cc" | sed 's/return "\([a-z]*\)";/\1/'); do
  expect_word "$source_dir/doc/vorn.1" "$state" "the listed state"
done

# The fields as the real programs print them: a job and a STOP run by the
# real server, then one request left waiting.
export VORND_SPOOL="$scratch/spool"
cd "$scratch" || exit 1
"$vorn" true >/dev/null 2>&1
"$vorn" ::STOP >/dev/null 2>&1
if ! "$vornd" </dev/null >"$scratch/server.out" 2>&1; then
  fail "the server did not end cleanly on ::STOP:"
  cat "$scratch/server.out"
fi
"$vorn" echo waiting >/dev/null 2>&1
"$vorn" HISTORY JSON >"$scratch/history.json"
"$vorn" LIST JSON >"$scratch/list.json"
[ "$(wc -l <"$scratch/history.json")" -eq 2 ] || fail "HISTORY JSON printed: $(cat "$scratch/history.json")"
[ "$(wc -l <"$scratch/list.json")" -eq 1 ] || fail "LIST JSON printed: $(cat "$scratch/list.json")"
for field in $(cat "$scratch/history.json" "$scratch/list.json" | grep -o '"[a-z_]*":' | tr -d '":' | sort -u); do
  expect_word "$source_dir/doc/vorn.1" "$field" "the JSON field"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with the manual pages"
  exit 1
fi
echo "manual pages render cleanly and name every option, command, variable and field"

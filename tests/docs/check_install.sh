#!/bin/sh
# `cmake --install` puts the programs, their manual pages and the systemd
# user unit where they belong, and the unit starts the installed vornd, both
# for a plain prefix and for a staged (DESTDIR) one.
# Usage: check_install.sh <cmake> <build dir> <source dir>
set -u
cmake=$1
build_dir=$2
source_dir=$3

. "$(dirname "$0")/check_common.sh"

unit_line() {
  echo "ExecStart=$1/bin/vornd QUEUE=%i LOG=%L/vornd/queue%i.log"
}

# The prefix $1, staged below the directory $2 (or not, ""), is whole and
# its unit names vornd below it.
check_tree() {
  named=$1
  staged=$2
  tree="$staged$named"
  for program in vornd vorn; do
    [ -x "$tree/bin/$program" ] || fail "no program $tree/bin/$program"
  done
  for page in vornd.1 vorn.1; do
    cmp -s "$source_dir/doc/$page" "$tree/share/man/man1/$page" || fail "no manual page $tree/share/man/man1/$page"
  done
  for program in vorn vornd; do
    cmp -s "$source_dir/dist/vorn.bash-completion" "$tree/share/bash-completion/completions/$program" ||
      fail "no bash completion $tree/share/bash-completion/completions/$program"
  done
  # Where VORN_USER_UNIT_DIR put it, as the install itself lists it.
  unit="$staged$(grep '/vornd@\.service$' "$build_dir/install_manifest.txt")"
  case "$unit" in
    "$tree"/*) ;;
    *) fail "the unit went to $unit, outside $tree" ;;
  esac
  [ -f "${unit%.service}.path" ] || fail "no path unit beside $unit"
  if [ ! -f "$unit" ]; then
    fail "no unit $unit"
  elif ! grep -qxF "$(unit_line "$named")" "$unit"; then
    fail "the unit does not start $named/bin/vornd: $(grep ExecStart "$unit")"
  fi
}

prefix="$scratch/usr"
if ! "$cmake" --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  fail "cmake --install failed:"
  cat "$scratch/install.log"
fi
check_tree "$prefix" ""
installed_unit=$unit

# What was installed works from where it was installed.
"$prefix/bin/vorn" --version | grep -qx "vorn Version 1.10" || fail "the installed vorn does not run"
"$prefix/bin/vornd" /v </dev/null | grep -q "Version 1.10" || fail "the installed vornd does not run"
if command -v man >/dev/null 2>&1; then
  for page in vornd vorn; do
    MANPATH="$prefix/share/man" MANWIDTH=80 man --warnings "$page" >"$scratch/page" 2>"$scratch/man.err"
    [ -s "$scratch/page" ] && [ ! -s "$scratch/man.err" ] || fail "man $page from the installed tree: $(cat "$scratch/man.err")"
  done
fi

# A package build stages the tree under DESTDIR; the unit names the final place.
if ! DESTDIR="$scratch/stage" "$cmake" --install "$build_dir" --prefix /opt/vorn >"$scratch/stage.log" 2>&1; then
  fail "a staged cmake --install failed:"
  cat "$scratch/stage.log"
fi
check_tree /opt/vorn "$scratch/stage"

if command -v systemd-analyze >/dev/null 2>&1; then
  # Instances of the templates, as systemctl --user start vornd@3 and
  # enable vornd@003.path load them.
  cp "$installed_unit" "$scratch/vornd@3.service"
  cp "$installed_unit" "$scratch/vornd@003.service"
  cp "${installed_unit%.service}.path" "$scratch/vornd@003.path"
  mkdir -m 700 "$scratch/runtime"
  XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze verify --user --man=no "$scratch/vornd@3.service" \
    "$scratch/vornd@003.path" >"$scratch/verify.out" 2>&1
  status=$?
  if grep -q "Failed to initialize manager" "$scratch/verify.out"; then
    # No user manager can be set up here: judge the units as the system would.
    systemd-analyze verify --man=no "$scratch/vornd@3.service" "$scratch/vornd@003.path" \
      >"$scratch/verify.out" 2>&1
    status=$?
  fi
  if [ "$status" -ne 0 ] || [ -s "$scratch/verify.out" ]; then
    fail "systemd-analyze verify finds fault with the unit:"
    cat "$scratch/verify.out"
  fi
else
  echo "systemd-analyze is not installed: the unit's syntax is not verified"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) with the installed tree"
  exit 1
fi
echo "cmake --install puts programs, manual pages and a working unit in place"

# Shared by the checks here: a scratch directory removed on exit, and fail,
# which reports one problem and counts it in $failures.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

#!/bin/sh
# The tests' shared-/tmp mode, forced (DRAPEN_TEST_SHARED_TMP=1): each test
# binary given runs twice in a row on the machine's /tmp and must pass both
# times, saying that it ran in that mode; afterwards nothing of theirs may
# be left at the fixed paths.
#
#   shared_tmp_test.sh BINARY...
#
# Exits with 77 (skipped) when something already uses the machine's socket
# path: a server someone runs there must not have its socket replaced.
set -eu
if flock /tmp sh -c 'test -e /tmp/drapen.sock || test -L /tmp/drapen.sock'; then
  echo "skipped: /tmp/drapen.sock is in use on this machine"
  exit 77
fi
export DRAPEN_TEST_SHARED_TMP=1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for binary in "$@"; do
  for run in 1 2; do
    if ! "$binary" >"$log" 2>&1; then
      grep -v '^drapen: ' "$log" | grep -A20 -e 'Failure' -e 'FAILED' | head -120
      echo "$binary failed in run $run on the shared /tmp"
      exit 1
    fi
    if ! grep -q "^drapen tests: no private /tmp (DRAPEN_TEST_SHARED_TMP=1)" "$log"; then
      echo "$binary did not run on the shared /tmp"
      exit 1
    fi
  done
done
# Under the tests' own lock, so that no other such run is half-way through.
flock /tmp sh -c '
  for left in /tmp/drapen.sock /tmp/drapen-alloc-report*; do
    if [ -e "$left" ]; then echo "left behind: $left"; exit 1; fi
  done'
echo "$# test programs passed twice on the shared /tmp, nothing left behind"

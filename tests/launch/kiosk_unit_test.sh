#!/usr/bin/env bash
# The kiosk's systemd unit as it is installed: the launcher's component is
# installed into a prefix of its own, and systemd checks an instance of the
# template there (its keys, the user, the program it starts). Skipped where
# systemd-analyze is missing.
#
# Usage: kiosk_unit_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v systemd-analyze >/dev/null || { echo "SKIPPED: systemd-analyze is missing (Debian package systemd)"; exit 77; }
rm -rf "$work"
cmake --install "$build" --component launch --prefix "$work/prefix" >/dev/null
unit_dir=$work/prefix/lib/systemd/system
template=$unit_dir/drapen-kiosk@.service
[[ -f $template ]] || fail "the unit is not installed as $template"
grep -qx "ExecStart=$work/prefix/bin/drapen-launch" "$template" ||
    fail "the unit does not start the installed launcher: $(grep ExecStart "$template")"
[[ -x $work/prefix/bin/drapen-launch ]] || fail "drapen-launch is not installed"

# root is a user every system has; the instance names the kiosk's user.
out=$(systemd-analyze verify --man=no "$unit_dir/drapen-kiosk@root.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
# Unknown keys and other slips are only warned about: any word about the
# unit is a failure too.
if grep -q drapen-kiosk <<<"$out"; then fail "systemd-analyze verify: $out"; fi
echo "systemd-analyze verify: ok"

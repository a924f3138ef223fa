#!/usr/bin/env bash
# The kiosk's systemd units as they are installed: the project is installed
# into a prefix of its own, and systemd checks an instance of each template
# there (its keys, the user, the program it starts) and rates the server's
# sandbox. Skipped where systemd-analyze is missing.
#
# Usage: kiosk_unit_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v systemd-analyze >/dev/null || { echo "SKIPPED: systemd-analyze is missing (Debian package systemd)"; exit 77; }
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
unit_dir=$work/prefix/lib/systemd/system
for unit in drapen-kiosk@.service drapen-kiosk-app@.service drapen-kiosk-login@.service; do
    [[ -f $unit_dir/$unit ]] || fail "the unit is not installed as $unit_dir/$unit"
done
grep -qx "ExecStart=$work/prefix/bin/drapen-launch" "$unit_dir/drapen-kiosk@.service" ||
    fail "the unit does not start the installed launcher: $(grep ExecStart "$unit_dir/drapen-kiosk@.service")"
[[ -x $work/prefix/bin/drapen-launch ]] || fail "drapen-launch is not installed"

# root is a user every system has; the instance names the kiosk's user.

out=$(systemd-analyze verify --man=no "$unit_dir/drapen-kiosk@root.service" \
    "$unit_dir/drapen-kiosk-app@root.service" "$unit_dir/drapen-kiosk-login@root.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
# Unknown keys and other slips are only warned about: any word about the
# units is a failure too.
if grep -q drapen-kiosk <<<"$out"; then fail "systemd-analyze verify: $out"; fi
echo "systemd-analyze verify: ok"

# The rating systemd gives the server's sandbox: at most 4.9, "OK". Run as
# root, the worst case; the real kiosk user rates lower.
out=$(systemd-analyze security --offline=yes "$unit_dir/drapen-kiosk@root.service" 2>&1) ||
    fail "systemd-analyze security: $out"
rating=$(sed -n 's/.*Overall exposure level for drapen-kiosk@root.service: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p' <<<"$out")
echo "systemd-analyze security: $rating"
if ! [[ $rating =~ ^([0-9])\.[0-9]\ (OK|SAFE)$ ]] || (( BASH_REMATCH[1] > 4 )); then
    fail "the sandbox rates '$rating', not at most 4.9 OK: $out"
fi

#!/bin/bash
# The kiosk's system test inside the Debian guest, run by systemd as a
# service of its own once the boot has begun. The kiosk is enabled as the
# README says: drapen-kiosk@kiosk with drapen-kiosk-app@kiosk, whose
# application is the test's client. This script only acts and collects;
# the host judges (kiosk_scenario.py).
#
# The boot named by drapen.boot= on the kernel's command line:
#   kiosk  the picture and the application at boot; the server killed, the
#          application killed, Escape, a stop, a start, a disable; a
#          misspelt user; the sandbox's rating; a USB mouse plugged in
#   late   udev holds the framebuffer (a rule of the test's waits for
#          /run/drapen-vm-release-fb), so the kiosk starts while its node is
#          still the kernel's, root's alone; released once the launcher has
#          said why it may not start
# shellcheck source=guest_lib.sh
. /usr/local/lib/drapen-vm/guest_lib.sh

K=drapen-kiosk@kiosk.service
A=drapen-kiosk-app@kiosk.service
G=drapen-kiosk@ghost.service
out=/run/drapen-vm
mkdir -p "$out"
facts=$out/facts
boot=$(sed -n 's/.*drapen\.boot=\([a-z]*\).*/\1/p' /proc/cmdline)

# systemctl, bounded: a job that hangs fails the step, not the whole run.
sc() { timeout 60 systemctl "$@" || host note "systemctl $* failed ($?)"; }
fact() { echo "$*" >>"$facts"; }
prop() { systemctl show -p "$2" --value "$1"; }
# kill_main SIGNAL UNIT: the unit's main process, when it has one (a pid
# of 0 would be this script's own process group).
kill_main() {
    pid=$(prop "$2" MainPID)
    if [ "${pid:-0}" -gt 0 ]; then kill "-$1" "$pid"; else host note "$2 has no main process"; fi
}
ms() { echo $(($(date +%s%N) / 1000000)); }
# The application's lines in the journal of this boot.
app_log() { journalctl -b -q -o cat -u "$A"; }
# app_drew N: the application has drawn its surface N times in this boot.
app_drew() { [ "$(app_log | grep -c '^commit-done')" -ge "$1" ]; }
kiosk_says() { journalctl -b -q -o cat -u "$K" | grep -q "$1"; }
# What tty1 shows as text: the login prompt once agetty has written it.
login_shown() {
    systemctl -q is-active getty@tty1.service && tr -s ' ' </dev/vcs1 | grep -q "login: *$"
}
# tty1's text, a row a line: the width is the second byte of vcsa1.
save_tty1() {
    cols=$(od -An -tu1 -j1 -N1 /dev/vcsa1 | tr -d ' ')
    fold -w "$cols" </dev/vcs1 >"$out/tty1_$1"
}
# after NAME COMMAND...: runs COMMAND and records how long it took until
# tty1 showed the login prompt.
until_login() {
    name=$1
    shift
    t=$(ms)
    "$@"
    wait_for 150 login_shown
    fact "${name}_to_login_ms" $(($(ms) - t))
    host shot "$name"
    save_tty1 "$name"
}

# fails_for_good NAME UNIT: starts UNIT, which cannot start, and records
# how long until it failed for good and tty1 showed the login prompt, its
# restarts and what its journal says from the start on.
fails_for_good() {
    cursor=$(journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
    t=$(ms)
    sc start --no-block "$2"
    wait_for 300 systemctl -q is-failed "$2"
    fact "${1}_failed_ms" $(($(ms) - t))
    until_login "$1" true
    fact "${1}_restarts" "$(prop "$2" NRestarts)"
    fact "${1}_state" "$(systemctl is-active "$2")"
    journalctl -q -o cat -u "$2" --after-cursor "$cursor" >"$out/$1.log"
}

kiosk_boot() {
    fact boot_state "$(systemctl is-system-running --wait)"
    wait_for 300 app_drew 1
    fact kiosk_ready_us "$(prop "$K" ActiveEnterTimestampMonotonic)"
    fact app_started_us "$(prop "$A" ExecMainStartTimestampMonotonic)"
    fact userspace_us "$(systemctl show -p UserspaceTimestampMonotonic --value)"
    fact kiosk_restarts_at_boot "$(prop "$K" NRestarts)"
    # Restarts for devices found at boot would be restarts all the same.
    fact kiosk_starts_at_boot "$(journalctl -b -q -o cat -u "$K" | grep -c '^Starting ')"
    pid=$(prop "$K" MainPID)
    fact view "$(grep -c ' /dev/input ' "/proc/$pid/mountinfo")"
    fact server_user "$(stat -c %U "/proc/$pid")"
    host shot boot

    host note "the server killed"
    kill_main KILL "$K"
    wait_for 300 app_drew 2
    host shot server_killed
    host note "the application killed"
    kill_main KILL "$A"
    wait_for 300 app_drew 3
    host shot app_killed
    host note "Escape"
    host key esc
    wait_for 300 app_drew 4
    host shot escape
    fact kiosk_restarts "$(prop "$K" NRestarts)"

    host note "systemctl stop"
    until_login stop sc stop "$K"
    fact app_after_stop "$(systemctl is-active "$A")"
    sc start "$K"
    wait_for 300 app_drew 5
    host shot start
    host note "systemctl disable --now"
    until_login disable sc disable --now "$K"

    host note "a misspelt user"
    fails_for_good ghost "$G"

    # A framebuffer that is not there: the launcher fails at each try.
    host note "no framebuffer"
    d=/run/systemd/system/$K.d
    mkdir -p "$d"
    printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/drapen-launch --fb /dev/fb7\n' >"$d/nofb.conf"
    sc daemon-reload
    sc reset-failed "$K"  # the starts above count no more
    fails_for_good nofb "$K"
    rm -r "$d"
    sc daemon-reload
    sc reset-failed "$K"

    systemd-analyze security "$K" >"$out/security.txt" 2>&1

    host note "a USB mouse plugged in"
    sc start "$K"
    wait_for 300 app_drew 6
    host plug usb-mouse
    wait_for 300 kiosk_says 'pointer .*"QEMU QEMU USB Mouse"'
    wait_for 300 app_drew 7
    host mouse 20 10
    host shot plugged
}

late_boot() {
    wait_for 600 kiosk_says "may not open"
    touch /run/drapen-vm-release-fb
    wait_for 300 app_drew 1
    fact fb_mode "$(stat -c '%U:%G %a' /dev/fb0)"
    fact kiosk_restarts_at_boot "$(prop "$K" NRestarts)"
    host shot late
}

"${boot}_boot"
journalctl -b -q -o cat -u "$K" >"$out/kiosk.log"
app_log >"$out/app.log"
# The whole journal, for whoever looks into a failure.
journalctl -b -q -o short-monotonic >"$out/journal.txt"
for f in "$out"/*; do send_file "$f"; done
host "done"
systemctl poweroff

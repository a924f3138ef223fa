#!/bin/sh
# The guest's /init for the launcher's system test. Boots as a PC does:
# udev starts, replays the kernel's device events (coldplug), loads the
# drivers by alias and names and numbers the device nodes with its own
# rules. Then drapen-launch runs as root, as dora (in video and input), as
# nemo (in neither), and as dora once more the way the kiosk service runs
# it, on tty1; and as dora where the kernel allows no user namespaces. Each
# run that starts drives one client, one mouse motion, one key and Escape
# from the host, through the requests of guest_lib.sh.

export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 run /run
chmod 1777 /tmp

. /bin/guest_lib.sh

# as USER COMMAND...: runs COMMAND as USER, root as itself.
as() {
    who=$1
    shift
    if [ "$who" = root ]; then
        "$@"
    else
        # The words are plain paths and options, so one string holds them.
        su -s /bin/sh "$who" -c "exec $*"
    fi
}

# --- a PC's boot, by udev ------------------------------------------------------
udev_boot "$(sed -n 's/.*drapen\.inputs=\([0-9]*\).*/\1/p' /proc/cmdline)"

facts=/tmp/facts
{
    echo "fb_mode $(cat /sys/class/graphics/fb0/modes)"
    echo "event_devices $(cd /dev/input && echo event*)"
    for ev in /sys/class/input/event*; do
        n=$(basename "$ev")
        echo "$n $(cat "$ev/device/name")"
        echo "$n.bus $(cat "$ev/device/id/bustype")"
        for cap in ev key rel abs; do echo "$n.$cap $(cat "$ev/device/capabilities/$cap")"; done
        echo "$n.prop $(cat "$ev/device/properties")"
        echo "$n.mode $(stat -c '%U:%G %a' "/dev/input/$n")"
    done
    echo "fb0.mode $(stat -c '%U:%G %a' /dev/fb0)"
    for link in /dev/input/by-id/* /dev/input/by-path/*; do
        [ -e "$link" ] && echo "link $link $(readlink "$link")"
    done
    for who in dora nemo; do echo "id_$who $(su -s /bin/sh $who -c id)"; done
} >"$facts"
host note "devices: $(grep -v '\.' "$facts" | tr '\n' ';')"
as root /bin/drapen-launch --list >/tmp/list_root.out 2>&1
as nemo /bin/drapen-launch --list >/tmp/list_nemo.out 2>&1

# --- the runs --------------------------------------------------------------------
# drive NAME USER: once the server of /tmp/launch_NAME.out listens, a client
# of USER's, one motion, one key and Escape.
drive() {
    # Names of their own: sh has no local variables, and start and as
    # set name and who.
    run_name=$1 run_user=$2
    wait_for 300 has_lines "/tmp/launch_$run_name.out" "listening on" 1 || return 1
    start "client_$run_name" as "$run_user" /bin/drapen-vm-client
    wait_for 150 has_lines "/tmp/client_$run_name.out" "commit-done" 1 || return 1
    host mouse 20 10
    wait_for 50 has_lines "/tmp/client_$run_name.out" "^input" 2
    host shot "moved_$run_name"
    host key a
    wait_for 50 has_lines "/tmp/client_$run_name.out" "^input" 4
    host key esc
    if ! wait_for 100 test -f "/tmp/launch_$run_name.status"; then
        kill "$(pidof drapen)"
        wait_for 20 test -f "/tmp/launch_$run_name.status"
    fi
    wait_for 50 test -f "/tmp/client_$run_name.status" || kill "$(pidof drapen-vm-client)"
}

for who in root dora; do
    start "launch_$who" as "$who" /bin/drapen-launch
    drive "$who" "$who"
done
start launch_nemo as nemo /bin/drapen-launch
wait_for 100 test -f /tmp/launch_nemo.status

# As the kiosk service runs it: tty1 is the controlling terminal and
# standard input, the output goes elsewhere, the user is dora. The server
# must take tty1 from inside the user namespace and give it back.
state() { echo "$1 $(drapen-vm-tty state /dev/tty1 2>&1)" >>/tmp/states; }
state kiosk-before
drapen-vm-tty session /dev/tty1 /bin/sh -c 'su -s /bin/sh dora -c "exec /bin/drapen-launch" \
    >/tmp/launch_kiosk.out 2>/tmp/launch_kiosk.err; echo $? >/tmp/launch_kiosk.status' &
wait_for 300 has_lines /tmp/launch_kiosk.out "listening on" 1 && state kiosk-held
drive kiosk dora
state kiosk-after

# A kernel that allows no user namespaces: dora is told so.
echo 0 >/proc/sys/user/max_user_namespaces
start launch_nouserns as dora /bin/drapen-launch
wait_for 100 test -f /tmp/launch_nouserns.status

for f in facts states list_root.out list_nemo.out; do send_file "/tmp/$f"; done
for who in root dora nemo kiosk nouserns; do
    for f in "launch_$who" "client_$who"; do
        for ext in out err status; do send_file "/tmp/$f.$ext"; done
    done
done
host done
poweroff -f

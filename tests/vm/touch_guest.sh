#!/bin/sh
# The guest's /init for the touch kiosk: a PC whose only pointing device is
# a touch screen (made with uinput), booted with udev, whose rules give the
# panel the calibration matrix it is mounted with. drapen-launch chooses
# the keyboard and the touch screen and starts the server with the panel
# turned by 0, 90, 180 and 270 degrees; in each the guest shows the
# surfaces of every case, taps the screen at the axis values of
# /plans/touch and asks for a screenshot. Nothing here writes the
# framebuffer. The host judges everything from the files sent back.

export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 run /run
chmod 1777 /tmp

. /bin/guest_lib.sh
. /bin/screens_lib.sh

# The keyboard alone, before the touch screen comes.
udev_boot 1
sent="facts"
. /plans/touch

# Nothing here loads a driver on demand: uinput by hand, as a module that
# udev has no device to load it for.
insmod "/lib/modules/$(cat /proc/sys/kernel/osrelease)/kernel/drivers/input/misc/uinput.ko"
touch_start $touch_range
udevadm settle --timeout=60
{
    device_facts
    node=$(event_node "touch screen")
    echo "touch_node /dev/input/$(basename "$node")"
    echo "touch_matrix $(udevadm info --query=property "/dev/input/$(basename "$node")" |
        sed -n 's/^LIBINPUT_CALIBRATION_MATRIX=//p')"
} >/tmp/facts
host note "touch: $(tr '\n' ';' </tmp/facts)"

# One run of the launcher for each turn of the panel.
for rotate in $rotations; do
    case_n=touch$rotate
    drapen-vm-fb state >"/tmp/$case_n.fb_before"
    screen_size "$case_n" "$rotate"
    start "$case_n.server" /bin/drapen-launch -- --rotate "$rotate"
    sent="$sent $case_n.server.out $case_n.server.err $case_n.server.status $case_n.fb_before $case_n.row.out"
    up() { has_lines "/tmp/$case_n.server.out" "listening on" 1 || test -f "/tmp/$case_n.server.status"; }
    wait_for 300 up
    if has_lines "/tmp/$case_n.server.out" "listening on" 1; then
        show_surfaces "$case_n"
        for t in $taps; do point "$case_n" touch $(echo "$t" | tr ',' ' ') >/dev/null; done
        host shot "$case_n-taps"
        end_server "$case_n"
    fi
done

for f in $sent; do send_file "/tmp/$f"; done
host done
poweroff -f

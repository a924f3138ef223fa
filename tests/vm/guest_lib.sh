# What a guest script uses to talk to the host over the second serial port,
# sourced after /proc, /sys and /dev are mounted. Requests, one line each,
# answered by one line ("ok" or "error ..."):
#   note TEXT          progress for the host's log
#   shot NAME          take a screenshot once the screen shows what is due
#   mouse DX DY        relative mouse motion
#   tablet X Y         the USB tablet's pen to X, Y (0..32767 each)
#   key QCODE          press and release one key
#   keys QCODE...      a chord: press them in order, release in reverse
#   put NAME           followed by the file in base64 and a line "."
#   missing NAME       the file does not exist
#   done               nothing more; the guest powers off

exec 3<>/dev/ttyS1
stty raw -echo <&3

say() { echo "vm-guest: $*"; }

host() {
    echo "$*" >&3
    read -r answer <&3
    [ "$answer" = ok ] || say "host answered '$answer' to '$*'"
}

# type_keys QCODE...: one key after the other.
type_keys() {
    for k in "$@"; do host key "$k"; done
}

# wait_for TENTHS COMMAND...: retries COMMAND every tenth of a second.
wait_for() {
    n=$1
    shift
    while ! "$@"; do
        n=$((n - 1))
        if [ "$n" -le 0 ]; then
            say "gave up waiting for: $*"
            host note "gave up waiting for: $*"
            return 1
        fi
        sleep 0.1
    done
}

# has_inputs N: there are at least N event devices.
has_inputs() { [ "$(ls /sys/class/input | grep -c '^event')" -ge "$1" ]; }

# has_lines FILE PATTERN COUNT: FILE holds at least COUNT lines matching.
has_lines() { [ -f "$1" ] && [ "$(grep -c "$2" "$1")" -ge "$3" ]; }

send_file() {
    name=$(basename "$1")
    if [ -f "$1" ]; then
        { echo "put $name"; base64 "$1"; echo "."; } >&3
        read -r answer <&3
    else
        host missing "$name"
    fi
}

# Runs a program in the background; its output and exit status land in
# /tmp/NAME.out, /tmp/NAME.err and /tmp/NAME.status.
start() {
    name=$1
    shift
    ( "$@" >"/tmp/$name.out" 2>"/tmp/$name.err"; echo $? >"/tmp/$name.status" ) &
}

load_modules() {
    while read -r mod; do
        insmod "/lib/modules/$mod" || say "insmod $mod failed"
    done </lib/modules/load-order
    wait_for 100 test -e /dev/fb0
    wait_for 100 test -e /dev/input/event1
}

# The display's geometry and the input devices, as the host judges them.
device_facts() {
    echo "fb_name $(cat /sys/class/graphics/fb0/name)"
    echo "fb_mode $(cat /sys/class/graphics/fb0/modes)"
    echo "fb_virtual $(cat /sys/class/graphics/fb0/virtual_size)"
    echo "fb_bpp $(cat /sys/class/graphics/fb0/bits_per_pixel)"
    echo "fb_stride $(cat /sys/class/graphics/fb0/stride)"
    echo "event_devices $(cd /dev/input && echo event*)"
    for ev in /sys/class/input/event*; do
        echo "$(basename "$ev") $(cat "$ev/device/name")"
    done
}

# udev_boot N [nofb]: boots the devices as a PC does: udev starts, replays
# the kernel's device events (coldplug), loads the drivers by alias and
# names the nodes with its own rules. USB devices are found later, in the
# kernel's own time: it waits for N event devices, and for udev to be done
# with them, then for the framebuffer, which it unblanks (unless there is
# to be none).
udev_boot() {
    /lib/systemd/systemd-udevd --daemon
    udevadm trigger --type=subsystems --action=add
    udevadm trigger --type=devices --action=add
    udevadm settle --timeout=120
    wait_for 300 has_inputs "$1"
    udevadm settle --timeout=120
    [ "$2" = nofb ] && return
    wait_for 100 test -e /dev/fb0
    echo 0 >/sys/class/graphics/fb0/blank
}

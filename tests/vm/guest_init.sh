#!/bin/sh
# The guest's /init. Brings up the framebuffer and the input devices, runs the
# server, the demo and the test client, and asks the host, over the second
# serial port, for every action that must come from outside: screenshots,
# mouse motion, key presses. The host answers each request once it is done,
# so the guest never races the host. At the end every result file is sent to
# the host, which does all the checking; this script only collects.
#
# The requests to the host are listed in guest_lib.sh.

export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

. /bin/guest_lib.sh

# --- devices ----------------------------------------------------------------
load_modules
# With no console on the framebuffer nothing sets the mode until it is
# unblanked once.
echo 0 >/sys/class/graphics/fb0/blank

facts=/tmp/facts
device_facts >"$facts"
host note "devices up: $(tr '\n' ';' <"$facts")"

# What is left of the server in the guest: its socket and the segments.
leftovers() {
    if [ -e /tmp/drapen.sock ]; then echo "socket_$1 present"; else echo "socket_$1 absent"; fi
    echo "shm_segments_$1 $(($(wc -l </proc/sysvipc/shm) - 1))"
}

startup() {
    start server /bin/drapen
    wait_for 200 has_lines /tmp/server.out "listening on" 1 || return 1
    host shot startup
}

demo() {
    start demo /bin/drapen-demo
    wait_for 200 has_lines /tmp/demo.out "committed" 1
    host shot demo
    wait_for 150 test -f /tmp/demo.status
    wait_for 50 has_lines /tmp/server.out "gone" 1
}

# The test client's surface makes the server repaint, which also shows that
# the demo's surface is gone. Then the host moves the mouse and types; the
# client's lines show when the server has handled each action.
client_and_input() {
    start client /bin/drapen-vm-client
    wait_for 100 has_lines /tmp/client.out "commit-done" 1 || return 1
    host shot client
    host mouse 20 10
    wait_for 50 has_lines /tmp/client.out "^input" 2
    host shot move1
    host mouse -50 25
    wait_for 50 has_lines /tmp/client.out "^input" 4
    host shot move2
    host key a
    wait_for 50 has_lines /tmp/client.out "^input" 6
}

escape() {
    leftovers before >>/tmp/after
    host key esc
    if ! wait_for 50 test -f /tmp/server.status; then
        kill "$(pidof drapen)"
        wait_for 20 test -f /tmp/server.status
    fi
    wait_for 50 test -f /tmp/client.status || kill "$(pidof drapen-vm-client)"
    sleep 0.1
    leftovers after >>/tmp/after
    sed 1d /proc/sysvipc/shm >>/tmp/after
}

# A server that never comes up makes the rest pointless: collect at once.
if startup; then
    demo
    client_and_input
    escape
fi

for f in facts after server.out server.err server.status demo.out demo.err demo.status \
    client.out client.err client.status; do
    send_file "/tmp/$f"
done
host done
poweroff -f

#!/bin/sh
# The guest's /init for the screens test: one boot of one machine kind,
# named by drapen.kind= on the kernel command line. The host's plan for
# that kind, /plans/KIND, loads the drivers and runs the cases; each case
# starts the server on its own, puts surfaces near the corners of the screen
# and one a single row high, moves the pointer to the last row and along it,
# and asks the host for a screenshot after each step. Nothing here writes
# the framebuffer: every picture is the server's own work. The host judges
# everything from the files sent back at the end.

export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

. /bin/guest_lib.sh

kind=$(sed -n 's/.*drapen\.kind=\([a-z0-9-]*\).*/\1/p' /proc/cmdline)
sent="facts"

# load MODULE [PARAMETER...]: one driver of the plan, in its order.
load() {
    mod=$1
    shift
    insmod "/lib/modules/$mod" "$@" || say "insmod $mod failed"
}

# ready N: waits for the framebuffer and N event devices, then notes them.
ready() {
    wait_for 150 test -e /dev/fb0
    count_events() { [ "$(ls /sys/class/input | grep -c '^event')" -ge "$1" ]; }
    wait_for 300 count_events "$1"
    echo 0 2>/dev/null >/sys/class/graphics/fb0/blank  # firmware framebuffers cannot blank
    { device_facts; echo "fb_state $(drapen-vm-fb state)"; } >/tmp/facts
    host note "$kind: $(tr '\n' ';' </tmp/facts)"
}

# event_node PATTERN: the /sys/class/input/eventN of the device whose name
# matches.
event_node() {
    for ev in /sys/class/input/event*; do
        grep -q "$1" "$ev/device/name" && { echo "$ev"; return 0; }
    done
    return 1
}

# devices POINTER: the server reads event0 and event1; here they are the
# keyboard and the mouse, tablet or touch screen, in a /dev/input of their
# own, as the launcher's private view gives them.
devices() {
    case $1 in
        mouse) device=Mouse ;;
        tablet) device=Tablet ;;
        touch) device="touch screen" ;;
    esac
    kbd=$(event_node keyboard) && ptr=$(event_node "$device") || { say "no $1"; return 1; }
    umount /dev/input 2>/dev/null
    mkdir -p /dev/input
    mount -t tmpfs input /dev/input
    mknod /dev/input/event0 c $(tr ':' ' ' <"$kbd/dev")
    mknod /dev/input/event1 c $(tr ':' ' ' <"$ptr/dev")
}

# The touch screen lives from touch_start to touch_stop, fed through a fifo.
touch_start() {
    mkfifo /tmp/touch.in
    drapen-vm-touch "$1" "$2" </tmp/touch.in >/tmp/touch.out 2>&1 &
    exec 4>/tmp/touch.in
    wait_for 50 has_lines /tmp/touch.out ready 1
    wait_for 50 event_node "touch screen" >/dev/null
}

touch_stop() {
    exec 4>&-
    rm -f /tmp/touch.in
}

# point N POINTER A B: moves the pointer (mouse: by A, B; tablet and touch
# screen: to axis values A, B) and waits until the client of case N, whose
# surface is on top, has seen the whole move: the pointer at want_x,
# want_y for the mouse, both axis values for the tablet, the touch's
# release for the touch screen. Prints where the client saw the pointer.
point() {
    out=/tmp/$1.row.out
    case $2 in
        mouse)
            host mouse "$3" "$4"
            at_pos() { tail -n 1 "$out" | grep -q " $want_x $want_y\$"; }
            wait_for 100 at_pos >&2
            ;;
        tablet)
            host tablet "$3" "$4"
            wait_for 100 has_lines "$out" "^input [0-9]* 3 0 $3 " 1 >&2
            wait_for 100 has_lines "$out" "^input [0-9]* 3 1 $4 " 1 >&2
            ;;
        touch)
            releases=$(grep -c '^input [0-9]* 1 330 0 ' "$out")
            echo "tap $3 $4" >&4
            wait_for 100 has_lines "$out" '^input [0-9]* 1 330 0 ' $((releases + 1)) >&2
            ;;
    esac
    tail -n 1 "$out" | sed 's/.* \([0-9-]*\) \([0-9-]*\)$/\1,\2/'
}

# (sh has no local variables: the names here are apart from guest_lib.sh's.)
# run_case N POINTER PAN ROTATE MOVES -- SERVER-ARGS...: one case. POINTER
# is mouse, tablet or touch; PAN "-" or the row to pan to before the server
# starts; ROTATE the quarter turn the server is asked for, which swaps the
# screen's sides; MOVES the two pointer steps, "A,B A,B": for the mouse
# 30 right and down past the last row, then 100 along it.
run_case() {
    case_n=$1 pointer=$2 pan=$3 rotate=$4 moves=$5
    shift 6
    host note "case $case_n"
    devices "$pointer" || return 1
    if [ "$pan" = - ]; then drapen-vm-fb state; else drapen-vm-fb pan "$pan"; fi >"/tmp/$case_n.fb_before"
    set -- $(sed 's/^\([0-9]*\)x\([0-9]*\) .*/\1 \2/' "/tmp/$case_n.fb_before") "$@"
    w=$1 h=$2
    shift 2
    case $rotate in 90|270) t=$w; w=$h; h=$t ;; esac
    start "$case_n.server" /bin/drapen "$@"
    sent="$sent $case_n.server.out $case_n.server.err $case_n.server.status $case_n.fb_before $case_n.fb_after $case_n.row.out"
    up() { has_lines "/tmp/$case_n.server.out" "listening on" 1 || test -f "/tmp/$case_n.server.status"; }
    wait_for 200 up
    if has_lines "/tmp/$case_n.server.out" "listening on" 1; then
        k=0
        for at in "4 4" "$((w - 44)) 4" "4 $((h - 34))" "$((w - 44)) $((h - 34))"; do
            start "$case_n.c$k" /bin/drapen-vm-client --at $at --size 40 30
            wait_for 100 has_lines "/tmp/$case_n.c$k.out" commit-done 1
            k=$((k + 1))
        done
        # One row alone, the last repaint before the server goes idle.
        start "$case_n.row" /bin/drapen-vm-client --at 0 $((h * 3 / 4)) --size "$w" 1
        wait_for 100 has_lines "/tmp/$case_n.row.out" commit-done 1
        host shot "$case_n-surfaces"
        # To the last row, then along it: the mouse by relative motion
        # (the screen's own directions), the others by axis values.
        shot=bottom want_x=$((w / 2 + 30)) want_y=$((h - 1))
        for m in $moves; do
            at=$(point "$case_n" "$pointer" $(echo "$m" | tr ',' ' '))
            host shot "$case_n-$shot@$at"
            shot=along want_x=$((want_x + 100))
        done
        host key esc
        wait_for 100 test -f "/tmp/$case_n.server.status" || kill "$(pidof drapen)"
        wait_for 20 test -f "/tmp/$case_n.server.status"
        for c in c0 c1 c2 c3 row; do
            wait_for 30 test -f "/tmp/$case_n.$c.status"
        done
        for p in $(pidof drapen-vm-client); do kill "$p"; done
    fi
    drapen-vm-fb state >"/tmp/$case_n.fb_after"
}

. "/plans/$kind"

for f in $sent; do send_file "/tmp/$f"; done
host done
poweroff -f

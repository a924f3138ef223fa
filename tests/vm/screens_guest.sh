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
. /bin/screens_lib.sh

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
    wait_for 300 has_inputs "$1"
    echo 0 2>/dev/null >/sys/class/graphics/fb0/blank  # firmware framebuffers cannot blank
    { device_facts; echo "fb_state $(drapen-vm-fb state)"; } >/tmp/facts
    host note "$kind: $(tr '\n' ';' </tmp/facts)"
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

# run_case N POINTER PAN ROTATE MOVES END -- SERVER-ARGS...: one case. POINTER
# is mouse, tablet or touch; PAN "-" or the row to pan to before the server
# starts; ROTATE the quarter turn the server is asked for, which swaps the
# screen's sides; MOVES the two pointer steps, "A,B A,B": for the mouse
# 30 right and down past the last row, then 100 along it; END how the
# server is ended: esc, or term for SIGTERM.
run_case() {
    case_n=$1 pointer=$2 pan=$3 rotate=$4 moves=$5 end=$6
    shift 7
    host note "case $case_n"
    devices "$pointer" || return 1
    if [ "$pan" = - ]; then drapen-vm-fb state; else drapen-vm-fb pan "$pan"; fi >"/tmp/$case_n.fb_before"
    screen_size "$case_n" "$rotate"
    start "$case_n.server" /bin/drapen "$@"
    sent="$sent $case_n.server.out $case_n.server.err $case_n.server.status $case_n.fb_before $case_n.fb_after $case_n.row.out"
    up() { has_lines "/tmp/$case_n.server.out" "listening on" 1 || test -f "/tmp/$case_n.server.status"; }
    wait_for 200 up
    if has_lines "/tmp/$case_n.server.out" "listening on" 1; then
        show_surfaces "$case_n"
        # To the last row, then along it: the mouse by relative motion
        # (the screen's own directions), the others by axis values.
        cur_x=$((w / 2)) cur_y=$((h / 2))
        shot=bottom want_x=$((w / 2 + 30)) want_y=$((h - 1))
        for m in $moves; do
            at=$(point "$case_n" "$pointer" $(echo "$m" | tr ',' ' '))
            host shot "$case_n-$shot@$at"
            cur_x=$want_x cur_y=$want_y
            shot=along want_x=$((want_x + 100))
        done
        end_server "$case_n" "$end"
    fi
    drapen-vm-fb state >"/tmp/$case_n.fb_after"
}

. "/plans/$kind"

for f in $sent; do send_file "/tmp/$f"; done
host done
poweroff -f

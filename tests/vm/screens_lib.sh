# What both screens guests do with a running server, sourced after
# guest_lib.sh: the surfaces every case shows, the touch screen, moving the
# pointer and ending the server. Names of variables are apart from
# guest_lib.sh's, since sh has no local ones.

# event_node PATTERN: the /sys/class/input/eventN of the device whose name
# matches.
event_node() {
    for ev in /sys/class/input/event*; do
        grep -q "$1" "$ev/device/name" && { echo "$ev"; return 0; }
    done
    return 1
}

# The touch screen lives from touch_start MAX_X MAX_Y to the end, fed
# through a fifo.
touch_start() {
    mkfifo /tmp/touch.in
    drapen-vm-touch "$1" "$2" </tmp/touch.in >/tmp/touch.out 2>&1 &
    exec 4>/tmp/touch.in
    wait_for 50 has_lines /tmp/touch.out ready 1
    wait_for 50 event_node "touch screen" >/dev/null
}

# screen_size N ROTATE: sets w and h to the screen's size, the panel's
# (from the state in /tmp/N.fb_before) with its sides swapped when it is
# turned a quarter.
screen_size() {
    set -- $(sed 's/^\([0-9]*\)x\([0-9]*\) .*/\1 \2/' "/tmp/$1.fb_before") "$2"
    w=$1 h=$2
    case $3 in 90|270) w=$2 h=$1 ;; esac
}

# show_surfaces N: the case's clients, the last on top: four surfaces of
# corner_w x corner_h, margin pixels from the corners of the w x h screen
# (the plan sets these three), then one a single row high across it, the
# last repaint before the server goes idle. Then a screenshot.
show_surfaces() {
    k=0 far_x=$((w - corner_w - margin)) far_y=$((h - corner_h - margin))
    for at in "$margin $margin" "$far_x $margin" "$margin $far_y" "$far_x $far_y"; do
        start "$1.c$k" /bin/drapen-vm-client --at $at --size "$corner_w" "$corner_h"
        wait_for 100 has_lines "/tmp/$1.c$k.out" commit-done 1
        k=$((k + 1))
    done
    start "$1.row" /bin/drapen-vm-client --at 0 $((h * 3 / 4)) --size "$w" 1
    wait_for 100 has_lines "/tmp/$1.row.out" commit-done 1
    host shot "$1-surfaces"
}

at_pos() { tail -n 1 "$out" | grep -q " $1 $2\$"; }

# point N POINTER A B: moves the pointer (mouse: by A, B; tablet and touch
# screen: to axis values A, B) and waits until the client of case N, whose
# surface is on top, has seen the whole move: the pointer at want_x,
# want_y for the mouse (from cur_x, cur_y), both axis values for the tablet, the touch's
# release for the touch screen. Prints where the client saw the pointer.
point() {
    out=/tmp/$1.row.out
    case $2 in
        mouse)
            # QEMU's PS/2 mouse sends at most four packets of 127 for one
            # motion and keeps the rest for the next: a long one goes in
            # parts, each waited for, from cur_x, cur_y on.
            part_x=$3 part_y=$4
            while [ "$part_y" -gt 381 ]; do
                host mouse "$part_x" 381
                cur_x=$((cur_x + part_x)) cur_y=$((cur_y + 381))
                [ "$cur_y" -lt "$h" ] || cur_y=$((h - 1))
                wait_for 100 at_pos "$cur_x" "$cur_y" >&2
                part_x=0 part_y=$((part_y - 381))
            done
            host mouse "$part_x" "$part_y"
            wait_for 100 at_pos "$want_x" "$want_y" >&2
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

# end_server N [term]: Escape (or SIGTERM), and the server of case N and
# its clients gone.
end_server() {
    if [ "$2" = term ]; then kill -TERM "$(pidof drapen)"; else host key esc; fi
    wait_for 100 test -f "/tmp/$1.server.status" || kill "$(pidof drapen)"
    wait_for 20 test -f "/tmp/$1.server.status"
    for c in c0 c1 c2 c3 row; do
        wait_for 30 test -f "/tmp/$1.$c.status"
    done
    for p in $(pidof drapen-vm-client); do kill "$p"; done
}

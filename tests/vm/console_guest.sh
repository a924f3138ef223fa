#!/bin/sh
# The guest's /init for the console scenario. The kernel's text console is
# on the framebuffer, with its cursor blinking and kernel messages printed
# on it; a shell on tty1 with tty1 as its controlling terminal
# (console_tty1.sh) runs each server in turn. This script drives every
# server run from outside: it writes to the terminals, switches between
# them, asks the host for keys, mouse motion and screenshots, and records
# the terminal's modes through its own ioctls. The host judges it all.

export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
BLANK_SECONDS=$(cat /sys/module/kernel/parameters/consoleblank)
. /bin/guest_lib.sh

load_modules
device_facts >/tmp/facts
host note "devices up: $(tr '\n' ';' </tmp/facts)"
host note "the console blanks after $BLANK_SECONDS s without a key or a message"

# state NAME [TTY]: the terminal's display, keyboard and switching modes
# (tty1's by default).
state() { echo "$1 $(drapen-vm-tty state "${2:-/dev/tty1}" 2>&1)" >>/tmp/states; }

# go NAME: starts the session's next server and waits until it listens.
go() {
    : >"/tmp/go.$1"
    wait_for 200 has_lines "/tmp/$1.out" "listening on" 1 && state "$1-held"
}

# ended NAME: the server has ended; what it left behind.
ended() {
    wait_for 100 test -f "/tmp/$1.status"
    state "$1-after"
    if [ -e /tmp/drapen.sock ]; then echo "$1 present"; else echo "$1 absent"; fi >>/tmp/sockets
    host shot "restored-$1"
}

# prompts N: tty1 shows the shell's prompt N times.
prompts() { [ "$(grep -o 'ready> ' /dev/vcs1 | wc -l)" -ge "$1" ]; }

drapen-vm-tty session /dev/tty1 /bin/sh /bin/console_tty1.sh &
( echo "tty2 is shown" >/dev/tty2 )

# The frame limit: mouse motion makes the repaints after the first. The
# server starts on a console that has blanked, and shows its first frame.
sleep "$((BLANK_SECONDS + 1))"
if go frames; then
    host shot frames-start
    for _ in 1 2 3 4 5; do
        [ -f /tmp/frames.status ] && break
        host mouse 5 5
        sleep 0.3
    done
    ended frames
fi

# Ctrl+Alt+F2 and, on tty2, Ctrl+Alt+F1, typed on the PS/2 keyboard: the
# server switches as the terminal's keyboard, being off, cannot.
if go sigterm; then
    host keys ctrl alt f2
    drapen-vm-tty wait 2 >>/tmp/switches 2>&1
    host shot keys-away
    host keys ctrl alt f1
    drapen-vm-tty wait 1 >>/tmp/switches 2>&1
    host shot keys-back
    kill -TERM "$(pidof drapen)"
    ended sigterm
fi

# Started while tty2 is shown: nothing is drawn until tty1 is, and tty2
# blanking meanwhile leaves the screen dark only until then.
drapen-vm-tty switch 2 >>/tmp/switches 2>&1
host key shift  # restarts the blank time-out, which the screenshot must beat
if go sigint; then
    host shot started-away
    sleep "$((BLANK_SECONDS + 1))"
    drapen-vm-tty switch 1 >>/tmp/switches 2>&1
    host shot started-back
    kill -INT "$(pidof drapen)"
    ended sigint
fi

for sig in hup quit; do
    if go "sig$sig"; then
        kill -"$(echo $sig | tr a-z A-Z)" "$(pidof drapen)"
        ended "sig$sig"
    fi
done

# SIGKILL cannot be caught: the terminal stays held until a switch away,
# when the kernel finds its holder gone and gives it back in text mode. At
# the keyboard: Alt+SysRq+R turns it back on, then Ctrl+Alt+F2, Ctrl+Alt+F1.
keyboard_on() { drapen-vm-tty state /dev/tty1 | grep -q "keyboard unicode"; }
if go sigkill; then
    kill -KILL "$(pidof drapen)"
    wait_for 100 test -f /tmp/sigkill.status
    state sigkill-after
    host keys alt sysrq r
    wait_for 30 keyboard_on
    state sigkill-unraw
    host keys ctrl alt f2
    drapen-vm-tty wait 2 >>/tmp/switches 2>&1
    host keys ctrl alt f1
    drapen-vm-tty wait 1 >>/tmp/switches 2>&1
    state sigkill-switched
fi

# Left in graphics mode with the keyboard off, as by a server that was
# killed with SIGKILL: the next server's orderly end gives it back usable.
drapen-vm-tty break /dev/tty1 && state broken-before
if go broken; then
    host key esc
    ended broken
fi

# Held by a live server, tty1 is not taken by a second one started from
# outside (through /dev/tty0, as over ssh), and a desktop's terminal is not
# taken either: each says so and leaves it as it was.
if go held; then
    first=$(pidof drapen)
    start intruder /bin/drapen
    wait_for 200 has_lines /tmp/intruder.out "listening on" 1 && state intruder-held
    kill -TERM $(pidof drapen | tr ' ' '\n' | grep -vx "$first")
    wait_for 100 test -f /tmp/intruder.status
    state intruder-after
    host key esc
    ended held
fi
drapen-vm-tty switch 2 >>/tmp/desktop-switches 2>&1
drapen-vm-tty hold /dev/tty2 >/tmp/holder.out 2>&1 &
holder=$!
if wait_for 50 has_lines /tmp/holder.out holding 1; then
    start desktop /bin/drapen
    wait_for 200 has_lines /tmp/desktop.out "listening on" 1 && state desktop-held /dev/tty2
    kill -TERM "$(pidof drapen)"
    wait_for 100 test -f /tmp/desktop.status
    state desktop-after /dev/tty2
    drapen-vm-tty switch 1 >>/tmp/desktop-switches 2>&1
    kill -TERM "$holder"
fi
drapen-vm-tty wait 1 >/dev/null 2>&1

if go main; then
    # Neither the terminal's own output, scrolling included, nor the
    # kernel's shows.
    (
        i=0
        while [ $i -lt 60 ]; do echo "line $i of a scrolling screen"; i=$((i + 1)); done
    ) >/dev/tty1
    echo "<2>drapen-vm: a kernel message for the console" >/dev/kmsg
    sleep 0.5
    host shot held
    sleep 1
    host shot held-later
    sleep "$((BLANK_SECONDS + 1))"  # past the console's blank time-out
    host shot blank-time
    host key a
    host shot blank-key
    start client /bin/drapen-vm-client
    wait_for 100 has_lines /tmp/client.out commit-done 1
    host shot client

    # Away on tty2: nothing is drawn, the pointer stays, keys (Escape
    # among them) are neither forwarded nor acted on, and a new client is
    # served all the same.
    drapen-vm-tty switch 2 >>/tmp/switches 2>&1
    host mouse 30 20
    type_keys x esc
    start second /bin/drapen-vm-client --at 200 150
    wait_for 100 has_lines /tmp/second.out commit-done 1
    sleep 0.5
    state main-away
    host shot away
    drapen-vm-tty switch 1 >>/tmp/switches 2>&1
    host shot back

    # Keys typed for the client reach it, and nothing reaches the shell.
    type_keys r o o t ret
    wait_for 50 has_lines /tmp/second.out "^input" 10
    host key esc
    ended main
    wait_for 50 test -f /tmp/client.status
    wait_for 50 test -f /tmp/second.status
    wait_for 100 prompts 1
    type_keys e c h o spc o k ret
    wait_for 50 prompts 2
    cat /dev/vcsa1 >/tmp/screen.vcsa

    # A server in the background of the shell on its terminal ends as
    # well as one in the foreground.
    type_keys dot spc slash b i n slash b g ret
    if wait_for 200 has_lines /tmp/background.out "listening on" 1; then
        state background-held
        host key esc
        wait_for 100 test -f /tmp/background.status
        state background-after
    fi
    # Without an input device the terminal's keyboard stays on: Ctrl-Z on
    # it must not stop a server started at the prompt, which still allows
    # every switch.
    mv /dev/input/event0 /dev/input/away0
    mv /dev/input/event1 /dev/input/away1
    type_keys dot spc slash b i n slash s u s p e n d ret
    if wait_for 200 has_lines /tmp/suspend.out "listening on" 1; then
        state suspend-held
        host keys ctrl z
        sleep 0.5
        drapen-vm-tty switch 2 >>/tmp/suspend-switches 2>&1
        drapen-vm-tty switch 1 >>/tmp/suspend-switches 2>&1
        kill -CONT "$(pidof drapen)"  # should it have stopped after all
        kill -TERM "$(pidof drapen)"
        ended suspend
    fi
    mv /dev/input/away0 /dev/input/event0
    mv /dev/input/away1 /dev/input/event1
    # Given back, the console blanks again when idle.
    sleep "$((BLANK_SECONDS + 1))"
    host shot idle
fi

# Hung up under the server, as systemd does when it starts a login prompt
# on it: tty3 still switches and is given back.
echo "tty3 is shown" >/dev/tty3
drapen-vm-tty switch 3 >/dev/null 2>&1
drapen-vm-tty session /dev/tty3 /bin/sh /bin/console_tty3.sh &
if wait_for 200 has_lines /tmp/hangup.out "listening on" 1; then
    state hangup-held /dev/tty3
    drapen-vm-tty hangup /dev/tty3
    drapen-vm-tty switch 1 >>/tmp/hangup-switches 2>&1
    drapen-vm-tty switch 3 >>/tmp/hangup-switches 2>&1
    host key esc
    wait_for 100 test -f /tmp/hangup.status
    state hangup-after /dev/tty3
    host shot restored-hangup
fi

for f in facts states sockets switches desktop-switches suspend-switches hangup-switches screen.vcsa; do
    send_file "/tmp/$f"
done
for run in frames sigterm sigint sighup sigquit sigkill broken held intruder desktop suspend main client second \
    background hangup; do
    for f in out err status; do send_file "/tmp/$run.$f"; done
done
host done
poweroff -f

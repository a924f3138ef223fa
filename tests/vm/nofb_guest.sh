#!/bin/sh
# The guest's /init for a PC whose DRM driver runs without its framebuffer
# emulation (the kernel argument drm_kms_helper.fbdev_emulation=0): booted
# with udev, it runs drapen-launch once, which must say what is missing and
# how to get it, and sends back what it printed.

export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 run /run

. /bin/guest_lib.sh

udev_boot 2 nofb
wait_for 100 test -e /sys/class/drm/card0
ls /sys/class/graphics >/tmp/graphics
start launch /bin/drapen-launch
wait_for 100 test -f /tmp/launch.status
for f in graphics launch.out launch.err launch.status; do send_file "/tmp/$f"; done
host done
poweroff -f

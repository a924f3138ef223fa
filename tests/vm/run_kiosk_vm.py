#!/usr/bin/env python3
"""System test of the kiosk on Debian booted with systemd as PID 1.

Makes (once, kept in --cache) a minimal Debian root with debootstrap,
installs the project into a copy of it, enables the kiosk and its
application as the README says, and boots it under QEMU twice: a plain
boot, in which the host kills, presses Escape, stops, starts and disables
the kiosk, starts it for a misspelt user and plugs a USB mouse in, and a
boot in which udev is
late with the framebuffer. Screenshots, tty1's text, the journal and
systemd's own figures are sent back and judged by kiosk_scenario.py.

Exit status: 0 when every check passes, 1 when one fails, 77 when QEMU,
the kernel, busybox, debootstrap or root is missing (reported as skipped)."""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True

import debian_image
import kiosk_scenario
import machine
import run_vm

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_DIR = "/usr/local/lib/drapen-vm"
log = run_vm.log

# Boot name: the kernel arguments the guest reads.
BOOTS = {"kiosk": ["drapen.boot=kiosk"], "late": ["drapen.boot=late", "drapen.hold_fb=1"]}

DRIVER_UNIT = """[Unit]
Description=the kiosk's system test, driven from the host
[Service]
ExecStart=%s/kiosk_guest.sh
StandardOutput=journal+console
[Install]
WantedBy=multi-user.target
""" % GUEST_DIR

# The application is the test's client, set as the README says a builder
# sets theirs: a drop-in that replaces ExecStart.
APP_DROP_IN = """[Service]
ExecStart=
ExecStart=%s/drapen-vm-client
""" % GUEST_DIR

# The rule that makes udev late with the framebuffer, on the boot that asks.
HOLD_RULE = 'ACTION=="add", SUBSYSTEM=="graphics", KERNEL=="fb0", PROGRAM="%s/hold-fb"\n' % GUEST_DIR
HOLD_FB = """#!/bin/sh
grep -q drapen.hold_fb=1 /proc/cmdline || exit 0
while [ ! -e /run/drapen-vm-release-fb ]; do sleep 0.2; done
exit 0
"""


def prerequisites(args):
    qemu, kernel = run_vm.machine_prerequisites(args.busybox)
    lack = debian_image.missing()
    if lack:
        run_vm.skip(lack)
    run_vm.require_programs([args.client])
    return qemu, kernel


def make_image(args, moddir):
    t = time.monotonic()
    base = debian_image.base_root(args.cache, log)
    made = time.monotonic()
    files = {
        GUEST_DIR + "/kiosk_guest.sh": (os.path.join(HERE, "kiosk_guest.sh"), 0o755),
        GUEST_DIR + "/guest_lib.sh": (os.path.join(HERE, "guest_lib.sh"), 0o644),
        GUEST_DIR + "/drapen-vm-client": (args.client, 0o755),
        GUEST_DIR + "/hold-fb": (HOLD_FB, 0o755),
        "/etc/udev/rules.d/05-drapen-vm-hold.rules": (HOLD_RULE, 0o644),
        "/etc/systemd/system/drapen-kiosk-app@kiosk.service.d/app.conf": (APP_DROP_IN, 0o644),
    }
    # The hot-plug rule, linked into /etc as the README says.
    links = {"/etc/udev/rules.d/61-drapen-kiosk.rules":
             "/usr/local/lib/udev/rules.d/61-drapen-kiosk.rules"}
    top = debian_image.stage(base, args.work, args.build, moddir, files, links,
                             {"drapen-vm-guest.service": DRIVER_UNIT},
                             ["drapen-kiosk@kiosk.service", "drapen-kiosk-app@kiosk.service",
                              "drapen-vm-guest.service"])
    image = os.path.join(args.work, "root.img")
    debian_image.disk(top, image)
    shutil.rmtree(top)
    initrd = os.path.join(args.work, "initrd.cpio")
    debian_image.initrd(initrd, args.busybox, moddir)
    log("vm: Debian root %.1f s (%s), disk image %.1f s" %
        (made - t, "made" if made - t > 5 else "kept", time.monotonic() - made))
    return image, initrd


class KioskMachine(machine.Machine):
    """The machine with a USB controller to plug devices into, and one
    request of the guest's more:
      plug DRIVER        plugs a QEMU USB device (usb-mouse, usb-kbd) in;
                         the mouse moves are then the newest mouse's"""

    def _serve(self, line):
        verb, _, rest = line.partition(" ")
        if verb != "plug":
            return super()._serve(line)
        try:
            self.qmp_call("device_add", driver=rest, bus="xhci.0", id="plugged-" + rest)
            self.ctl.send("ok\n")
        except (RuntimeError, OSError) as e:
            self.log("vm: request %r failed: %s" % (line, e))
            self.ctl.send("error %s\n" % str(e).replace("\n", " "))


def boot(name, args, qemu, kernel, image, initrd):
    work = os.path.join(args.work, name)
    os.makedirs(work)
    deadline = time.monotonic() + args.timeout
    devices = ["-drive", "file=%s,if=virtio,format=raw,snapshot=on" % image,
               "-device", "qemu-xhci,id=xhci"]
    return run_vm.run_machine(lambda sockdir: KioskMachine(
        qemu, kernel, initrd, sockdir, work, args.width, args.height, deadline, log,
        kiosk_scenario.expected_screen, kernel_console=["fbcon=map:0"], devices=devices,
        kernel_args=BOOTS[name]))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="the build directory, installed into the guest")
    p.add_argument("--client", required=True, help="the drapen-vm-client program")
    p.add_argument("--work", required=True)
    p.add_argument("--cache", required=True, help="where the Debian root is kept between runs")
    p.add_argument("--busybox", default="/bin/busybox")
    p.add_argument("--width", type=int, default=1024)
    p.add_argument("--height", type=int, default=768)
    p.add_argument("--timeout", type=float, default=300, help="hard limit for each boot, s")
    p.add_argument("--boot", choices=sorted(BOOTS), action="append",
                   help="only this boot (may be given twice); both by default")
    args = p.parse_args()

    started = time.monotonic()
    qemu, (kernel, moddir) = prerequisites(args)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    try:
        image, initrd = make_image(args, moddir)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        log("vm: FAIL: the guest could not be made: %s" % e)
        sys.exit(1)
    run_vm.run_boots(args.boot or list(BOOTS),
                     lambda name: boot(name, args, qemu, kernel, image, initrd),
                     kiosk_scenario.judge, started)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""System test of drapen-launch on a real Linux kernel with udev.

Boots the distribution kernel twice under QEMU, as a PC boots: once an
i440FX PC with its PS/2 keyboard and mouse, once a q35 PC with a USB
keyboard and mouse added (the PS/2 ones stay, as on a real PC). udev numbers the devices in the
guest. In each boot drapen-launch runs as root, as a user in the video and
input groups and as a user in neither; the host moves the mouse, types and
presses Escape, and checks screenshots, output and exit statuses. Last, the
user in the groups runs it once more on tty1 as the kiosk service does.

Exit status: 0 when every check passes, 1 when one fails, 77 when QEMU, the
kernel, busybox or udev is missing (reported as skipped)."""

import argparse
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True

import launch_image
import launch_scenario
import machine
import run_vm

HERE = os.path.dirname(os.path.abspath(__file__))

# Each boot: the PC (the older i440FX board, and the newer q35), the QEMU
# devices added to it, and how many event devices the guest must wait for
# (the kernel finds USB devices after udev has settled once): keyboard,
# power button, PC speaker, mouse, and the USB keyboard and mouse.
BOOTS = {
    "ps2": ("pc", [], 4),
    "usb": ("q35", ["-device", "qemu-xhci,id=xhci", "-device", "usb-kbd,bus=xhci.0",
                    "-device", "usb-mouse,bus=xhci.0"], 6),
}

log = run_vm.log


def prerequisites(args):
    qemu, kernel = run_vm.machine_prerequisites(args.busybox)
    lack = launch_image.missing()
    if lack:
        run_vm.skip(lack)
    run_vm.require_programs([args.server, args.launcher, args.client, args.tty])
    return qemu, kernel


def boot(name, args, qemu, kernel, moddir, initrd):
    work = os.path.join(args.work, name)
    os.makedirs(work)
    deadline = time.monotonic() + args.timeout
    board, devices, inputs = BOOTS[name]
    return run_vm.run_machine(lambda sockdir: machine.Machine(
        qemu, kernel, initrd, sockdir, work, args.width, args.height, deadline, log,
        launch_scenario.expected_screen, devices=devices,
        kernel_args=["drapen.inputs=%d" % inputs], board=board))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", required=True)
    p.add_argument("--launcher", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--tty", required=True, help="the drapen-vm-tty helper")
    p.add_argument("--work", required=True)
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
    initrd = os.path.join(args.work, "initrd.cpio")
    with open(os.path.join(HERE, "launch_guest.sh")) as f:
        script = f.read()
    launch_image.build(initrd, args.work, script, {
        "bin/drapen": args.server,
        "bin/drapen-launch": args.launcher,
        "bin/drapen-vm-client": args.client,
        "bin/drapen-vm-tty": args.tty,
        "bin/guest_lib.sh": os.path.join(HERE, "guest_lib.sh"),
    }, args.busybox, moddir)
    run_vm.run_boots(args.boot or sorted(BOOTS),
                     lambda name: boot(name, args, qemu, kernel, moddir, initrd),
                     launch_scenario.judge, started)


if __name__ == "__main__":
    main()

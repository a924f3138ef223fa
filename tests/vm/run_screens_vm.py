#!/usr/bin/env python3
"""System test of drapen on the framebuffers and pointers real machines have.

Boots the distribution kernel under QEMU once for each machine kind
(machine_kinds.py: DRM drivers' framebuffers, the BIOS's VESA modes, UEFI
firmware's) and runs that kind's cases in the one boot (screens_scenario.py):
surfaces near the corners and one a single row high, the pointer on the last
row by mouse, USB tablet or a touch screen made with uinput, a framebuffer
panned before the server starts, a panel turned by a quarter or a half.
Every screenshot is compared to the pixel with the picture due. Two kinds
boot with udev and run drapen-launch: a kiosk whose only pointer is a
calibrated touch screen, and a DRM driver without its framebuffer.

Exit status: 0 when every check passes, 1 when one fails, 77 when QEMU, the
kernel or busybox is missing (reported as skipped). A kind whose QEMU
device or firmware is missing is reported as skipped, with the reason, and
the others still run; --kind runs only the kinds named."""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True

import initramfs
import launch_image
import machine
import machine_kinds
import run_vm
import screens_scenario

HERE = os.path.dirname(os.path.abspath(__file__))
APPLETS = initramfs.BUSYBOX_APPLETS + ["mknod", "mkfifo", "mkdir", "umount", "tail", "rm"]
GUEST_SCRIPTS = {"bin/guest_lib.sh": "guest_lib.sh", "bin/screens_lib.sh": "screens_lib.sh"}

log = run_vm.log


def qemu_devices(qemu):
    out = subprocess.run([qemu, "-device", "help"], capture_output=True, text=True).stdout
    return {line.split('"')[1] for line in out.splitlines() if line.startswith('name "')}


def programs_for(args):
    programs = {guest: os.path.join(HERE, name) for guest, name in GUEST_SCRIPTS.items()}
    programs.update({
        "bin/drapen": args.server,
        "bin/drapen-vm-client": args.client,
        "bin/drapen-vm-fb": args.fb,
        "bin/drapen-vm-touch": args.touch,
    })
    return programs


def write_plan(args, kind, moddir):
    order = [initramfs.module_file_name(m) for m in initramfs.module_load_order(moddir, kind.modules)]
    path = os.path.join(args.work, "plan-" + kind.name)
    with open(path, "w") as f:
        f.write(screens_scenario.plan(kind, screens_scenario.cases_for(kind), order))
    return path


def guest_script(name):
    with open(os.path.join(HERE, name)) as f:
        return f.read()


def build_image(args, kinds, moddir):
    """One image for every kind booted without udev: all their drivers,
    and a plan for each."""
    modules = []
    for kind in kinds:
        modules += [m for m in kind.modules if m not in modules]
    programs = programs_for(args)
    for kind in kinds:
        programs["plans/" + kind.name] = write_plan(args, kind, moddir)
    initrd = os.path.join(args.work, "initrd.cpio")
    initramfs.build(initrd, guest_script("screens_guest.sh"), programs, args.busybox, moddir,
                    modules, APPLETS)
    return initrd


def build_udev_image(args, kind, moddir):
    """The image of a kind booted as a PC boots, with udev: the launcher,
    and the machine's own udev rule."""
    programs = programs_for(args)
    programs["bin/drapen-launch"] = args.launcher
    programs["plans/" + kind.name] = write_plan(args, kind, moddir)
    rule = os.path.join(args.work, "99-drapen-touch.rules")
    with open(rule, "w") as f:
        f.write(screens_scenario.CALIBRATION_RULE)
    programs["etc/udev/rules.d/99-drapen-touch.rules"] = rule
    initrd = os.path.join(args.work, "initrd-%s.cpio" % kind.name)
    launch_image.build(initrd, args.work, guest_script(kind.guest), programs, args.busybox,
                       moddir, kind.modules, launch_image.APPLETS + APPLETS)
    return initrd


def boot(kind, args, qemu, kernel, initrd):
    work = os.path.join(args.work, kind.name)
    os.makedirs(work)
    cases = screens_scenario.cases_for(kind)
    deadline = time.monotonic() + args.timeout
    return run_vm.run_machine(lambda sockdir: machine.Machine(
        qemu, kernel, initrd, sockdir, work, 800, 600, deadline, log,
        screens_scenario.Expectations(kind, cases), **kind.machine_options()))


def judge(name, shots, files):
    kind = machine_kinds.KINDS[name]
    return screens_scenario.judge(kind, screens_scenario.cases_for(kind), shots, files)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--fb", required=True, help="the drapen-vm-fb helper")
    p.add_argument("--touch", required=True, help="the drapen-vm-touch helper")
    p.add_argument("--launcher", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--busybox", default="/bin/busybox")
    p.add_argument("--timeout", type=float, default=240, help="hard limit for each boot, s")
    p.add_argument("--kind", choices=sorted(machine_kinds.KINDS), action="append",
                   help="only this kind (may be given more than once); all by default")
    args = p.parse_args()

    started = time.monotonic()
    qemu, (kernel, moddir) = run_vm.machine_prerequisites(args.busybox)
    run_vm.require_programs([args.server, args.client, args.fb, args.touch, args.launcher])
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    available = qemu_devices(qemu)
    kinds = []
    for name in args.kind or machine_kinds.KINDS:
        kind = machine_kinds.KINDS[name]
        lack = kind.missing(available) or (kind.udev and launch_image.missing())
        if lack:
            log("SKIP %s: %s" % (name, lack))
        else:
            kinds.append(kind)
    if not kinds:
        run_vm.skip("no machine kind can be had here")
    plain = [k for k in kinds if not k.udev]
    initrd = build_image(args, plain, moddir) if plain else None

    def boot_kind(name):
        kind = machine_kinds.KINDS[name]
        image = build_udev_image(args, kind, moddir) if kind.udev else initrd
        return boot(kind, args, qemu, kernel, image)

    run_vm.run_boots([k.name for k in kinds], boot_kind, judge, started)

if __name__ == "__main__":
    main()

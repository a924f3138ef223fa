#!/usr/bin/env python3
"""System test of drapen on a real Linux kernel.

Builds an initramfs with busybox, the given server, demo and test client and
the libraries they load, boots the distribution kernel under QEMU with the
standard VGA display (fbdev through the kernel's bochs driver) and the PS/2
keyboard and mouse (evdev), lets the guest run its scenario while the host
moves the mouse, presses keys and takes screenshots, and then checks what
the guest sent back.

Exit status: 0 when every check passes, 1 when one fails or the machine
does not finish in time, 77 when QEMU, the kernel or busybox is missing
(the test is then skipped, never passed). The screenshots of a failed run
are kept as PNG files and their paths printed."""

import argparse
import glob
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean when run from CTest

import console_scenario
import initramfs
import machine
import pictures
import scenario

# --scenario: what the guest runs and how the host judges it. A scenario
# module may name its own guest script, the files it needs beside it, the
# guest's terminal tool and the kernel's text console.
SCENARIOS = {"system": scenario, "console": console_scenario}

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


def log(text):
    print(text, flush=True)


def skip(reason):
    log("vm: SKIPPED: " + reason)
    sys.exit(SKIP)


def find_kernel():
    """The newest distribution kernel in /boot that has the display driver
    among its modules, as (kernel image, module directory)."""
    kernels = sorted(glob.glob("/boot/vmlinuz-*"), reverse=True)
    for image in kernels:
        version = os.path.basename(image)[len("vmlinuz-"):]
        moddir = "/lib/modules/" + version
        if glob.glob(moddir + "/kernel/drivers/gpu/drm/tiny/bochs.ko*") and \
                os.access(image, os.R_OK):
            return image, moddir
    return None


def machine_prerequisites(busybox):
    """QEMU and the kernel as (qemu, (kernel image, module directory));
    skips the test when they or a static busybox are missing."""
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        skip("qemu-system-x86_64 is not installed (Debian package qemu-system-x86)")
    kernel = find_kernel()
    if not kernel:
        skip("no readable /boot/vmlinuz-* with its modules (Debian package linux-image-amd64)")
    if not os.path.exists(busybox) or not initramfs.is_static_elf(busybox):
        skip("no static busybox at %s (Debian package busybox-static)" % busybox)
    return qemu, kernel


def require_programs(paths):
    """The programs under test must have been built: a missing one fails."""
    for path in paths:
        if not os.access(path, os.X_OK):
            log("vm: FAIL: program %s is missing" % path)
            sys.exit(1)


def run_machine(make_machine):
    """Runs the machine that make_machine(socket directory) returns to its
    end; returns it and the error that stopped it early, if any."""
    # Socket paths are short-lived and must stay short: a unix address
    # holds 108 bytes, fewer than a deep build directory may need.
    sockdir = tempfile.mkdtemp(prefix="drapen-vm-")
    vm = make_machine(sockdir)
    error = None
    try:
        vm.run()
    except (machine.Timeout, EOFError, OSError, RuntimeError) as e:
        error = "the machine did not finish: %s" % e
    finally:
        vm.stop()
        shutil.rmtree(sockdir, ignore_errors=True)
    return vm, error


def boot(args, qemu, kernel, moddir):
    """Runs the guest to its end; returns the machine and the error that
    stopped it early, if any."""
    scen = SCENARIOS[args.scenario]
    initrd = os.path.join(args.work, "initrd.cpio")
    with open(os.path.join(HERE, getattr(scen, "GUEST_SCRIPT", "guest_init.sh"))) as f:
        init_script = f.read()
    programs = {
        "bin/guest_lib.sh": os.path.join(HERE, "guest_lib.sh"),
        "bin/drapen": args.server,
        "bin/drapen-demo": args.demo,
        "bin/drapen-vm-client": args.client,
    }
    if args.tty:
        programs["bin/drapen-vm-tty"] = args.tty
    for guest_path, name in getattr(scen, "GUEST_FILES", {}).items():
        programs[guest_path] = os.path.join(HERE, name)
    initramfs.build(initrd, init_script, programs, args.busybox, moddir)
    deadline = time.monotonic() + args.timeout
    return run_machine(lambda sockdir: machine.Machine(
        qemu, kernel, initrd, sockdir, args.work, args.width, args.height, deadline, log,
        scen.expected_screen, kernel_console=getattr(scen, "KERNEL_CONSOLE", None)))


def keep_screenshots(vm):
    paths = []
    for name, picture in sorted(vm.shots.items()):
        path = os.path.join(vm.workdir, name + ".png")
        pictures.write_png(path, picture)
        paths.append(path)
    return paths


def report_boot(name, vm, error, results):
    """Logs the checks of one boot of several and keeps the guest's files
    beside its log; on a failure also the console's last lines and the
    screenshots. Returns how many checks passed and failed."""
    for scen, check, failure in results.results:
        if failure is None:
            log("PASS %s %s: %s" % (name, scen, check))
        else:
            log("FAIL %s %s: %s: %s" % (name, scen, check, failure))
    failed = len(results.failed()) + (1 if error else 0)
    for fname, body in sorted(vm.files.items()):
        if body is not None:
            with open(os.path.join(vm.workdir, fname), "wb") as f:
                f.write(body)
    if error:
        log("FAIL %s: %s" % (name, error))
    if failed:
        log("vm: %s: guest console, last lines:" % name)
        for line in vm.console_tail():
            log("  | " + line)
        for path in keep_screenshots(vm):
            log("vm: screenshot kept: " + path)
        log("vm: %s: the guest's files are kept in %s" % (name, vm.workdir))
    return len(results.results) - len(results.failed()), failed


def run_boots(names, boot, judge, started):
    """Boots each of names in turn (boot(name) gives the machine and the
    error that stopped it early), judges each (judge(name, shots, files)
    gives a Report) and reports it, then the totals; exits 0 when every
    check passed."""
    passed = failed = 0
    for name in names:
        t = time.monotonic()
        vm, error = boot(name)
        p, f = report_boot(name, vm, error, judge(name, vm.shots, vm.files))
        passed, failed = passed + p, failed + f
        log("vm: %s boot: %.1f s, %s" % (name, time.monotonic() - t, vm.accel))
    log("vm: %.1f s in all; %d passed, %d failed" % (time.monotonic() - started, passed, failed))
    sys.exit(0 if failed == 0 else 1)


def report(vm, error, started, scen):
    results = scen.judge(vm.shots, vm.files)
    for scen, name, failure in results.results:
        if failure is None:
            log("PASS %s: %s" % (scen, name))
        else:
            log("FAIL %s: %s: %s" % (scen, name, failure))
    failed = results.failed()
    if error:
        log("FAIL vm: " + error)
    if failed or error:
        log("vm: guest console, last lines:")
        for line in vm.console_tail():
            log("  | " + line)
        for path in keep_screenshots(vm):
            log("vm: screenshot kept: " + path)
    passed = len(results.results) - len(failed)
    log("vm: %.1f s, %s" % (time.monotonic() - started, vm.accel))
    log("vm: %d passed, %d failed" % (passed, len(failed) + (1 if error else 0)))
    return not failed and not error


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", required=True)
    p.add_argument("--demo", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--tty", help="the guest's terminal tool, for the console scenario")
    p.add_argument("--scenario", choices=sorted(SCENARIOS), default="system")
    p.add_argument("--work", required=True, help="directory for the image, logs, screenshots")
    p.add_argument("--busybox", default="/bin/busybox")
    p.add_argument("--width", type=int, default=1024)
    p.add_argument("--height", type=int, default=768)
    p.add_argument("--timeout", type=float, default=240, help="hard limit for the machine, s")
    p.add_argument("--save-demo", metavar="PNG",
                   help="when every check passes, save the demo's screenshot here")
    args = p.parse_args()

    started = time.monotonic()
    qemu, (kernel, moddir) = machine_prerequisites(args.busybox)
    require_programs([args.server, args.demo, args.client] + ([args.tty] if args.tty else []))
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    vm, error = boot(args, qemu, kernel, moddir)
    ok = report(vm, error, started, SCENARIOS[args.scenario])
    if ok and args.save_demo and "demo" in vm.shots:
        pictures.write_png(args.save_demo, vm.shots["demo"])
        log("vm: demo screenshot saved as " + args.save_demo)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

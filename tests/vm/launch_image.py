"""The guest image of the launcher's system test: the same busybox base as
the other scenarios, plus what a PC's boot has and they leave out: the
distribution's udev daemon with its rules and hardware database, the kernel
modules for the display, PS/2 and USB input, the power button and the PC
speaker, indexed with depmod so that udev loads them by alias as on any
install, and the users and groups the devices are given to.

Nothing here loads a module by hand or names a device node: udev numbers
the event devices, as it would on a real machine."""

import glob
import os
import shutil
import subprocess

import initramfs

# Drivers for what the emulated PC has; udev loads the ones whose hardware
# it finds.
MODULES = ["bochs", "psmouse", "evdev", "button", "pcspkr", "xhci_pci", "usbhid", "hid_generic"]

APPLETS = initramfs.BUSYBOX_APPLETS + ["su", "id", "chmod", "stat", "readlink"]

UDEVADM = "/bin/udevadm"
RULES = "/lib/udev/rules.d"
HWDB = ["/lib/udev/hwdb.bin", "/etc/udev/hwdb.bin"]

# The users of the scenario: root, a user in video and input, and one in
# neither. The group numbers are Debian's.
GROUPS = """root:x:0:
tty:x:5:
disk:x:6:
kmem:x:15:
dialout:x:20:
cdrom:x:24:
audio:x:29:
video:x:44:dora
plugdev:x:46:
users:x:100:
input:x:105:dora
kvm:x:106:
render:x:107:
sgx:x:108:
dora:x:1000:
nemo:x:1001:
"""
PASSWD = """root:x:0:0:root:/root:/bin/sh
dora:x:1000:1000:Dora:/tmp:/bin/sh
nemo:x:1001:1001:Nemo:/tmp:/bin/sh
"""


def missing():
    """What the image needs from the host and the host lacks, or None."""
    if not os.access(UDEVADM, os.X_OK):
        return "no %s (Debian package udev)" % UDEVADM
    if not hwdb():
        return "no udev hardware database (run systemd-hwdb update)"
    if not shutil.which("depmod") and not os.access("/sbin/depmod", os.X_OK):
        return "no depmod (Debian package kmod)"
    return None


def hwdb():
    return next((p for p in HWDB if os.path.exists(p)), None)


def depmod():
    return shutil.which("depmod") or "/sbin/depmod"


def modules_tree(stage, moddir, modules=MODULES):
    """Copies the modules (decompressed, with their dependencies) into
    stage/lib/modules/VERSION in the kernel's own layout and indexes them
    there; returns the files to put in the image, relative to stage."""
    version = os.path.basename(moddir.rstrip("/"))
    root = os.path.join(stage, "lib/modules", version)
    for mod in initramfs.module_load_order(moddir, modules):
        name, body = initramfs.read_module(os.path.join(moddir, mod))
        dest = os.path.join(root, os.path.dirname(mod), name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(body)
    for meta in ("modules.builtin", "modules.builtin.modinfo", "modules.order"):
        src = os.path.join(moddir, meta)
        if os.path.exists(src):
            shutil.copy(src, root)
    subprocess.run([depmod(), "-b", stage, version], check=True)
    files = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            files.append(os.path.relpath(os.path.join(dirpath, n), stage))
    return sorted(files)


def build(out_path, work, init_script, programs, busybox, moddir, modules=MODULES,
          applets=APPLETS):
    """Writes the image to out_path; programs maps a guest path to a host
    file, among them any udev rules of the machine's own."""
    arc = initramfs.Archive()
    for d in ("bin", "dev", "proc", "sys", "tmp", "run", "etc/udev/rules.d", "lib/udev/rules.d"):
        arc.directory(d)
    arc.char_device("dev/console", 5, 1)
    arc.file("init", init_script.encode())
    with open(busybox, "rb") as f:
        arc.file("bin/busybox", f.read())
    for applet in sorted(set(applets)):
        arc.symlink("bin/" + applet, "busybox")

    programs = dict(programs)
    programs["bin/udevadm"] = UDEVADM
    libs = set()
    for guest_path, host_path in programs.items():
        with open(host_path, "rb") as f:
            arc.file(guest_path, f.read())
        libs.update(initramfs.shared_libraries(host_path))
    for lib in sorted(libs):
        with open(lib, "rb") as f:
            arc.file(lib, f.read())
    arc.symlink("lib/systemd/systemd-udevd", "/bin/udevadm")

    for rule in sorted(glob.glob(RULES + "/*.rules")):
        with open(rule, "rb") as f:
            arc.file(rule, f.read(), 0o644)
    with open(hwdb(), "rb") as f:
        arc.file("lib/udev/hwdb.bin", f.read(), 0o644)

    arc.file("etc/passwd", PASSWD.encode(), 0o644)
    arc.file("etc/group", GROUPS.encode(), 0o644)
    arc.file("etc/nsswitch.conf", b"passwd: files\ngroup: files\nshadow: files\n", 0o644)

    stage = os.path.join(work, "stage")
    shutil.rmtree(stage, ignore_errors=True)
    for rel in modules_tree(stage, moddir, modules):
        with open(os.path.join(stage, rel), "rb") as f:
            arc.file(rel, f.read(), 0o644)

    with open(out_path, "wb") as f:
        f.write(arc.finish())

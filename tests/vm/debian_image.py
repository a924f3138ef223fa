"""The guest of the kiosk's system test: a Debian system as a kiosk builder
has one, booted by systemd as PID 1 from a disk.

The root is made by debootstrap from Debian's packages, of the release the
host runs (so that the programs built here find the same libraries there),
with nothing but the minimal base, systemd, udev and the login prompt that
comes with them. It takes about half a minute and is kept in the build
directory, made again only when what it is made of changes. Each run then
copies it (hard links, so at no cost), installs the project into the copy
under /usr/local as `cmake --install` does, enables the kiosk as the README
says, adds the test's own driver, and writes the copy to an ext4 disk
image. The machine boots the host's kernel with a small initramfs that
loads the disk's drivers, mounts it and hands over to systemd; the disk is
opened by QEMU in snapshot mode, so every boot starts from the same image."""

import os
import re
import shutil
import subprocess

import initramfs
import launch_image

# Everything the base is made of; a change here makes it again.
PACKAGES = ["systemd", "systemd-sysv", "udev"]
VARIANT = "minbase"
# Setting-up steps run in the new root; their text is part of the key too.
SETUP = [
    # The kiosk's user, as the README makes it.
    ["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
     "kiosk"],
    # The kernel's console is the first serial port, for the host's log;
    # no login prompt there, and no package timers, to keep the boot short.
    ["systemctl", "mask", "serial-getty@ttyS0.service", "apt-daily.timer",
     "apt-daily-upgrade.timer"],
]
HOSTNAME = "kiosk"

# Drivers in the initramfs for the root disk: virtio PCI, the block device
# and ext4 with the checksum it asks the crypto layer for by name, each
# after what it depends on.
DISK_MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]

INIT = """#!/bin/sh
# Mounts the root disk and hands over to systemd.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r mod; do insmod "/lib/modules/$mod"; done </lib/modules/load-order
n=100
while [ ! -b /dev/vda ] && [ $n -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
mkdir -p /newroot
mount -t ext4 -o rw /dev/vda /newroot || { echo "initramfs: no root disk"; poweroff -f; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
"""

INIT_APPLETS = ["sh", "mount", "umount", "insmod", "sleep", "mkdir", "echo", "poweroff",
                "switch_root", "["]


def missing():
    """What making the guest needs from the host and the host lacks, or
    None."""
    if os.geteuid() != 0:
        return "debootstrap needs root to make the Debian root"
    for prog, package in (("debootstrap", "debootstrap"), ("mkfs.ext4", "e2fsprogs"),
                          ("systemctl", "systemd")):
        if not shutil.which(prog) and not os.access("/usr/sbin/" + prog, os.X_OK):
            return "no %s (Debian package %s)" % (prog, package)
    if not release():
        return "the host's Debian release is unknown (no VERSION_CODENAME in /etc/os-release)"
    return launch_image.missing()


def release():
    try:
        with open("/etc/os-release") as f:
            m = re.search(r"^VERSION_CODENAME=(\w+)", f.read(), re.M)
    except OSError:
        return None
    return m.group(1) if m else None


def mirror():
    """The Debian mirror apt is set up with here: the first deb source of
    the release, in either of apt's formats."""
    suite = release()
    texts = []
    for d, names in (("/etc/apt", ["sources.list"]), ("/etc/apt/sources.list.d", None)):
        try:
            names = names or sorted(os.listdir(d))
        except OSError:
            continue
        for n in names:
            try:
                with open(os.path.join(d, n)) as f:
                    texts.append(f.read())
            except OSError:
                pass
    for text in texts:
        for m in re.finditer(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+" + suite + r"\s", text, re.M):
            return m.group(1)
        for stanza in re.split(r"\n\s*\n", text):
            uri = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
            suites = re.search(r"^Suites:(.*)$", stanza, re.M)
            if uri and suites and suite in suites.group(1).split():
                return uri.group(1)
    return "http://deb.debian.org/debian"


def key():
    return repr((release(), VARIANT, PACKAGES, SETUP, HOSTNAME))


def base_root(cache, log):
    """The Debian root in cache, made unless the one there was made of the
    same things; returns its path."""
    root = os.path.join(cache, "root")
    stamp = os.path.join(cache, "stamp")
    try:
        with open(stamp) as f:
            if f.read() == key():
                return root
    except OSError:
        pass
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(cache)
    fresh = root + ".new"
    url = mirror()
    log("vm: making the Debian root with debootstrap from %s (kept in %s)" % (url, cache))
    with open(os.path.join(cache, "debootstrap.log"), "wb") as out:
        done = subprocess.run(["debootstrap", "--variant=" + VARIANT,
                               "--include=" + ",".join(PACKAGES), release(), fresh, url],
                              stdout=out, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise RuntimeError("debootstrap failed (status %d), see %s" %
                           (done.returncode, os.path.join(cache, "debootstrap.log")))
    for step in SETUP:
        subprocess.run(["chroot", fresh] + step, check=True, capture_output=True)
    replace(os.path.join(fresh, "etc/hostname"), HOSTNAME + "\n")
    os.rename(fresh, root)
    with open(stamp, "w") as f:
        f.write(key())
    return root


def replace(path, text, mode=0o644):
    """Writes a file of the copy anew: it may be a hard link into the base."""
    if os.path.lexists(path):
        os.unlink(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def stage(base, work, build_dir, moddir, files, links, units, enable):
    """A copy of base in work/stage with the project installed under
    /usr/local, the kernel's modules, files (guest path -> (host path or
    text, mode)), links (guest path -> target), units (name -> text, put in
    /etc/systemd/system) and the units in enable enabled; returns its
    path."""
    top = os.path.join(work, "stage")
    shutil.rmtree(top, ignore_errors=True)
    subprocess.run(["cp", "-al", base, top], check=True)
    env = dict(os.environ, DESTDIR=top)
    subprocess.run(["cmake", "--install", build_dir, "--prefix", "/usr/local"], env=env,
                   check=True, capture_output=True)
    launch_image.modules_tree(top, moddir)
    for guest, (source, mode) in files.items():
        dest = os.path.join(top, guest.lstrip("/"))
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy(source, dest)
            os.chmod(dest, mode)
        else:
            replace(dest, source, mode)
    for guest, target in links.items():
        os.symlink(target, os.path.join(top, guest.lstrip("/")))
    for name, text in units.items():
        replace(os.path.join(top, "etc/systemd/system", name), text)
    subprocess.run(["systemctl", "--root=" + top, "enable"] + enable, check=True,
                   capture_output=True)
    return top


def disk(top, path):
    """An ext4 image of the tree top, with room to spare for the journal
    and the test's own files."""
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", top, path, "1G"], check=True,
                   capture_output=True)


def initrd(path, busybox, moddir):
    initramfs.build(path, INIT, {}, busybox, moddir, DISK_MODULES, INIT_APPLETS)

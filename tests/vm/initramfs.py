"""Builds the guest's initramfs: an uncompressed newc cpio archive holding
busybox, the programs under test with the shared libraries they load, the
kernel modules for the display and the mouse, and the scenario as /init.

Everything is written from Python so that no cpio or fakeroot is needed on
the host, and every entry is owned by root whatever user builds it."""

import gzip
import lzma
import os
import shutil
import struct
import subprocess

# Modules the guest loads, in this order: the display driver (whose fbdev
# emulation gives /dev/fb0), then the mouse, then evdev, so that the keyboard
# built into the kernel becomes event0 and the mouse event1.
GUEST_MODULES = ["bochs", "psmouse", "evdev"]

BUSYBOX_APPLETS = [
    "sh", "mount", "insmod", "cat", "echo", "sleep", "grep", "stty", "base64",
    "basename", "kill", "pidof", "poweroff", "test", "[", "wc", "sed", "tr",
    "dmesg", "ls",
]


class Archive:
    """A newc cpio archive assembled in memory."""

    def __init__(self):
        self.data = bytearray()
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, body=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1],
                  len(name_bytes), 0]
        self.ino += 1
        self.data += b"070701" + b"".join(b"%08X" % f for f in fields)
        self.data += name_bytes
        self._pad()
        self.data += body
        self._pad()

    def _pad(self):
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, path):
        path = path.strip("/")
        if not path or path in self.dirs:
            return
        self.directory(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, 0o040755)

    def file(self, path, body, mode=0o755):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, 0o100000 | mode, body)

    def symlink(self, path, target):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, 0o120777, target.encode())

    def char_device(self, path, major, minor):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, 0o020600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def shared_libraries(binary):
    """The libraries (and the loader) that the dynamic linker loads for
    binary, as ldd lists them; nothing for a static binary."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True)
    libs = []
    for line in out.stdout.splitlines():
        words = line.split()
        if "=>" in words:
            target = words[words.index("=>") + 1]
            if target.startswith("/"):
                libs.append(target)
        elif words and words[0].startswith("/"):
            libs.append(words[0])
    return libs


def is_static_elf(path):
    """True when path is an ELF executable without a program interpreter."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return False
        phoff, = struct.unpack_from("<Q", head, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", head, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    types = [struct.unpack_from("<I", table, i * phentsize)[0] for i in range(phnum)]
    return 3 not in types  # PT_INTERP


def module_load_order(moddir, names):
    """Module files (relative to moddir) for names, each after the modules it
    depends on, following the kernel's modules.dep."""
    deps = {}
    with open(os.path.join(moddir, "modules.dep")) as f:
        for line in f:
            mod, _, rest = line.partition(":")
            deps[mod] = rest.split()
    by_name = {}
    for mod in deps:
        base = os.path.basename(mod).split(".ko")[0]
        by_name[base.replace("-", "_")] = mod
    order = []

    def visit(mod):
        if mod in order:
            return
        for dep in reversed(deps[mod]):
            visit(dep)
        order.append(mod)

    for name in names:
        visit(by_name[name])
    return order


def module_file_name(path):
    """The name of a module's file in the guest, decompressed."""
    name = os.path.basename(path)
    for ext in (".xz", ".gz", ".zst"):
        if name.endswith(ext):
            return name[:-len(ext)]
    return name


def read_module(path):
    """The plain ELF of a kernel module and its file name, decompressing the
    .xz, .gz or .zst files that newer kernels ship, since busybox insmod
    hands the bytes to the kernel as they are."""
    name = os.path.basename(path)
    with open(path, "rb") as f:
        body = f.read()
    if name.endswith(".xz"):
        return name[:-3], lzma.decompress(body)
    if name.endswith(".gz"):
        return name[:-3], gzip.decompress(body)
    if name.endswith(".zst"):
        if not shutil.which("zstd"):
            raise RuntimeError("%s is zstd-compressed and zstd is not installed" % path)
        out = subprocess.run(["zstd", "-dc", path], capture_output=True, check=True)
        return name[:-4], out.stdout
    return name, body


def build(out_path, init_script, programs, busybox, moddir, modules=GUEST_MODULES,
          applets=BUSYBOX_APPLETS):
    """Writes the archive to out_path. programs maps a guest path to a host
    file; moddir is the kernel's /lib/modules/VERSION; modules are those to
    ship, whose files lib/modules/load-order lists in an order that loads."""
    arc = Archive()
    for d in ("bin", "dev", "proc", "sys", "tmp", "lib/modules"):
        arc.directory(d)
    arc.char_device("dev/console", 5, 1)
    arc.file("init", init_script.encode())

    with open(busybox, "rb") as f:
        arc.file("bin/busybox", f.read())
    for applet in applets:
        arc.symlink("bin/" + applet, "busybox")

    libs = set()
    for guest_path, host_path in programs.items():
        with open(host_path, "rb") as f:
            arc.file(guest_path, f.read())
        libs.update(shared_libraries(host_path))
    for lib in sorted(libs):
        with open(lib, "rb") as f:
            arc.file(lib, f.read())

    names = []
    for mod in module_load_order(moddir, modules):
        base, body = read_module(os.path.join(moddir, mod))
        arc.file("lib/modules/" + base, body, 0o644)
        names.append(base)
    arc.file("lib/modules/load-order", ("\n".join(names) + "\n").encode(), 0o644)

    with open(out_path, "wb") as f:
        f.write(arc.finish())

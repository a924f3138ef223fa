"""The virtual machine as the host drives it: starts QEMU with the standard
VGA display and the PC's PS/2 keyboard and mouse, connects to its monitor
(QMP) and to the guest's second serial port, and carries out the guest's
requests until the guest says it is done or the deadline passes.

Both sockets are served by the host and QEMU connects to them as a client,
so nothing is lost before the host is listening. The kernel console goes to
the first serial port, which QEMU writes to a file."""

import base64
import json
import os
import select
import socket
import subprocess
import time

import pictures

# The emulated display copies the framebuffer's shadow from a worker, some
# tens of ms late, and under emulation the guest itself may lag. A screenshot
# is therefore retaken until it shows what is expected (the picture due, or
# a picture that passes a test), for a few seconds at most; the last one is
# kept either way. Without an expectation it is taken once two dumps in a
# row agree.
SHOT_INTERVAL = 0.1
SHOT_PATIENCE = 5.0


class Timeout(Exception):
    pass


class LineSocket:
    """A connected stream socket read line by line against a deadline."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.buf = b""

    def readline(self):
        while b"\n" not in self.buf:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise Timeout("no answer before the deadline")
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode(errors="replace").rstrip("\r")

    def send(self, text):
        self.sock.sendall(text.encode())


def choose_accel():
    """KVM only where the CPU offers hardware virtualisation; /dev/kvm alone
    may exist without being able to boot a kernel."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(f.read().split())
    except OSError:
        flags = set()
    if ({"vmx", "svm"} & flags) and os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "kvm"
    return "tcg"


class Machine:
    def __init__(self, qemu, kernel, initrd, sockdir, workdir, width, height, deadline,
                 log, expect, kernel_console=None, devices=(), kernel_args=(),
                 board="pc", display=None, firmware=None):
        self.qemu = qemu
        self.kernel = kernel
        self.initrd = initrd
        self.sockdir = sockdir
        self.workdir = workdir
        self.width = width
        self.height = height
        self.deadline = deadline
        self.log = log
        # (name, width, height) -> the picture due, a test that the picture
        # due passes, or None
        self.expect = expect
        # Kernel arguments for the text console; by default it is kept off
        # fb0 (mapped to a framebuffer that does not exist), its cursor off.
        self.kernel_console = kernel_console or ["fbcon=map:1", "vt.global_cursor_default=0"]
        self.devices = list(devices)  # further QEMU device options
        self.kernel_args = list(kernel_args)  # further kernel arguments, for the guest
        self.board = board  # QEMU's machine type: pc (i440FX) or q35
        # The display adapter's QEMU options; by default the standard VGA
        # at the size asked for, which the kernel's bochs driver runs.
        self.display = list(display or [
            "-device", "VGA,edid=on,xres=%d,yres=%d" % (width, height)])
        self.firmware = firmware  # a UEFI firmware image in place of the BIOS
        self.accel = choose_accel()
        self.console_path = os.path.join(workdir, "console.log")
        self.shots = {}   # name -> (width, height, rgb bytes)
        self.files = {}   # name -> bytes, or None when the guest had none
        self.done = False
        self.heard = False  # a request of the guest's has come
        self.proc = None

    def command_line(self, ctl_path, qmp_path):
        # The serial port comes last, so it stays the system console.
        append = " ".join(self.kernel_console + self.kernel_args + [
            "console=ttyS0,115200", "rdinit=/init", "panic=-1", "loglevel=4",
        ])
        cpu = ["-cpu", "host"] if self.accel == "kvm" else []
        bios = ["-bios", self.firmware] if self.firmware else []
        return [
            self.qemu, "-machine", self.board, "-accel", self.accel, *cpu, "-m", "512",
            "-smp", "1", "-nodefaults", "-no-user-config", "-no-reboot", *bios,
            "-kernel", self.kernel, "-initrd", self.initrd, "-append", append,
            *self.display,
            "-display", "none",
            "-chardev", "file,id=con,path=" + self.console_path, "-serial", "chardev:con",
            "-chardev", "socket,id=ctl,path=" + ctl_path, "-serial", "chardev:ctl",
            "-chardev", "socket,id=qmp,path=" + qmp_path, "-mon", "chardev=qmp,mode=control",
            *self.devices,
        ]

    def _listen(self, name):
        path = os.path.join(self.sockdir, name)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.listen(1)
        return s, path

    def _accept(self, listener):
        """Waits for QEMU to connect, giving up early if QEMU has ended."""
        listener.settimeout(0.2)
        try:
            while True:
                try:
                    conn, _ = listener.accept()
                    return LineSocket(conn, self.deadline)
                except socket.timeout:
                    if self.proc.poll() is not None:
                        raise EOFError("QEMU ended with status %d: %s" %
                                       (self.proc.returncode, self.qemu_output()))
                    if time.monotonic() > self.deadline:
                        raise Timeout("QEMU did not connect")
        finally:
            listener.close()

    def qemu_output(self):
        try:
            with open(os.path.join(self.workdir, "qemu.err"), errors="replace") as f:
                return f.read().strip()
        except OSError:
            return ""

    def run(self):
        """Boots the guest and serves it until it is done. Raises Timeout or
        EOFError when the guest or QEMU stops answering."""
        ctl_listener, ctl_path = self._listen("ctl.sock")
        qmp_listener, qmp_path = self._listen("qmp.sock")
        argv = self.command_line(ctl_path, qmp_path)
        self.log("vm: starting QEMU (%s): %s" % (self.accel, " ".join(argv)))
        self.qemu_err = open(os.path.join(self.workdir, "qemu.err"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=self.qemu_err, stderr=subprocess.STDOUT)
        self.ctl = self._accept(ctl_listener)
        self.qmp = self._accept(qmp_listener)
        self._qmp_start()
        while not self.done:
            self._serve(self.ctl.readline())

    def stop(self):
        """Ends QEMU: the guest powers itself off after "done"; past that or
        on a failure QEMU is killed."""
        if self.proc is None:
            return
        try:
            self.proc.wait(timeout=max(1.0, min(10.0, self.deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.qemu_err.close()

    # --- the monitor ---------------------------------------------------------

    def _qmp_start(self):
        greeting = json.loads(self.qmp.readline())
        if "QMP" not in greeting:
            raise EOFError("no QMP greeting")
        self.qmp_call("qmp_capabilities")

    def qmp_call(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.qmp.send(json.dumps(msg) + "\n")
        while True:
            reply = json.loads(self.qmp.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError("QMP %s: %s" % (command, reply["error"].get("desc")))
            # Anything else is an asynchronous event; it answers nothing.

    def _send_events(self, events):
        self.qmp_call("input-send-event", events=events)

    # --- the guest's requests ------------------------------------------------

    def _serve(self, line):
        verb, _, rest = line.partition(" ")
        handler = {
            "note": self._note, "shot": self._shot, "mouse": self._mouse, "tablet": self._tablet,
            "key": self._key, "keys": self._keys, "put": self._put, "missing": self._missing,
            "done": self._done,
        }.get(verb)
        if handler is None and not self.heard:
            # UEFI firmware writes its console to every serial port before
            # the guest's first request; an answer would be read as one.
            self.log("vm: ignored before the guest's first request: %r" % line)
            return
        self.heard = True
        if handler is None:
            self.log("vm: unknown request from the guest: %r" % line)
            self.ctl.send("error unknown request\n")
            return
        try:
            handler(rest)
            self.ctl.send("ok\n")
        except (RuntimeError, OSError, ValueError) as e:
            self.log("vm: request %r failed: %s" % (line, e))
            self.ctl.send("error %s\n" % str(e).replace("\n", " "))

    def _note(self, text):
        self.log("vm: guest: " + text)

    def _dump(self, path):
        self.qmp_call("screendump", filename=path)
        try:
            return pictures.read_ppm(path)
        finally:
            os.unlink(path)

    def _shot(self, name):
        path = os.path.join(self.workdir, name + ".ppm")
        give_up = time.monotonic() + SHOT_PATIENCE
        previous = None
        while True:
            current = self._dump(path)
            wanted = self.expect(name, current[0], current[1])
            due = wanted(current) if callable(wanted) else current == (wanted or previous)
            if due or time.monotonic() > give_up:
                break
            previous = current
            time.sleep(SHOT_INTERVAL)
        self.shots[name] = current

    def _mouse(self, rest):
        dx, dy = (int(v) for v in rest.split())
        self._send_events([
            {"type": "rel", "data": {"axis": "x", "value": dx}},
            {"type": "rel", "data": {"axis": "y", "value": dy}},
        ])

    def _tablet(self, rest):
        # Absolute positions on the emulated tablet's own scale, 0..32767,
        # which its axes report as they are.
        x, y = (int(v) for v in rest.split())
        self._send_events([
            {"type": "abs", "data": {"axis": "x", "value": x}},
            {"type": "abs", "data": {"axis": "y", "value": y}},
        ])

    def _key(self, qcode):
        # A key held on this emulated keyboard does not repeat (even a
        # one-second hold gives one press and one release), so the guest
        # sees exactly these two, however slow it is.
        key = {"type": "qcode", "data": qcode}
        self._send_events([
            {"type": "key", "data": {"down": True, "key": key}},
            {"type": "key", "data": {"down": False, "key": key}},
        ])

    def _keys(self, qcodes):
        # A chord: pressed in order, released in the reverse order.
        keys = [{"type": "qcode", "data": q} for q in qcodes.split()]
        self._send_events([{"type": "key", "data": {"down": True, "key": k}} for k in keys] +
                          [{"type": "key", "data": {"down": False, "key": k}} for k in reversed(keys)])

    def _put(self, name):
        chunks = []
        while True:
            line = self.ctl.readline()
            if line == ".":
                break
            chunks.append(line)
        self.files[name] = base64.b64decode("".join(chunks))

    def _missing(self, name):
        self.files[name] = None

    def _done(self, _):
        self.done = True

    def console_tail(self, lines=40):
        try:
            with open(self.console_path, errors="replace") as f:
                return f.read().splitlines()[-lines:]
        except OSError:
            return []

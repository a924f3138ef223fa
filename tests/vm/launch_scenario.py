"""What a user must see from drapen-launch on a PC that udev has set up:
the keyboard and pointer it chooses and those it passes over, the server
running on them (the pointer moved by exactly the injected motion on the
screen, the typed key at the client, Escape ending it with status 0), and
for a user in neither device group the explanation and status 1."""

import re

from pictures import Canvas
from scenario import CLIENT, Report, client_pixel, pointer_after

MOVE = (20, 10)
EV_KEY, EV_REL, REL_X, REL_Y, KEY_A = 1, 2, 0, 1, 30
CLIENT_ID = 1
# The runs whose server must start, and the user each runs as.
RUNS = {"root": "root", "dora": "dora", "kiosk": "dora"}
HELD = "display graphics keyboard off switching process"
GIVEN_BACK = "display text keyboard unicode switching auto"
LAUNCHER = "drapen-launch: "

# Device names as the kernel gives them.
AT_KEYBOARD = "AT Translated Set 2 keyboard"
PS2_MOUSE = "ImExPS/2 Generic Explorer Mouse"
USB_KEYBOARD = "QEMU QEMU USB Keyboard"
USB_MOUSE = "QEMU QEMU USB Mouse"

# For each boot: the keyboard and pointer the launcher must choose, and the
# ones of each kind it must pass over, with the reason it must give.
CHOICES = {
    "ps2": {"keyboard": AT_KEYBOARD, "pointer": PS2_MOUSE, "passed": []},
    "usb": {"keyboard": USB_KEYBOARD, "pointer": USB_MOUSE, "passed": [
        ("keyboard", AT_KEYBOARD, "PS/2; an external device is preferred"),
        ("pointer", PS2_MOUSE, "PS/2; an external device is preferred")]},
}


def expected_screen(name, width, height):
    """After the motion: the client's surface, and the pointer moved from
    the centre by exactly the injected motion."""
    if not name.startswith("moved_"):
        return None
    x, y, w, h = CLIENT
    canvas = Canvas(width, height)
    canvas.surface(x, y, w, h, client_pixel)
    canvas.pointer(*pointer_after(width, height, [MOVE]))
    return canvas.picture()


class Judge:
    def __init__(self, boot, shots, files, report):
        self.boot = boot
        self.shots = shots
        self.files = files
        self.report = report
        self.facts = {}
        self.links = {}
        for line in self.text("facts").splitlines():
            key, _, value = line.partition(" ")
            if key == "link":
                link, _, target = value.partition(" ")
                self.links.setdefault(target.split("/")[-1], []).append(link)
            else:
                self.facts[key] = value
        self.width = self.height = None

    def text(self, name):
        body = self.files.get(name)
        return "" if body is None else body.decode(errors="replace")

    def node(self, name):
        """The event node udev gave the device of that name, or None."""
        for key, value in self.facts.items():
            if re.fullmatch(r"event\d+", key) and value == name:
                return key
        return None

    def describe(self, name):
        node = self.node(name)
        links = self.links.get(node, [])
        stable = next((l for l in sorted(links) if "/by-id/" in l), None) or \
            next((l for l in sorted(links) if "/by-path/" in l), "no stable name")
        return '/dev/input/%s "%s" (%s)' % (node, name, stable)

    def choice_lines(self):
        c = CHOICES[self.boot]
        lines = [LAUNCHER + "keyboard " + self.describe(c["keyboard"]) + "\n",
                 LAUNCHER + "pointer " + self.describe(c["pointer"]) + "\n"]
        for kind, name, reason in c["passed"]:
            lines.append(LAUNCHER + "passed over %s %s: %s\n" % (kind, self.describe(name), reason))
        return lines

    # --- the checks ----------------------------------------------------------

    def boot_facts(self):
        s = "udev"
        mode = re.match(r"U:(\d+)x(\d+)", self.facts.get("fb_mode", ""))
        if not mode:
            self.report.check(s, "kernel reports fb0", "no framebuffer mode")
            return False
        self.width, self.height = int(mode.group(1)), int(mode.group(2))
        # What the server alone would read: not the devices a user handles.
        # The PC speaker and the power button probe side by side, in either
        # order from boot to boot, so event1 may be either.
        pair = (self.facts.get("event0"), self.facts.get("event1"))
        self.report.check(s, "event0 and event1 as udev numbers them",
                          None if pair[0] == AT_KEYBOARD and pair[1] in ("Power Button", "PC Speaker")
                          else "got %r, expected the keyboard and the power button or the speaker" % (pair,))
        c = CHOICES[self.boot]
        self.report.check(s, "the chosen devices exist", None if self.node(c["keyboard"]) and
                          self.node(c["pointer"]) else "not in %r" % self.facts)
        modes = {k: v for k, v in self.facts.items() if k.endswith(".mode")}
        self.report.equal(s, "udev gives the nodes to input and video",
                          sorted(set(modes.values())), ["root:input 660", "root:video 660"])
        self.report.equal(s, "users and groups", (self.facts.get("id_dora"), self.facts.get("id_nemo")),
                          ("uid=1000(dora) gid=1000(dora) groups=44(video),105(input),1000(dora)",
                           "uid=1001(nemo) gid=1001(nemo) groups=1001(nemo)"))
        return True

    def listing(self):
        s = "list"
        kinds = {AT_KEYBOARD: "keyboard", "Power Button": "keys", "PC Speaker": "nothing useful",
                 PS2_MOUSE: "mouse, pointer by relative motion",
                 USB_KEYBOARD: "keyboard", USB_MOUSE: "mouse, pointer by relative motion"}
        for who, access in (("root", "may open"),
                            ("nemo", "may not open (Permission denied, group input)")):
            got = {}
            for line in self.text("list_%s.out" % who).splitlines():
                m = re.fullmatch(r'(/dev/input/event\d+) "(.*)" \S+ (\S+): (.*); (.*)', line)
                if m:
                    got[m.group(2)] = (m.group(1), m.group(4), m.group(5))
            want = {}
            for name, kind in kinds.items():
                node = self.node(name)
                if node:
                    want[name] = ("/dev/input/" + node, kind, access)
            self.report.equal(s, "every device with its class and access, as " + who, got, want)

    def run(self, who):
        s = "as the kiosk" if who == "kiosk" else "as " + who
        x, y, w, h = CLIENT
        geometry = "drapen: %dx%d, 32 bpp, stride %d\n" % (self.width, self.height, self.width * 4)
        out = [re.sub(r"\(shm \d+\)", "(shm N)", l)
               for l in self.text("launch_%s.out" % who).splitlines(keepends=True)]
        self.report.equal(s, "launcher and server output", out, self.choice_lines() + [
            LAUNCHER + 'framebuffer /dev/fb0 "bochs-drmdrmfb": %s\n' % self.mode(),
            LAUNCHER + "starting /bin/drapen\n",
            geometry,
            "drapen: listening on /tmp/drapen.sock\n",
            "drapen: client 0 connected\n",
            "drapen: client 0 speaks v0\n",
            "drapen: surface %d %dx%d at %d,%d for client 0 (shm N)\n" % (CLIENT_ID, w, h, x, y)])
        self.report.equal(s, "error output", self.text("launch_%s.err" % who), "")
        self.report.check(s, "screenshot after the motion", self.picture("moved_" + who))
        self.report.equal(s, "messages the client receives",
                          self.text("client_%s.out" % who).splitlines(keepends=True),
                          self.client_messages())
        self.report.equal(s, "Escape ends the server with status 0",
                          self.text("launch_%s.status" % who), "0\n")
        self.report.equal(s, "client ends with the server", self.text("client_%s.status" % who), "0\n")

    def mode(self):
        return "%dx%d, 32 bpp XRGB8888" % (self.width, self.height)

    def picture(self, shot):
        from pictures import difference
        if shot not in self.shots:
            return "no screenshot was taken"
        return difference(self.shots[shot], expected_screen(shot, self.width, self.height))

    def client_messages(self):
        w, h = CLIENT[2], CLIENT[3]
        dx, dy = MOVE
        at_x = pointer_after(self.width, self.height, [(dx, 0)])
        at = pointer_after(self.width, self.height, [MOVE])
        line = "input %d %d %d %d %d %d\n"
        return ["surface %d %dx%d stride %d\n" % (CLIENT_ID, w, h, w * 4),
                "commit-done %d\n" % CLIENT_ID,
                line % (CLIENT_ID, EV_REL, REL_X, dx, *at_x),
                line % (CLIENT_ID, EV_REL, REL_Y, dy, *at),
                line % (CLIENT_ID, EV_KEY, KEY_A, 1, *at),
                line % (CLIENT_ID, EV_KEY, KEY_A, 0, *at),
                "eof\n"]

    def kiosk_terminal(self):
        s = "as the kiosk"
        states = {}
        for line in self.text("states").splitlines():
            name, _, modes = line.partition(" ")
            states[name] = modes
        self.report.equal(s, "tty1 held by the server in the user namespace, then given back",
                          [states.get(n) for n in ("kiosk-before", "kiosk-held", "kiosk-after")],
                          [GIVEN_BACK, HELD, GIVEN_BACK])

    def no_user_namespaces(self):
        s = "without user namespaces"
        self.report.equal(s, "the choice is still shown", self.text("launch_nouserns.out"),
                          "".join(self.choice_lines()) +
                          LAUNCHER + 'framebuffer /dev/fb0 "bochs-drmdrmfb": %s\n' % self.mode())
        self.report.equal(s, "what is missing", self.text("launch_nouserns.err"),
                          LAUNCHER + "this kernel does not let an ordinary user make the private view "
                          "of /dev (unshare: No space left on device); ask root to allow user "
                          "namespaces (sysctl user.max_user_namespaces, and "
                          "kernel.unprivileged_userns_clone where there is one) or run "
                          "drapen-launch as root\n")
        self.report.equal(s, "exit status", self.text("launch_nouserns.status"), "1\n")

    def refusal(self):
        s = "as nemo"
        c = CHOICES[self.boot]
        self.report.equal(s, "the choice is still shown", self.text("launch_nemo.out"),
                          "".join(self.choice_lines()))
        self.report.equal(s, "what must change", self.text("launch_nemo.err"), "".join(
            LAUNCHER + "may not open the %s (Permission denied): it belongs to group %s; "
            "add nemo to it (adduser nemo %s) and log in again\n" % (what, group, group)
            for what, group in (("framebuffer /dev/fb0", "video"),
                                ("keyboard /dev/input/" + self.node(c["keyboard"]), "input"),
                                ("pointer /dev/input/" + self.node(c["pointer"]), "input"))))
        self.report.equal(s, "exit status", self.text("launch_nemo.status"), "1\n")


def judge(boot, shots, files):
    report = Report()
    j = Judge(boot, shots, files, report)
    if j.boot_facts():
        j.listing()
        for run in RUNS:
            j.run(run)
        j.refusal()
        j.kiosk_terminal()
        j.no_user_namespaces()
    return report

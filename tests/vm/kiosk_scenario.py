"""What a kiosk builder must see on a Debian boot with systemd: the picture
and the application's surface at boot and after every restart, the login
prompt on tty1 whenever the kiosk ends for good, a misspelt user given up
after its tries, the sandbox's rating, and at a boot where udev is late the
launcher's word that the device is not set up yet, never a group to join."""

import re

from pictures import BACKGROUND, Canvas, difference, rgb_bytes
from scenario import CLIENT, GuestFiles, Report, client_pixel, pointer_after

# The screens on which the kiosk runs: its application's surface, the
# pointer at the centre where every new server puts it.
PICTURES = {"boot", "server_killed", "app_killed", "escape", "start", "late"}
# The screens on which tty1 must show the login prompt.
LOGINS = {"stop", "disable", "ghost", "nofb"}
# The kiosk's tries for a unit that cannot start yet (StartLimitBurst).
TRIES = 5
# How soon tty1 must show the login prompt, counted from the command that
# ends the kiosk: a few seconds of a real machine, which software emulation
# on a busy host stretches (a stop took 1.1 to 3.1 s). A disable also has
# systemd reload every unit before it stops anything, which alone took 5 s.
# A tty1 left dead never shows the prompt at all.
LOGIN_WITHIN_MS = 8000
RELOAD_MS = 10000
LAUNCHER = "drapen-launch: "
PLUGGED_MOVE = (20, 10)


def kiosk_picture(width, height):
    x, y, w, h = CLIENT
    canvas = Canvas(width, height)
    canvas.surface(x, y, w, h, client_pixel)
    canvas.pointer(width // 2, height // 2)
    return canvas.picture()


def text_screen(picture):
    """A text console: dark for the most part, with light text in it and
    none of the kiosk's background."""
    width, height, rgb = picture
    pixels = [rgb[i:i + 3] for i in range(0, len(rgb), 3)]
    black = sum(1 for p in pixels if p == b"\0\0\0")
    light = sum(1 for p in pixels if min(p) >= 0xA0)
    bg = rgb_bytes(BACKGROUND)
    return black > 0.8 * len(pixels) and light > 50 and bg not in pixels[:width * 40]


def plugged_picture(width, height):
    """After the USB mouse was plugged in and moved: the kiosk restarted on
    it, the pointer moved by exactly that motion."""
    x, y, w, h = CLIENT
    canvas = Canvas(width, height)
    canvas.surface(x, y, w, h, client_pixel)
    canvas.pointer(*pointer_after(width, height, [PLUGGED_MOVE]))
    return canvas.picture()


def expected_screen(name, width, height):
    if name == "plugged":
        return plugged_picture(width, height)
    if name in PICTURES:
        return kiosk_picture(width, height)
    if name in LOGINS:
        return text_screen
    return None


class Judge(GuestFiles):
    def __init__(self, boot, shots, files, report):
        super().__init__(shots, files, report)
        self.boot = boot
        self.known = self.facts("facts")

    def text(self, name):
        return super().text(name) or ""

    def check(self, name, failure):
        self.report.check("guest", name, failure)

    def fact(self, name, want):
        got = self.known.get(name)
        self.check("%s is %s" % (name, want), None if got == want else "got %r" % got)

    def picture(self, name):
        shot = self.shots.get(name)
        if shot is None:
            self.check("the kiosk's picture on " + name, "no screenshot")
            return
        self.check("the kiosk's picture on " + name,
                   difference(shot, kiosk_picture(shot[0], shot[1])))

    def login(self, name):
        shot = self.shots.get(name)
        self.check("a text console on " + name,
                   "no screenshot" if shot is None else
                   None if text_screen(shot) else "the screen is no text console")
        tty1 = self.text("tty1_" + name)
        self.check("the login prompt on tty1 after " + name,
                   None if re.search(r"^kiosk login: *$", tty1, re.M) else "tty1 shows %r" %
                   "".join(l.strip() + "|" for l in tty1.splitlines() if l.strip()))
        took = int(self.known.get(name + "_to_login_ms", "-1"))
        within = LOGIN_WITHIN_MS + (RELOAD_MS if name == "disable" else 0)
        self.check("the login prompt within %d ms after %s" % (within, name),
                   None if 0 <= took <= within else "took %d ms" % took)

    def no_connect_failures(self):
        app = self.text("app.log")
        failed = [l for l in app.splitlines() if "drapen-vm-client:" in l]
        self.check("the application connected at every first try",
                   None if not failed else "; ".join(failed[:4]))

    def never_root_group(self):
        kiosk = self.text("kiosk.log")
        wrong = [l for l in kiosk.splitlines() if "group root" in l or "adduser" in l]
        self.check("no advice to join a group", None if not wrong else wrong[0])

    def kiosk(self):
        self.fact("boot_state", "running")
        self.fact("kiosk_restarts_at_boot", "0")
        self.fact("kiosk_starts_at_boot", "1")
        self.fact("server_user", "kiosk")
        ready = int(self.known.get("kiosk_ready_us", "0"))
        started = int(self.known.get("app_started_us", "0"))
        self.check("the application started once the server was ready",
                   None if 0 < ready <= started else "ready at %d us, started at %d us" %
                   (ready, started))
        for name in ("boot", "server_killed", "app_killed", "escape", "start"):
            self.picture(name)
        self.no_connect_failures()
        # The kill and Escape; the application's own end is no restart of
        # the server.
        self.fact("kiosk_restarts", "2")
        self.fact("app_after_stop", "inactive")
        for name in LOGINS:
            self.login(name)
        # A misspelt user is no try's to mend: one try, said once.
        self.fact("ghost_state", "failed")
        self.fact("ghost_restarts", "0")
        ghost = self.text("ghost.log")
        said = len(re.findall(r"Main process exited, code=exited, status=217/USER", ghost))
        self.check("a misspelt user is tried once", None if said == 1 else
                   "%d tries: %s" % (said, ghost[-600:]))
        # No framebuffer: five tries, the reason said at the first.
        self.fact("nofb_restarts", str(TRIES))
        nofb = self.text("nofb.log")
        tries = len(re.findall(r"Main process exited, code=exited, status=1/FAILURE", nofb))
        self.check("no framebuffer is tried %d times" % TRIES,
                   None if tries == TRIES else "%d tries: %s" % (tries, nofb[-600:]))
        why = nofb.count(LAUNCHER + "no framebuffer at /dev/fb7")
        still = nofb.count(LAUNCHER + "still not starting, for the same reasons as at the try before")
        self.check("no framebuffer is said once, then that it still holds",
                   None if (why, still) == (1, TRIES - 1) else "said %d times, still %d times" %
                   (why, still))
        given_up = nofb.count("Start request repeated too quickly.")
        self.check("giving up is said once", None if given_up == 1 else "said %d times" % given_up)
        self.view()
        self.security()
        self.never_root_group()
        self.plugged()

    def plugged(self):
        shot = self.shots.get("plugged")
        self.check("the USB mouse plugged in moves the pointer",
                   "no screenshot" if shot is None else
                   difference(shot, plugged_picture(shot[0], shot[1])))

    def view(self):
        """Where the keyboard is not event0, or the pointer not event1, the
        server reads them through the launcher's private view of /dev."""
        kiosk = self.text("kiosk.log")
        kb = re.search(LAUNCHER + r"keyboard /dev/input/event(\d+)", kiosk)
        ptr = re.search(LAUNCHER + r"pointer /dev/input/event(\d+)", kiosk)
        if not kb or not ptr:
            self.check("the launcher names its devices", "kiosk.log: %r" % kiosk[-400:])
            return
        needed = kb.group(1) != "0" or ptr.group(1) != "1"
        has = self.known.get("view", "0") != "0"
        self.check("the private view of /dev where it is needed (keyboard event%s, pointer "
                   "event%s)" % (kb.group(1), ptr.group(1)),
                   None if has == needed else "view %s" % ("made" if has else "missing"))

    def security(self):
        text = self.text("security.txt")
        m = re.search(r"Overall exposure level for drapen-kiosk@kiosk.service: ([0-9.]+) (\w+)",
                      text)
        self.check("systemd-analyze security rates the kiosk at most 4.9 OK",
                   "no rating: %r" % text[-300:] if not m else
                   None if float(m.group(1)) <= 4.9 and m.group(2) == "OK" else
                   "rated %s %s" % (m.group(1), m.group(2)))
        if m:
            self.report.check("guest", "rating %s %s" % (m.group(1), m.group(2)), None)

    def late(self):
        kiosk = self.text("kiosk.log")
        said = LAUNCHER + ("may not open the framebuffer /dev/fb0 (Permission denied): its "
                           "permissions are not set up yet: udev has not handled it")
        self.check("the launcher says the framebuffer is not set up yet",
                   None if said in kiosk.splitlines() else "kiosk.log: %r" % kiosk[-600:])
        self.never_root_group()
        self.fact("fb_mode", "root:video 660")
        self.picture("late")
        self.no_connect_failures()


def judge(boot, shots, files):
    report = Report()
    j = Judge(boot, shots, files, report)
    getattr(j, boot)()
    return report

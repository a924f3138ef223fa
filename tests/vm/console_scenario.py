"""The server at a real console: the kernel's text console on the
framebuffer, its cursor blinking, kernel messages printed on it, and a shell
on tty1 that is the server's controlling terminal (console_guest.sh and
console_tty1.sh). While a server runs, the screen is exactly its picture and
typed keys reach its client and not the shell; at each end (the frame
limit, SIGTERM, Escape) the terminal is back in text mode with a working
keyboard, also when it was found broken; while another terminal is shown
nothing of the server is drawn there. A terminal that a live server or a
desktop holds is not taken by a second server; Ctrl-Z does not stop a
server that holds its terminal; and a terminal hung up under the server
still switches and is given back. The guest only collects; every
judgement is made here."""

import re

from pictures import BACKGROUND, Canvas, difference, rgb_bytes
from scenario import CLIENT, GuestFiles, Report, client_pixel

GUEST_SCRIPT = "console_guest.sh"
GUEST_FILES = {"bin/console_tty1.sh": "console_tty1.sh", "bin/console_tty3.sh": "console_tty3.sh",
               "bin/bg": "console_background.sh", "bin/suspend": "console_suspend.sh"}
# Kernel messages go to the virtual terminal too; the serial port, named
# last, stays the system console. The cursor is left on, and the console
# blanks after 5 s without a key or a message.
BLANK_SECONDS = 5
KERNEL_CONSOLE = ["console=tty0", "consoleblank=%d" % BLANK_SECONDS]

# Each run that ends by itself: exit status as the shell reports it, the
# shell's report of a server that a signal ended, and whether the socket
# path is left.
ENDS = [
    ("frames", "0\n", "", "absent"),
    ("sigterm", "143\n", "Terminated\n", "present"),
    ("sigint", "130\n", "", "present"),
    ("sighup", "129\n", "Hangup\n", "present"),
    ("sigquit", "131\n", "Quit\n", "present"),
    ("broken", "0\n", "", "absent"),
    # Ended by Escape after a second server, started meanwhile, took the
    # socket path and was ended by a signal.
    ("held", "0\n", "", "present"),
    ("main", "0\n", "", "absent"),
]
SECOND = (200, 150, 64, 48)  # the client started while tty2 is shown
EV_KEY = 1
TYPED = [19, 24, 24, 20, 28]  # r o o t Enter
HELD = "display graphics keyboard off switching process"
HELD_KEYBOARD_ON = "display graphics keyboard unicode switching process"
NOT_TAKEN = "drapen: tty%d is held by another program; running without a terminal\n"
GIVEN_BACK = "display text keyboard unicode switching auto"

# Screenshot name: the surfaces on it. The pointer never moves from the
# centre: the only motion is made while tty2 is shown.
SCREENS = {
    "held": [],
    "frames-start": [],
    "keys-back": [],
    "started-back": [],
    "blank-time": [],
    "blank-key": [],
    "held-later": [],
    "client": [CLIENT],
    "back": [CLIENT, SECOND],
}


def expected_screen(name, width, height):
    if name.startswith("restored-") or name in ("away", "keys-away", "started-away"):
        return lambda picture: console_text_failure(picture) is None
    if name == "idle":
        return dark
    if name not in SCREENS:
        return None
    canvas = Canvas(width, height)
    for x, y, w, h in SCREENS[name]:
        canvas.surface(x, y, w, h, client_pixel)
    canvas.pointer(width // 2, height // 2)
    return canvas.picture()


def dark(picture):
    """A blanked screen: all black, the display perhaps off (then the
    emulated display shows a black screen of its own size)."""
    return not picture[2].strip(b"\0")


def server_pixels(picture):
    """Pixels that only the server draws: its background, and the clients'
    pattern, whose blue is 0x80 as in no colour of the text console."""
    _, _, rgb = picture
    background = rgb_bytes(BACKGROUND)
    pixels = (rgb[i:i + 3] for i in range(0, len(rgb), 3))
    return sum(1 for p in pixels if p == background or p[2] == 0x80)


def console_text_failure(picture):
    """None when the screen shows a text console and nothing of the
    server."""
    left = server_pixels(picture)
    if left:
        return "%d pixels of the server's picture are on the screen" % left
    if dark(picture):
        return "the screen is black: no console text"
    return None


def screen_rows(vcsa):
    """The text of a terminal's screen from its /dev/vcsa dump: a header of
    rows, columns and cursor, then a character and an attribute per cell."""
    rows, cols = vcsa[0], vcsa[1]
    chars = vcsa[4:4 + 2 * rows * cols:2]
    return [chars[r * cols:(r + 1) * cols].decode("latin-1").rstrip() for r in range(rows)]


class ConsoleJudge(GuestFiles):
    def geometry(self):
        mode = re.match(r"U:(\d+)x(\d+)", self.facts("facts").get("fb_mode", ""))
        return (int(mode.group(1)), int(mode.group(2))) if mode else None

    def exact(self, s, shot, width, height):
        if shot not in self.shots:
            self.report.check(s, "screenshot " + shot, "no screenshot was taken")
            return
        self.report.check(s, "screenshot " + shot,
                          difference(self.shots[shot], expected_screen(shot, width, height)))

    def console_shown(self, s, shot):
        picture = self.shots.get(shot)
        self.report.check(s, "screenshot %s shows the console's text" % shot,
                          console_text_failure(picture) if picture else "no screenshot was taken")

    def modes(self, s, states, name, expected):
        self.report.equal(s, "modes " + name, states.get(name), expected)

    def ends(self, states, sockets):
        """(c) and (e): each end gives the terminal back."""
        for run, status, err, socket in ENDS:
            s = "end " + run
            self.modes(s, states, run + "-held", HELD)
            self.report.equal(s, "exit status", self.text(run + ".status"), status)
            self.report.equal(s, "error output", self.text(run + ".err"), err)
            self.report.equal(s, "socket path", sockets.get(run), socket)
            self.modes(s, states, run + "-after", GIVEN_BACK)
            self.console_shown(s, "restored-" + run)
        self.report.equal("end frames", "frame limit line",
                          (self.text("frames.out") or "\n").splitlines(keepends=True)[-1],
                          "drapen: 3 frames, exiting as asked\n")
        self.modes("end broken", states, "broken-before", "display graphics keyboard off switching auto")

    def killed(self, states):
        """What SIGKILL leaves, and how the console comes back."""
        s = "end sigkill"
        self.report.equal(s, "exit status", self.text("sigkill.status"), "137\n")
        self.modes(s, states, "sigkill-held", HELD)
        self.modes(s, states, "sigkill-after", HELD)
        self.modes(s, states, "sigkill-unraw", "display graphics keyboard unicode switching process")
        self.modes(s, states, "sigkill-switched", GIVEN_BACK)

    def held_by_another(self, states):
        """A terminal that a live server or a desktop holds is left as it
        is, by a server that says so."""
        s = "held by another"
        for run, tty, while_held in (("intruder", 1, HELD), ("desktop", 2, HELD_KEYBOARD_ON)):
            self.report.equal(s, run + " error output", self.text(run + ".err"), NOT_TAKEN % tty + "Terminated\n")
            self.report.equal(s, run + " exit status", self.text(run + ".status"), "143\n")
            self.modes(s, states, run + "-held", while_held)
            self.modes(s, states, run + "-after", while_held)
        self.report.equal(s, "the desktop allows every switch", self.text("desktop-switches"),
                          "active 2\nactive 1\n")

    def suspended(self, states):
        """Ctrl-Z at the terminal's keyboard, which is on without an input
        device, does not stop the server."""
        s = "suspend key"
        self.modes(s, states, "suspend-held", HELD_KEYBOARD_ON)
        self.report.equal(s, "every switch allowed", self.text("suspend-switches"), "active 2\nactive 1\n")
        self.report.equal(s, "exit status", self.text("suspend.status"), "143\n")
        self.modes(s, states, "suspend-after", GIVEN_BACK)
        self.console_shown(s, "restored-suspend")

    def hung_up(self, states):
        """A terminal hung up under the server still switches and is given
        back."""
        s = "hung up"
        self.modes(s, states, "hangup-held", HELD)
        self.report.equal(s, "every switch allowed", self.text("hangup-switches"), "active 1\nactive 3\n")
        self.report.equal(s, "exit status and error output",
                          (self.text("hangup.status"), self.text("hangup.err")), ("0\n", ""))
        self.modes(s, states, "hangup-after", GIVEN_BACK)
        self.console_shown(s, "restored-hangup")

    def background(self, states):
        s = "end background"
        self.modes(s, states, "background-held", HELD)
        self.report.equal(s, "exit status", self.text("background.status"), "0\n")
        self.modes(s, states, "background-after", GIVEN_BACK)
        # Given back, the console blanks again when idle.
        idle = self.shots.get("idle")
        self.report.check("blanking", "screenshot idle is dark",
                          None if idle and dark(idle) else "the console did not blank")

    def held(self, width, height):
        """(a): the terminal's text and the kernel's messages do not show,
        and the console neither blanks the screen nor redraws its text at
        the next key."""
        for shot in ("frames-start", "held", "held-later", "blank-time", "blank-key", "client"):
            self.exact("held", shot, width, height)

    def switching(self, states, width, height):
        """(d): away on tty2 and back."""
        s = "switching"
        # By keys while held, by chvt before and while a server starts, by
        # keys once a killed server's terminal has its keyboard back, and by
        # chvt while held.
        self.report.equal(s, "every switch allowed", self.text("switches"), "active 2\nactive 1\n" * 4)
        self.console_shown(s, "started-away")
        self.exact(s, "started-back", width, height)
        self.console_shown(s, "keys-away")
        self.exact(s, "keys-back", width, height)
        self.modes(s, states, "main-away", HELD)
        self.console_shown(s, "away")
        self.exact(s, "back", width, height)

    def typed(self, width, height):
        """(b): keys reach the client, not the shell."""
        s = "typing"
        x, y, w, h = CLIENT
        self.report.equal(s, "first client: nothing while away, nothing once covered",
                          self.text("client.out"),
                          "surface 1 %dx%d stride %d\ncommit-done 1\neof\n" % (w, h, w * 4))
        pos = (width // 2, height // 2)
        keys = "".join("input 2 %d %d %d %d %d\n" % (EV_KEY, code, value, *pos)
                       for code in TYPED for value in (1, 0))
        w, h = SECOND[2], SECOND[3]
        self.report.equal(s, "second client gets the typed keys", self.text("second.out"),
                          "surface 2 %dx%d stride %d\ncommit-done 2\n%seof\n" % (w, h, w * 4, keys))
        self.report.equal(s, "clients' error output", (self.text("client.err"), self.text("second.err")),
                          ("", ""))
        vcsa = self.files.get("screen.vcsa")
        if not vcsa:
            self.report.check(s, "tty1's text", "no dump of /dev/vcsa1")
            return
        rows = screen_rows(vcsa)
        self.report.equal(s, "the shell read only the command typed after the end",
                          [r for r in rows if r.startswith("ready>") or "not found" in r],
                          ["ready> echo ok", "ready>"])
        prompt = rows.index("ready> echo ok") if "ready> echo ok" in rows else -1
        self.report.equal(s, "the command ran", rows[prompt + 1] if prompt >= 0 else None, "ok")
        self.report.check(s, "text written while held shows afterwards",
                          None if any(r.endswith(" of a scrolling screen") for r in rows)
                          else "not on tty1: %r" % rows)


def judge(shots, files):
    report = Report()
    j = ConsoleJudge(shots, files, report)
    size = j.geometry()
    if not size:
        report.check("console", "kernel reports fb0", "no framebuffer mode: %r" % j.facts("facts"))
        return report
    states = j.facts("states")
    sockets = j.facts("sockets")
    j.ends(states, sockets)
    j.killed(states)
    j.background(states)
    j.held_by_another(states)
    j.suspended(states)
    j.hung_up(states)
    j.held(*size)
    j.switching(states, *size)
    j.typed(*size)
    return report

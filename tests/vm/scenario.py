"""What the user must see in each step of the guest's run, compared with what
the guest sent back: screenshots to the pixel, output to the byte, exit
statuses, and what is left behind. The guest only collects; every judgement
is made here."""

import re

from pictures import Canvas, difference

# What the guest runs (guest_init.sh, the demo's and the client's defaults).
DEMO = (100, 80, 240, 160, 0xC04020)
CLIENT = (470, 400, 64, 48)
MOVES = [(20, 10), (-50, 25)]
EV_KEY, EV_REL, REL_X, REL_Y, KEY_A = 1, 2, 0, 1, 30
DEMO_ID, CLIENT_ID = 1, 2


def client_pixel(col, row):
    return (((col * 4) & 0xFF) << 16) | (((row * 5) & 0xFF) << 8) | 0x80


def pointer_after(width, height, moves):
    """The pointer's hot spot after the moves, starting from the centre and
    kept on the screen axis by axis."""
    x, y = width // 2, height // 2
    for dx, dy in moves:
        x = min(max(x + dx, 0), width - 1)
        y = min(max(y + dy, 0), height - 1)
    return x, y


def _paint_demo(c):
    x, y, w, h, colour = DEMO
    c.bordered(x, y, w, h, colour)


def _paint_client(c):
    x, y, w, h = CLIENT
    c.surface(x, y, w, h, client_pixel)


# Screenshot name: (surfaces painted, mouse moves made before it). The
# client's screenshot is the first repaint after the demo left, so the
# demo's area must be background again there.
SCREENS = {
    "startup": ([], 0),
    "demo": ([_paint_demo], 0),
    "client": ([_paint_client], 0),
    "move1": ([_paint_client], 1),
    "move2": ([_paint_client], 2),
}


def expected_screen(name, width, height):
    """The picture the screenshot called name must show on a screen of that
    size, or None for a name the scenario does not know."""
    if name not in SCREENS:
        return None
    painters, moves = SCREENS[name]
    canvas = Canvas(width, height)
    for paint in painters:
        paint(canvas)
    canvas.pointer(*pointer_after(width, height, MOVES[:moves]))
    return canvas.picture()


class Report:
    def __init__(self):
        self.results = []  # (scenario, check, failure text or None)

    def check(self, scenario, name, failure):
        self.results.append((scenario, name, failure))

    def equal(self, scenario, name, actual, expected):
        self.check(scenario, name, None if actual == expected else
                   "got %r, expected %r" % (actual, expected))

    def failed(self):
        return [r for r in self.results if r[2] is not None]


class GuestFiles:
    """What the guest sent back: its screenshots and files, read as text."""

    def __init__(self, shots, files, report):
        self.shots = shots
        self.files = files
        self.report = report

    def text(self, name):
        body = self.files.get(name)
        return None if body is None else body.decode(errors="replace")

    def lines(self, name):
        t = self.text(name)
        return None if t is None else t.splitlines(keepends=True)

    def facts(self, name):
        """A file of "key value" lines as a dictionary."""
        found = {}
        for line in (self.text(name) or "").splitlines():
            key, _, value = line.partition(" ")
            found[key] = value
        return found


class Judge(GuestFiles):
    def __init__(self, shots, files, report):
        super().__init__(shots, files, report)
        self.width = self.height = None

    def server_log(self, first, last=None):
        """Lines first..last-1 of the server's output, with the segment ids,
        which the kernel chooses, written as N."""
        out = self.lines("server.out") or []
        return [re.sub(r"\(shm \d+\)", "(shm N)", line) for line in out[first:last]]

    def screen(self, scenario, shot):
        if shot not in self.shots:
            self.report.check(scenario, "screenshot " + shot, "no screenshot was taken")
            return
        self.report.check(scenario, "screenshot " + shot, difference(
            self.shots[shot], expected_screen(shot, self.width, self.height)))

    # --- scenarios -----------------------------------------------------------

    def startup(self):
        s = "start-up"
        facts = self.facts("facts")
        mode = re.match(r"U:(\d+)x(\d+)", facts.get("fb_mode", ""))
        if not mode:
            self.report.check(s, "kernel reports fb0", "no framebuffer mode: %r" % facts)
            return False
        self.width, self.height = int(mode.group(1)), int(mode.group(2))
        self.report.equal(s, "event devices are the keyboard and the mouse",
                          (facts.get("event_devices"),
                           "keyboard" in facts.get("event0", "").lower(),
                           "mouse" in facts.get("event1", "").lower()),
                          ("event0 event1", True, True))
        geometry = "drapen: %dx%d, %s bpp, stride %s\n" % (
            self.width, self.height, facts.get("fb_bpp"), facts.get("fb_stride"))
        self.report.equal(s, "geometry and listening lines", self.server_log(0, 2),
                          [geometry, "drapen: listening on /tmp/drapen.sock\n"])
        self.screen(s, "startup")
        return True

    def demo(self):
        s = "demo"
        x, y, w, h, colour = DEMO
        self.report.equal(s, "demo output", self.text("demo.out"),
                          "drapen-demo: connected, protocol v0\n"
                          "drapen-demo: surface %d, %dx%d stride %d\n"
                          "drapen-demo: committed 0x%06X at %d,%d\n"
                          % (DEMO_ID, w, h, w * 4, colour, x, y))
        self.report.equal(s, "demo error output", self.text("demo.err"), "")
        self.report.equal(s, "demo exit status", self.text("demo.status"), "0\n")
        self.report.equal(s, "server logs the demo's visit", self.server_log(2, 6), [
            "drapen: client 0 connected\n",
            "drapen: client 0 speaks v0\n",
            "drapen: surface %d %dx%d at %d,%d for client 0 (shm N)\n" % (DEMO_ID, w, h, x, y),
            "drapen: client 0 gone\n"])
        self.screen(s, "demo")
        self.screen(s, "client")

    def input(self):
        s = "input"
        self.screen(s, "move1")
        self.screen(s, "move2")
        x, y, w, h = CLIENT
        self.report.equal(s, "server logs the client", self.server_log(6, 9), [
            "drapen: client 0 connected\n",
            "drapen: client 0 speaks v0\n",
            "drapen: surface %d %dx%d at %d,%d for client 0 (shm N)\n" % (CLIENT_ID, w, h, x, y)])
        self.report.equal(s, "messages the client receives", self.lines("client.out"),
                          self.client_messages())
        self.report.equal(s, "client error output", self.text("client.err"), "")

    def client_messages(self):
        w, h = CLIENT[2], CLIENT[3]
        lines = ["surface %d %dx%d stride %d\n" % (CLIENT_ID, w, h, w * 4),
                 "commit-done %d\n" % CLIENT_ID]

        def event(kind, code, value, pos):
            lines.append("input %d %d %d %d %d %d\n" % (CLIENT_ID, kind, code, value, *pos))

        # Each axis is an event of its own and carries the position after it;
        # the scan codes and sync reports of the devices never reach a client.
        done = []
        for dx, dy in MOVES:
            event(EV_REL, REL_X, dx, pointer_after(self.width, self.height, done + [(dx, 0)]))
            done.append((dx, dy))
            event(EV_REL, REL_Y, dy, pointer_after(self.width, self.height, done))
        for value in (1, 0):
            event(EV_KEY, KEY_A, value, pointer_after(self.width, self.height, done))
        # Escape's press ends the server and is never forwarded.
        lines.append("eof\n")
        return lines

    def escape(self):
        s = "escape"
        self.report.equal(s, "server exit status", self.text("server.status"), "0\n")
        self.report.equal(s, "server error output", self.text("server.err"), "")
        self.report.equal(s, "server prints nothing at Escape", self.server_log(9), [])
        # Before Escape the socket is there and the client's surface holds
        # one segment; once the server and the client are gone, neither is.
        left = self.facts("after")
        self.report.equal(s, "socket removed",
                          (left.get("socket_before"), left.get("socket_after")),
                          ("present", "absent"))
        self.report.equal(s, "no shared-memory segment remains",
                          (left.get("shm_segments_before"), left.get("shm_segments_after")),
                          ("1", "0"))
        self.report.equal(s, "client ends with the server", self.text("client.status"), "0\n")


def judge(shots, files):
    report = Report()
    j = Judge(shots, files, report)
    if j.startup():
        j.demo()
        j.input()
        j.escape()
    return report

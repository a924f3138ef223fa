"""What a user must see on each machine kind: the cases each boot runs, the
picture each screenshot must show to the pixel, and the judgement of what
the guest sent back.

Every case starts the server on its own and shows the same things on a
screen of the case's geometry (the panel's, its sides swapped when it is
turned a quarter): four 40x30 surfaces of the test client's pattern near the
corners, a surface one row high across the whole screen, committed last and
so repainted alone, and the pointer, first at the centre, then on the last
row, then 100 pixels along it. On a 16-bit framebuffer the picture is the
RGB565 one; on a turned panel it is the screen's picture turned back, as the
panel holds it."""

import re

from pictures import Canvas, as_rgb565, difference, on_panel
from scenario import Report, client_pixel

CORNER = (40, 30)
MARGIN = 4

# How the pointer is moved in each case's two steps: the mouse by relative
# motion, 30 right and far enough down to stop at the last row, then 100
# right; the tablet and the touch screen to axis values that put it on the
# last row, then further along it.
MOVES = {
    "mouse": "30,600 100,0",
    "tablet": "16384,32767 20000,32767",
    "touch": "2048,4095 3000,4095",
}
# Each absolute device's axis ranges, both from 0.
AXIS_MAX = {"tablet": (32767, 32767), "touch": (4095, 4095)}


# The touch kiosk: its panel is mounted turned against the picture and a
# little off it, which udev's rule for it says with this calibration matrix
# (on coordinates normalised to the axis range); it is tapped at these axis
# values with the screen turned by each of the rotations.
TOUCH_MATRIX = (0, 0.9, 0.05, -0.8, 0, 0.9)
TAPS = [(1000, 500), (3000, 3500), (2048, 2048), (400, 3900)]
ROTATIONS = (0, 90, 180, 270)
CALIBRATION_RULE = (
    'ACTION!="remove", KERNEL=="event*", ATTRS{name}=="drapen test touch screen", '
    'ENV{LIBINPUT_CALIBRATION_MATRIX}="%s"\n' % " ".join("%g" % v for v in TOUCH_MATRIX))


class Case:
    def __init__(self, kind, name, pointer="mouse", pan=None, rotate=0, hidden=False, end="esc"):
        self.kind = kind
        self.name = name
        self.pointer = pointer
        self.pan = pan
        self.rotate = rotate
        self.hidden = hidden  # no pointer is drawn: a touch screen is all there is
        self.end = end  # esc, or term: ended by SIGTERM, its status 128 + 15

    def server_args(self):
        return ["--rotate", str(self.rotate)] if self.rotate else []

    def plan_line(self):
        return "run_case %s %s %s %d '%s' %s -- %s" % (
            self.name, self.pointer, "-" if self.pan is None else self.pan, self.rotate,
            MOVES[self.pointer], self.end, " ".join(self.server_args()))

    def screen_size(self, panel_w, panel_h):
        return (panel_h, panel_w) if self.rotate in (90, 270) else (panel_w, panel_h)

    def steps(self, w, h):
        """Where each step must put the pointer on a w x h screen: exactly,
        for relative motion; within a pixel, for axis values, of the point
        the axis value stands for on the screen."""
        if self.pointer == "mouse":
            return [(w // 2 + 30, h - 1), (w // 2 + 130, h - 1)]
        max_x, max_y = AXIS_MAX[self.pointer]
        points = []
        for step in MOVES[self.pointer].split():
            ax, ay = (int(v) for v in step.split(","))
            points.append((ax / max_x * (w - 1), ay / max_y * (h - 1)))
        return points


def tap_point(tap, rotate, w, h):
    """Where a tap at axis values tap must land on the w x h screen: the
    calibration matrix on the normalised values gives the panel's point,
    which the rotation puts on the screen."""
    a, b, c, d, e, f = TOUCH_MATRIX
    max_x, max_y = AXIS_MAX["touch"]
    xn, yn = tap[0] / max_x, tap[1] / max_y
    px, py = a * xn + b * yn + c, d * xn + e * yn + f
    u, v = {0: (px, py), 90: (1 - py, px), 180: (1 - px, 1 - py), 270: (py, 1 - px)}[rotate]
    return u * (w - 1), v * (h - 1)


def cases_for(kind):
    """The cases of one boot. The plain case runs on every kind; the others
    where the kind is the one that shows the fault best."""
    k = kind.name
    if k == "touch":
        return [Case(k, "touch%d" % r, pointer="touch", rotate=r, hidden=True) for r in ROTATIONS]
    if kind.udev:
        return []
    cases = [Case(k, k)]
    if k == "bochs":
        cases.append(Case(k, "bochs-touch", pointer="touch"))
        cases += [Case(k, "bochs-rotate%d" % r, rotate=r) for r in (90, 180, 270)]
    if k == "virtio":
        cases.append(Case(k, "virtio-tablet", pointer="tablet"))
        # Panned by a whole screen, and by half of one; the pan is given
        # back at Escape, and at a signal that ends the server.
        cases.append(Case(k, "virtio-pan-full", pan=768))
        cases.append(Case(k, "virtio-pan-half", pan=384, end="term"))
    return cases


def paint(case, w, h, pointer):
    canvas = Canvas(w, h)
    cw, ch = CORNER
    for x in (MARGIN, w - cw - MARGIN):
        for y in (MARGIN, h - ch - MARGIN):
            canvas.surface(x, y, cw, ch, client_pixel)
    canvas.surface(0, h * 3 // 4, w, 1, client_pixel)
    if pointer:
        canvas.pointer(*pointer)
    return canvas.picture()


def parse_shot(name):
    """(case name, step, pointer position or None) from a screenshot name
    such as "virtio-pan-half-bottom@430,599"."""
    m = re.fullmatch(r"(.+)-(surfaces|bottom|along|taps)(?:@(-?\d+),(-?\d+))?", name)
    if not m:
        return None
    at = (int(m.group(3)), int(m.group(4))) if m.group(3) else None
    return m.group(1), m.group(2), at


class Expectations:
    """The picture each screenshot must show, for machine.Machine."""

    def __init__(self, kind, cases):
        self.depth = kind.depth
        self.cases = {c.name: c for c in cases}

    def __call__(self, name, panel_w, panel_h):
        parsed = parse_shot(name)
        if not parsed or parsed[0] not in self.cases:
            return None
        case, step, at = self.cases[parsed[0]], parsed[1], parsed[2]
        w, h = case.screen_size(panel_w, panel_h)
        # Before any motion the pointer is at the centre; after it, where the
        # server told the client it is (which the judge checks apart).
        pointer = None if case.hidden else at or (w // 2, h // 2)
        picture = on_panel(paint(case, w, h, pointer), case.rotate)
        return as_rgb565(picture) if self.depth == 16 else picture


class Judge:
    def __init__(self, kind, cases, shots, files, report):
        self.kind = kind
        self.cases = cases
        self.shots = shots
        self.files = files
        self.report = report
        self.expect = Expectations(kind, cases)

    def text(self, name):
        body = self.files.get(name)
        return None if body is None else body.decode(errors="replace")

    def facts(self):
        s = "machine"
        facts = {}
        for line in (self.text("facts") or "").splitlines():
            key, _, value = line.partition(" ")
            facts[key] = value
        self.report.equal(s, "the framebuffer's depth", facts.get("fb_bpp"), str(self.kind.depth))
        return facts

    def shot(self, case, step):
        prefix = "%s-%s" % (case.name, step)
        for name, picture in self.shots.items():
            if name == prefix or name.startswith(prefix + "@"):
                return name, picture
        return None, None

    def pointer(self, case, step, at, where):
        if at is None:
            return "no pointer position"
        if case.pointer == "mouse":
            return None if at == tuple(where) else "at %d,%d, expected %d,%d" % (*at, *where)
        if abs(at[0] - where[0]) <= 1 and abs(at[1] - where[1]) <= 1:
            return None
        return "at %d,%d, expected within a pixel of %.1f,%.1f" % (*at, *where)

    def started(self, s, case, what):
        """The screen's size for the case, once its server listens; None
        (and a failure) when it never did."""
        out = self.text(case.name + ".server.out") or ""
        if "listening on" not in out:
            self.report.check(s, what, "it did not: %r %r" % (
                out, self.text(case.name + ".server.err")))
            return None
        size = re.match(r"(\d+)x(\d+)", self.text(case.name + ".fb_before") or "")
        return case.screen_size(int(size.group(1)), int(size.group(2)))

    def case(self, case):
        s = case.name
        size = self.started(s, case, "the server starts")
        if size is None:
            return
        w, h = size
        panel = case.screen_size(w, h)  # a quarter turn back
        self.report.check(s, "the start line says the depth", None if re.match(
            r"drapen: %dx%d, %d bpp" % (*panel, self.kind.depth), self.text(case.name + ".server.out"))
            else "not in %r" % self.text(case.name + ".server.out").splitlines()[0])
        where = dict(zip(("bottom", "along"), case.steps(w, h)))
        for step in ("surfaces", "bottom", "along"):
            name, picture = self.shot(case, step)
            if name is None:
                self.report.check(s, "screenshot " + step, "no screenshot was taken")
                continue
            expected = self.expect(name, picture[0], picture[1])
            if expected is None:
                self.report.check(s, "screenshot " + step, "no such screenshot: %r" % name)
                continue
            if step in where:
                self.report.check(s, "pointer position " + step,
                                  self.pointer(case, step, parse_shot(name)[2], where[step]))
            self.report.check(s, "screenshot " + step, difference(picture, expected))
        err = self.text(case.name + ".server.err")
        if case.end == "term" and err:
            # The guest's shell says how the job ended, on its error output.
            err = err.replace("Terminated\n", "")
        self.report.equal(s, "server error output", err, "")
        if case.end == "term":
            self.report.equal(s, "SIGTERM ends the server by the signal",
                              self.text(case.name + ".server.status"), "143\n")
        else:
            self.report.equal(s, "Escape ends the server with status 0",
                              self.text(case.name + ".server.status"), "0\n")
        self.report.equal(s, "the framebuffer's state is given back",
                          self.text(case.name + ".fb_after"), self.text(case.name + ".fb_before"))


class KioskJudge(Judge):
    def facts(self):
        facts = super().facts()
        self.report.equal("machine", "udev gives the touch screen its matrix",
                          facts.get("touch_matrix"), " ".join("%g" % v for v in TOUCH_MATRIX))
        self.facts_seen = facts
        return facts

    def case(self, case):
        s = case.name
        size = self.started(s, case, "the launcher starts the server")
        if size is None:
            return
        w, h = size
        out = self.text(case.name + ".server.out").splitlines()
        node = self.facts_seen.get("touch_node")
        for what, line in (
                ("the framebuffer", 'framebuffer /dev/fb0 "bochs-drmdrmfb": %dx%d, 32 bpp XRGB8888'
                 % case.screen_size(w, h)),
                ("udev's calibration", "calibration of %s from udev: %s" % (
                    node, ",".join("%g" % v for v in TOUCH_MATRIX))),
                ("that no pointer is drawn", "no pointer drawn: the only pointer is a touch screen")):
            self.report.check(s, "the launcher names " + what, None if "drapen-launch: " + line in out
                              else "not in %r" % out[:8])
        presses = re.findall(r"^input \d+ 1 330 1 (-?\d+) (-?\d+)$",
                             self.text(case.name + ".row.out") or "", re.M)
        if len(presses) != len(TAPS):
            self.report.check(s, "every tap reaches the client", "%d of %d" % (len(presses), len(TAPS)))
        for tap, at in zip(TAPS, presses):
            where = tap_point(tap, case.rotate, w, h)
            x, y = int(at[0]), int(at[1])
            self.report.check(s, "tap at %d,%d" % tap, None if abs(x - where[0]) <= 1 and
                              abs(y - where[1]) <= 1 else "at %d,%d, expected within a pixel "
                              "of %.1f,%.1f" % (x, y, *where))
        for step in ("surfaces", "taps"):
            name, picture = self.shot(case, step)
            self.report.check(s, "screenshot %s, no pointer" % step, "no screenshot was taken"
                              if name is None else difference(picture, self.expect(name, *picture[:2])))
        self.report.equal(s, "error output", self.text(case.name + ".server.err"), "")
        self.report.equal(s, "Escape ends it with status 0",
                          self.text(case.name + ".server.status"), "0\n")


def no_emulation(kind, j):
    """Without the emulation there is no framebuffer: the launcher names the
    DRM device it found and how to turn its emulation on."""
    s = "launcher"
    j.report.equal(s, "no framebuffer", "fb0" in (j.text("graphics") or "").split(), False)
    j.report.equal(s, "the launcher says what is missing", j.text("launch.err"),
                   "drapen-launch: no framebuffer at /dev/fb0 (No such file or directory): the DRM "
                   "device card0 (driver bochs-drm) is there, but its framebuffer emulation is off; "
                   "the kernel argument drm_kms_helper.fbdev_emulation=1 turns it on\n")
    j.report.equal(s, "and ends with status 1", j.text("launch.status"), "1\n")


def plan(kind, cases, load_order):
    """The guest's plan for one boot: the drivers in load order, with their
    parameters, the wait for the devices, then the cases."""
    corners = "corner_w=%d corner_h=%d margin=%d\n" % (CORNER + (MARGIN,))
    if kind.name == "touch":
        return corners + ('touch_range="%d %d"\nrotations="%s"\ntaps="%s"\n' % (
            AXIS_MAX["touch"] + (" ".join(str(c.rotate) for c in cases),
                                  " ".join("%d,%d" % t for t in TAPS))))
    lines = [corners.strip()]
    for mod in load_order:
        base = mod.split(".ko")[0].replace("-", "_")
        lines.append(" ".join(["load", mod] + kind.params.get(base, [])))
    lines.append("ready %d" % kind.events)
    if any(c.pointer == "touch" for c in cases):
        lines.append("touch_start %d %d" % AXIS_MAX["touch"])
    lines += [c.plan_line() for c in cases]
    return "\n".join(lines) + "\n"


def judge(kind, cases, shots, files):
    report = Report()
    if kind.name == "nofbdev":
        no_emulation(kind, Judge(kind, cases, shots, files, report))
        return report
    j = (KioskJudge if kind.udev else Judge)(kind, cases, shots, files, report)
    j.facts()
    for case in cases:
        j.case(case)
    return report

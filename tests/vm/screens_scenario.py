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
    "mouse": "30,2000 100,0",
    "tablet": "16384,32767 20000,32767",
    "touch": "2048,4095 3000,4095",
}
# Each absolute device's axis ranges, both from 0.
AXIS_MAX = {"tablet": (32767, 32767), "touch": (4095, 4095)}


class Case:
    def __init__(self, kind, name, pointer="mouse", pan=None, rotate=0):
        self.kind = kind
        self.name = name
        self.pointer = pointer
        self.pan = pan
        self.rotate = rotate

    def server_args(self):
        return ["--rotate", str(self.rotate)] if self.rotate else []

    def plan_line(self):
        return "run_case %s %s %s %d '%s' -- %s" % (
            self.name, self.pointer, "-" if self.pan is None else self.pan, self.rotate,
            MOVES[self.pointer], " ".join(self.server_args()))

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


def cases_for(kind):
    """The cases of one boot. The plain case runs on every kind; the others
    where the kind is the one that shows the fault best."""
    k = kind.name
    cases = [Case(k, k)]
    if k == "bochs":
        cases.append(Case(k, "bochs-touch", pointer="touch"))
        cases += [Case(k, "bochs-rotate%d" % r, rotate=r) for r in (90, 180, 270)]
    if k == "virtio":
        cases.append(Case(k, "virtio-tablet", pointer="tablet"))
        # Panned by a whole screen, and by half of one.
        cases.append(Case(k, "virtio-pan-full", pan=768))
        cases.append(Case(k, "virtio-pan-half", pan=384))
    return cases


def paint(case, w, h, pointer):
    canvas = Canvas(w, h)
    cw, ch = CORNER
    for x in (MARGIN, w - cw - MARGIN):
        for y in (MARGIN, h - ch - MARGIN):
            canvas.surface(x, y, cw, ch, client_pixel)
    canvas.surface(0, h * 3 // 4, w, 1, client_pixel)
    canvas.pointer(*pointer)
    return canvas.picture()


def parse_shot(name):
    """(case name, step, pointer position or None) from a screenshot name
    such as "virtio-pan-half-bottom@430,599"."""
    m = re.fullmatch(r"(.+)-(surfaces|bottom|along)(?:@(-?\d+),(-?\d+))?", name)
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
        picture = on_panel(paint(case, w, h, at or (w // 2, h // 2)), case.rotate)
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
        s = self.kind.name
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

    def case(self, case):
        s = "%s %s" % (self.kind.name, case.name)
        out = self.text(case.name + ".server.out") or ""
        if "listening on" not in out:
            self.report.check(s, "the server starts", "it did not: %r %r" % (
                out, self.text(case.name + ".server.err")))
            return
        before = self.text(case.name + ".fb_before") or ""
        size = re.match(r"(\d+)x(\d+)", before)
        w, h = case.screen_size(int(size.group(1)), int(size.group(2)))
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
        self.report.equal(s, "server error output", self.text(case.name + ".server.err"), "")
        self.report.equal(s, "Escape ends the server with status 0",
                          self.text(case.name + ".server.status"), "0\n")
        self.report.equal(s, "the framebuffer's state is given back",
                          self.text(case.name + ".fb_after"), before)


def plan(kind, cases, load_order):
    """The guest's plan for one boot: the drivers in load order, with their
    parameters, the wait for the devices, then the cases."""
    lines = []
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
    j = Judge(kind, cases, shots, files, report)
    j.facts()
    for case in cases:
        j.case(case)
    return report

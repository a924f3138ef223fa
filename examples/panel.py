#!/usr/bin/env python3
"""A panel: a button that changes colour when clicked and a text field that
shows what is typed, in the keyboard layout in force (XKB_DEFAULT_LAYOUT,
or --layout NAME). Needs nothing but the drapen module.

    drapen-panel.py [--layout de]
"""

import sys

import drapen

WIDTH, HEIGHT = 240, 100
BACKGROUND, BUTTON_OFF, BUTTON_ON = 0x283038, 0x606060, 0x30A050
FIELD, INK = 0xF0F0F0, 0x101010
BUTTON = (10, 10, 60, 30)
FIELD_AREA = (10, 50, 220, 30)
GLYPH_SCALE, CELL = 2, 12  # 5 x 7 glyphs drawn twice their size, 12 pixels apart
TEXT_X, TEXT_Y = 14, 58
MAX_CHARS = (FIELD_AREA[2] - 8) // CELL

# 5 x 7 glyphs, one string of five columns' bits per row, top row first.
FONT = {
    "a": "00000 00000 01110 00001 01111 10001 01111", "b": "10000 10000 11110 10001 10001 10001 11110",
    "c": "00000 00000 01110 10000 10000 10001 01110", "d": "00001 00001 01111 10001 10001 10001 01111",
    "e": "00000 00000 01110 10001 11111 10000 01110", "f": "00110 01001 01000 11100 01000 01000 01000",
    "g": "00000 01111 10001 10001 01111 00001 01110", "h": "10000 10000 10110 11001 10001 10001 10001",
    "i": "00100 00000 01100 00100 00100 00100 01110", "j": "00010 00000 00110 00010 00010 10010 01100",
    "k": "10000 10000 10010 10100 11000 10100 10010", "l": "01100 00100 00100 00100 00100 00100 01110",
    "m": "00000 00000 11010 10101 10101 10101 10101", "n": "00000 00000 10110 11001 10001 10001 10001",
    "o": "00000 00000 01110 10001 10001 10001 01110", "p": "00000 00000 11110 10001 11110 10000 10000",
    "q": "00000 00000 01111 10001 01111 00001 00001", "r": "00000 00000 10110 11001 10000 10000 10000",
    "s": "00000 00000 01111 10000 01110 00001 11110", "t": "01000 01000 11100 01000 01000 01001 00110",
    "u": "00000 00000 10001 10001 10001 10011 01101", "v": "00000 00000 10001 10001 10001 01010 00100",
    "w": "00000 00000 10001 10001 10101 10101 01010", "x": "00000 00000 10001 01010 00100 01010 10001",
    "y": "00000 10001 10001 10001 01111 00001 01110", "z": "00000 00000 11111 00010 00100 01000 11111",
    "0": "01110 10001 10011 10101 11001 10001 01110", "1": "00100 01100 00100 00100 00100 00100 01110",
    "2": "01110 10001 00001 00010 00100 01000 11111", "3": "11111 00010 00100 00010 00001 10001 01110",
    "4": "00010 00110 01010 10010 11111 00010 00010", "5": "11111 10000 11110 00001 00001 10001 01110",
    "6": "00110 01000 10000 11110 10001 10001 01110", "7": "11111 00001 00010 00100 01000 01000 01000",
    "8": "01110 10001 10001 01110 10001 10001 01110", "9": "01110 10001 10001 01111 00001 00010 01100",
    " ": "00000 00000 00000 00000 00000 00000 00000",
}
# Anything else shows as a box.
BOX = "11111 10001 10001 10001 10001 10001 11111"


def inside(area, x, y):
    ax, ay, w, h = area
    return ax <= x < ax + w and ay <= y < ay + h


class Panel:
    def __init__(self, conn):
        self.conn = conn
        self.surface = conn.create_surface(40, 40, WIDTH, HEIGHT)
        self.on = False
        self.text = ""
        self.surface.fill(BACKGROUND)
        self.draw_button()
        self.draw_field()
        conn.commit(self.surface)

    def draw_button(self):
        self.surface.fill(BUTTON_ON if self.on else BUTTON_OFF, *BUTTON)

    def draw_field(self):
        s = self.surface
        s.fill(FIELD, *FIELD_AREA)
        for i, ch in enumerate(self.text[-MAX_CHARS:]):
            rows = FONT.get(ch.lower(), BOX).split()
            for r, bits in enumerate(rows):
                for c, bit in enumerate(bits):
                    if bit == "1":
                        s.fill(INK, TEXT_X + i * CELL + c * GLYPH_SCALE, TEXT_Y + r * GLYPH_SCALE,
                               GLYPH_SCALE, GLYPH_SCALE)

    def handle(self, event):
        """Acts on one event; returns what it did, once drawn, or None."""
        clicked = event.type == drapen.POINTER_BUTTON and event.state and event.button == drapen.BTN_LEFT
        if (clicked or event.type == drapen.TOUCH_DOWN) and inside(BUTTON, event.x, event.y):
            self.on = not self.on
            self.draw_button()
            return "button %s" % ("on" if self.on else "off")
        if event.type == drapen.KEY and event.state:
            if event.keysym == 0xFF08:  # BackSpace
                self.text = self.text[:-1]
            elif event.text and event.text.isprintable():
                self.text += event.text
            else:
                return None
            self.draw_field()
            return "text %r" % self.text
        return None


def main(argv):
    with drapen.connect(wait=2.0) as conn:
        if len(argv) == 3 and argv[1] == "--layout":
            conn.set_keymap(layout=argv[2])
        panel = Panel(conn)
        print("panel: shown", flush=True)
        for event in conn.events():
            done = panel.handle(event)
            if done:
                # Said once it is on the screen.
                conn.commit(panel.surface)
                print("panel: " + done, flush=True)
    print("panel: server gone", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

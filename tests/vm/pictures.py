"""Screenshots: reads QEMU's PPM screen dumps, writes PNG files for people,
paints the picture a scenario expects and describes how a screenshot differs
from it. A picture is (width, height, rgb) with rgb the rows of 3-byte
pixels, top row first; 0x00RRGGBB values are used for colours."""

import struct
import zlib

BACKGROUND = 0x203040
CURSOR_COLOUR = 0xFFFFFF
CURSOR_SIZE = 10


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError("%s: not an 8-bit P6 picture" % path)
    rgb = data[pos + 1:pos + 1 + width * height * 3]
    if len(rgb) != width * height * 3:
        raise ValueError("%s: picture data is short" % path)
    return width, height, bytes(rgb)


def write_png(path, picture):
    width, height, rgb = picture
    row = width * 3
    raw = b"".join(b"\0" + rgb[y * row:(y + 1) * row] for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def rgb_bytes(colour):
    return bytes(((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF))


class Canvas:
    """The picture a scenario expects, painted like the server paints:
    background, surfaces in stacking order, the pointer on top."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.rgb = bytearray(rgb_bytes(BACKGROUND) * (width * height))

    def _span(self, x0, x1, y, pixels):
        """Writes pixels (3 bytes each) at columns x0..x1-1 of row y,
        clipped to the screen."""
        if not 0 <= y < self.height:
            return
        lo, hi = max(x0, 0), min(x1, self.width)
        if lo >= hi:
            return
        start = (y * self.width + lo) * 3
        self.rgb[start:start + (hi - lo) * 3] = pixels[(lo - x0) * 3:(hi - x0) * 3]

    def fill(self, x, y, w, h, colour):
        row = rgb_bytes(colour) * w
        for j in range(h):
            self._span(x, x + w, y + j, row)

    def surface(self, x, y, w, h, pixel):
        """A surface whose pixel (column, row) is pixel(column, row)."""
        for j in range(h):
            row = b"".join(rgb_bytes(pixel(k, j)) for k in range(w))
            self._span(x, x + w, y + j, row)

    def bordered(self, x, y, w, h, colour):
        """The demo's rectangle: colour inside a one-pixel white border."""
        self.fill(x, y, w, h, 0xFFFFFF)
        self.fill(x + 1, y + 1, w - 2, h - 2, colour)

    def pointer(self, px, py):
        for i in range(CURSOR_SIZE):
            n = CURSOR_SIZE - i
            self._span(px, px + n, py + i, rgb_bytes(CURSOR_COLOUR) * n)

    def picture(self):
        return self.width, self.height, bytes(self.rgb)


def difference(actual, expected, limit=6):
    """None when the pictures agree to the pixel; otherwise a short text:
    how many pixels differ, where, and the first few of them."""
    aw, ah, argb = actual
    ew, eh, ergb = expected
    if (aw, ah) != (ew, eh):
        return "screen is %dx%d, expected %dx%d" % (aw, ah, ew, eh)
    if argb == ergb:
        return None
    wrong = []
    row = aw * 3
    for y in range(ah):
        a, e = argb[y * row:(y + 1) * row], ergb[y * row:(y + 1) * row]
        if a == e:
            continue
        for x in range(aw):
            if a[x * 3:x * 3 + 3] != e[x * 3:x * 3 + 3]:
                wrong.append((x, y, a[x * 3:x * 3 + 3].hex(), e[x * 3:x * 3 + 3].hex()))
    xs = [w[0] for w in wrong]
    ys = [w[1] for w in wrong]
    first = ", ".join("(%d,%d) %s not %s" % w for w in wrong[:limit])
    return "%d pixels differ within x %d..%d, y %d..%d: %s" % (
        len(wrong), min(xs), max(xs), min(ys), max(ys), first)


def _channels(rgb):
    return rgb[0::3], rgb[1::3], rgb[2::3]


def _interleave(r, g, b):
    out = bytearray(len(r) * 3)
    out[0::3], out[1::3], out[2::3] = r, g, b
    return out


def on_panel(picture, rotate):
    """The screen picture as a panel turned clockwise by rotate degrees
    holds it in its own orientation: the screen's top-left pixel is the
    panel's bottom-left at 90, its bottom-right at 180, its top-right at
    270."""
    width, height, rgb = picture
    if rotate == 0:
        return picture
    if rotate == 180:
        return width, height, bytes(_interleave(*(c[::-1] for c in _channels(rgb))))
    rows = []
    for y in range(width):
        # Panel row y is one column of the screen: from the right at 90,
        # read downwards, from the left at 270, read upwards.
        col = width - 1 - y if rotate == 90 else y
        r, g, b = (rgb[col * 3 + k::width * 3] for k in range(3))
        if rotate == 270:
            r, g, b = r[::-1], g[::-1], b[::-1]
        rows.append(_interleave(r, g, b))
    return height, width, b"".join(rows)


# 8-bit channels as RGB565 keeps them, and as the display widens them
# back, repeating the top bits in the low ones.
_FIVE = bytes(((v >> 3) << 3) | (v >> 5) for v in range(256))
_SIX = bytes(((v >> 2) << 2) | (v >> 6) for v in range(256))


def as_rgb565(picture):
    width, height, rgb = picture
    r, g, b = _channels(rgb)
    return width, height, bytes(_interleave(r.translate(_FIVE), g.translate(_SIX), b.translate(_FIVE)))

#!/usr/bin/env python3
"""One-off generator of the two tray icons (icons/connected.ico and
icons/disconnected.ico): one 32x32 image at 32 bits per pixel each, 4,286
bytes. The .ico files are committed; run this only to redraw them.

The emblem: a round badge with a white shield whose inner stroke is a
wave; the connected icon is coloured, the disconnected one the same in grey.
"""
import math
import os
import struct

SIZE = 32


def coverage(fn, x, y, n=4):
    """Fraction of pixel (x, y) inside the shape fn(px, py), by supersampling."""
    hit = 0
    for i in range(n):
        for j in range(n):
            if fn(x + (i + 0.5) / n, y + (j + 0.5) / n):
                hit += 1
    return hit / (n * n)


def badge(px, py):
    return (px - 16) ** 2 + (py - 16) ** 2 <= 15.2 ** 2


def shield(px, py):
    # A shield: straight top, sides narrowing into a point at the bottom.
    if py < 7 or py > 26:
        return False
    half = 8.5 if py < 16 else 8.5 * (26 - py) / 10.0
    return abs(px - 16) <= half


def wave(px, py):
    yc = 15.5 + 2.2 * math.sin((px - 9) / 7.0 * 2 * math.pi)
    return 9 <= px <= 23 and abs(py - yc) <= 1.3 and shield(px, py)


def render(colour):
    top, bottom = colour
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            a_badge = coverage(badge, x, y)
            a_shield = coverage(shield, x, y)
            a_wave = coverage(wave, x, y)
            t = y / (SIZE - 1)
            base = [top[k] * (1 - t) + bottom[k] * t for k in range(3)]
            # The shield is white, its wave stroke shows the badge colour again.
            white = a_shield * (1 - a_wave)
            rgb = [base[k] * (1 - white) + 255 * white for k in range(3)]
            alpha = a_badge
            row.append((round(rgb[2]), round(rgb[1]), round(rgb[0]), round(alpha * 255)))
        rows.append(row)
    return rows


def ico(rows):
    pixels = b"".join(bytes(p) for row in reversed(rows) for p in row)  # bottom-up BGRA
    mask = bytes(4 * SIZE)  # AND mask, 32 rows of 4 bytes; alpha carries transparency
    image = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image += pixels + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    data = header + entry + image
    assert len(data) == 4286, len(data)
    return data


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")
    colour = ((38, 166, 154), (21, 101, 192))  # teal to blue
    grey = tuple(tuple([round(0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2])] * 3) for c in colour)
    for name, c in (("connected.ico", colour), ("disconnected.ico", grey)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(ico(render(c)))


if __name__ == "__main__":
    main()

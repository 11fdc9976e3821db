#!/usr/bin/env python3
"""Draws the side bar's current-row glow ahead of time: the white 3 x 32 bar's shadow, 3 px to
the right, blurred as a Gaussian of radius 8 (deviation (8 + 1) / 3.3333), at twice the size so
that it stays smooth at any scale. The image covers the bar's item from (-8, -8) to (16, 40)
and holds only the glow: the bar itself is drawn over it.

usage: scripts/make-highlight-glow.py ui/asset/highlight-glow.png
"""
import math
import struct
import sys
import zlib

SCALE = 2
LEFT, TOP, WIDTH, HEIGHT = -8, -8, 24, 48  # in the bar item's units
BAR_W, BAR_H, OFFSET_X, RADIUS = 3, 32, 3, 8
SIGMA = (RADIUS + 1) / 3.3333


def box_blur(centre, start, end):
    """A box [start, end) convolved with the Gaussian, cut off at the radius, at `centre`."""
    norm = math.erf(RADIUS / (SIGMA * math.sqrt(2)))
    lo = max(start, centre - RADIUS)
    hi = min(end, centre + RADIUS)
    if hi <= lo:
        return 0.0
    f = lambda t: math.erf((t - centre) / (SIGMA * math.sqrt(2)))
    return (f(hi) - f(lo)) / (2 * norm)


def main():
    out = sys.argv[1]
    w, h = WIDTH * SCALE, HEIGHT * SCALE
    rows = []
    for py in range(h):
        y = TOP + (py + 0.5) / SCALE
        ay = box_blur(y, 0, BAR_H)
        row = bytearray([0])  # filter: none
        for px in range(w):
            x = LEFT + (px + 0.5) / SCALE
            a = box_blur(x, OFFSET_X, OFFSET_X + BAR_W) * ay
            row += bytes([255, 255, 255, min(255, round(a * 255))])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()

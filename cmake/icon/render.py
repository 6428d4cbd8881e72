#!/usr/bin/env python3
"""Renders kestrune-beta.svg's three shapes to a PNG, with the standard
library alone, so that no SVG renderer is needed to build the package.
Keep the shapes here and in the SVG the same.
Usage: render.py <size> <out.png>"""
import struct
import sys
import zlib

BACKGROUND = (0x1F, 0x4E, 0x5F)
WING = (0xF2, 0xA3, 0x3A)
EYE = (0xF2, 0xF2, 0xE9)
WING_POINTS = [(40, 172), (128, 64), (216, 172), (180, 172), (128, 108),
               (76, 172)]


def in_rounded_square(x, y):
    left, top, right, bottom, r = 16, 16, 240, 240, 40
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + r), right - r)
    cy = min(max(y, top + r), bottom - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_polygon(x, y, points):
    inside = False
    for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
        if (y1 > y) != (y2 > y):
            if x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
                inside = not inside
    return inside


def colour_at(x, y):
    """The colour and opacity of the icon at (x, y) in SVG units."""
    if (x - 128) ** 2 + (y - 188) ** 2 <= 18 * 18:
        return EYE, 1
    if in_polygon(x, y, WING_POINTS):
        return WING, 1
    if in_rounded_square(x, y):
        return BACKGROUND, 1
    return (0, 0, 0), 0


def render(size, samples=4):
    scale = 256 / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            total = [0, 0, 0]
            alpha = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    colour, a = colour_at(x, y)
                    alpha += a
                    for i in range(3):
                        total[i] += colour[i] * a
            n = samples * samples
            if alpha:
                row += bytes(round(c / alpha) for c in total)
            else:
                row += bytes(3)
            row.append(round(255 * alpha / n))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return (struct.pack(">I", len(data)) + body +
            struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))


def main():
    size = int(sys.argv[1])
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
           chunk(b"IDAT", zlib.compress(render(size), 9)) +
           chunk(b"IEND", b""))
    with open(sys.argv[2], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the placeholder icons of the client that have no drawn artwork yet into this folder:
the program icon with its animation frames, the three state bullets and the star. The other images
are drawn artwork (ARTWORK.md says where each comes from and under which licence).

The pictures are plain generated shapes that stand in until the drawn artwork arrives; they
only have to be valid PNG files of the right size and colour type. Run it from any folder:
    python3 src/gui/resources/make_placeholder_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(path, width, height, pixel, grey=False):
    """pixel(x, y) -> (r, g, b, a); grey images store (value, alpha) only."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            r, g, b, a = pixel(x, y)
            rows.extend((r, a) if grey else (r, g, b, a))
    colour_type = 4 if grey else 6

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    data += chunk(b"IEND", b"")
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(data)


def disc(size, colour, radius=None, centre=None):
    radius = radius or size * 0.42
    cx, cy = centre or ((size - 1) / 2, (size - 1) / 2)

    def pixel(x, y):
        d = math.hypot(x - cx, y - cy)
        if d > radius + 0.5:
            return (0, 0, 0, 0)
        alpha = 255 if d <= radius - 0.5 else int(255 * (radius + 0.5 - d))
        return colour + (alpha,)

    return pixel


def star(size, colour):
    """A five-pointed star (the points of its outline alternate between two radii)."""
    centre, outer, inner = (size - 1) / 2, size / 2 - 0.5, size / 5
    outline = []
    for i in range(10):
        angle = math.pi / 2 + i * math.pi / 5
        radius = outer if i % 2 == 0 else inner
        outline.append((centre + radius * math.cos(angle), centre - radius * math.sin(angle)))

    def pixel(x, y):
        inside = False
        for (x1, y1), (x2, y2) in zip(outline, outline[1:] + outline[:1]):
            if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
                inside = not inside
        return colour + (255,) if inside else (0, 0, 0, 0)

    return pixel


def usb(frame):
    """The program icon: a blue disc with a white bar; the bar's height moves per frame."""
    size = 128
    base = disc(size, (30, 90, 200), radius=60)
    top = 34 + 10 * frame

    def pixel(x, y):
        if 56 <= x < 72 and top <= y < top + 56:
            return (255, 255, 255, 255)
        return base(x, y)

    return pixel


def main():
    png("usb.png", 128, 128, usb(0))
    for frame in (1, 2, 3):
        png("usb_vert%d.png" % frame, 128, 128, usb(frame))
    png("bullet_red.png", 16, 16, disc(16, (220, 40, 40), radius=5))
    png("bullet_orange.png", 16, 16, disc(16, (240, 150, 30), radius=5))
    png("bullet_green.png", 16, 16, disc(16, (40, 180, 60), radius=5))
    png("star.png", 16, 16, star(16, (230, 180, 0)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the placeholder icons of the client into this folder.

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


def tile(size, colour, mark):
    """A rounded square with a lighter mark (a bit pattern of the inner 4 x 4 cells)."""
    light = tuple(min(255, c + 110) for c in colour)

    def pixel(x, y):
        inner = 2 <= x < size - 2 and 2 <= y < size - 2
        corner = (x in (0, size - 1)) and (y in (0, size - 1))
        if corner:
            return (0, 0, 0, 0)
        if inner:
            cell = ((y - 2) * 4 // (size - 4)) * 4 + (x - 2) * 4 // (size - 4)
            if mark >> cell & 1:
                return light + (255,)
        return colour + (255,)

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


def sign(colour):
    size = 24
    base = disc(size, colour, radius=11)

    def pixel(x, y):
        if 10 <= x < 14 and (5 <= y < 14 or 16 <= y < 19):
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
    png("lock_yellow.png", 16, 16, tile(16, (210, 170, 20), 0b0110011001101001))
    png("star.png", 16, 16, tile(16, (230, 190, 0), 0b0100111001000000))
    tiles = {
        "webcam.png": ((60, 60, 60), 0b0110100110010110),
        "iphone.png": ((40, 40, 40), 0b0110011001100110),
        "printer.png": ((90, 90, 110), 0b1111100111110000),
        "bluetooth.png": ((20, 80, 200), 0b0100011001100100),
        "keyboard.png": ((110, 110, 110), 0b0000111111110000),
        "mouse.png": ((150, 150, 150), 0b0110111111110110),
        "connect.png": ((40, 140, 40), 0b1001011001101001),
        "audio.png": ((120, 40, 160), 0b0010011011100010),
        "monitor_link.png": ((30, 120, 160), 0b1111100110011111),
        "smartcard.png": ((200, 160, 40), 0b0000011001100000),
    }
    for name, (colour, mark) in tiles.items():
        png(name, 16, 16, tile(16, colour, mark))
    grey = tile(16, (120, 120, 120), 0b1111000011110000)
    png("mass_storage.png", 16, 16, grey, grey=True)
    png("sign-error-icon.png", 24, 24, sign((210, 30, 30)))
    png("sign-warning-icon.png", 24, 24, sign((230, 160, 0)))
    png("sign-info-icon.png", 24, 24, sign((30, 100, 210)))


if __name__ == "__main__":
    main()

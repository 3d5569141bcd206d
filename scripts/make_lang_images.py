#!/usr/bin/env python3
"""Draws the icons and the header bitmap of the user interface as PNG files.

    scripts/make_lang_images.py [lang-folder]

Writes icon128.png (32x32, application), icon131.png (16x16, USB drive), icon132.png
(16x16, optical recorder) and bitmap131.png (64x64, wizard header) into every language
folder below lang/. Standard library only; the output is the same on every run.
"""
import math
import os
import struct
import sys
import zlib


def png(width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples."""
    raw = b"".join(b"\x00" + b"".join(struct.pack("BBBB", *p) for p in row) for row in pixels)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


CLEAR = (0, 0, 0, 0)


def canvas(size):
    return [[CLEAR] * size for _ in range(size)]


def fill(image, inside, colour):
    for y, row in enumerate(image):
        for x in range(len(row)):
            if inside(x + 0.5, y + 0.5):
                row[x] = colour


def application_icon():
    # A blue shield with a white cross: the rescue tool of the encryption product.
    image = canvas(32)
    fill(image, lambda x, y: 4 <= x <= 28 and 3 <= y <= 18, (32, 84, 160, 255))
    fill(image, lambda x, y: y > 18 and abs(x - 16) <= 12 - (y - 18) * 12 / 11, (32, 84, 160, 255))
    fill(image, lambda x, y: (13 <= x <= 19 and 7 <= y <= 25) or (8 <= x <= 24 and 12 <= y <= 18),
         (255, 255, 255, 255))
    return 32, image


def usb_icon():
    # A USB stick lying on its side: grey body, metal plug with two contacts.
    image = canvas(16)
    fill(image, lambda x, y: 1 <= x <= 10 and 5 <= y <= 11, (70, 70, 80, 255))
    fill(image, lambda x, y: 10 <= x <= 15 and 6 <= y <= 10, (200, 200, 205, 255))
    fill(image, lambda x, y: 12 <= x <= 13 and (7 <= y <= 8 or 9 <= y <= 9.5), (90, 90, 95, 255))
    fill(image, lambda x, y: 3 <= x <= 5 and 7 <= y <= 9, (60, 160, 230, 255))
    return 16, image


def disc_icon():
    # An optical disc: silver ring around a hole, a coloured sheen.
    image = canvas(16)
    fill(image, lambda x, y: math.hypot(x - 8, y - 8) <= 7.5, (190, 195, 205, 255))
    fill(image, lambda x, y: 4 <= math.hypot(x - 8, y - 8) <= 6 and x > y, (150, 190, 235, 255))
    fill(image, lambda x, y: math.hypot(x - 8, y - 8) <= 2.5, (120, 120, 130, 255))
    fill(image, lambda x, y: math.hypot(x - 8, y - 8) <= 1.2, CLEAR)
    return 16, image


def header_bitmap():
    # A lifebuoy: red and white segments on a ring, on a light background.
    size = 64
    image = [[(245, 247, 250, 255)] * size for _ in range(size)]

    def ring_colour(x, y):
        angle = math.degrees(math.atan2(y - 32, x - 32)) % 360
        return (210, 40, 40, 255) if int((angle + 22.5) // 45) % 2 == 0 else (255, 255, 255, 255)

    for y in range(size):
        for x in range(size):
            r = math.hypot(x + 0.5 - 32, y + 0.5 - 32)
            if 14 <= r <= 27:
                image[y][x] = ring_colour(x + 0.5, y + 0.5)
            elif 13 <= r < 14 or 27 < r <= 28:
                image[y][x] = (120, 30, 30, 255)
    return size, image


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "lang")
    images = {
        "icon128.png": application_icon(),
        "icon131.png": usb_icon(),
        "icon132.png": disc_icon(),
        "bitmap131.png": header_bitmap(),
    }
    for language in sorted(os.listdir(root)):
        folder = os.path.join(root, language)
        if not os.path.isdir(folder):
            continue
        for name, (size, pixels) in images.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(png(size, size, pixels))


if __name__ == "__main__":
    main()

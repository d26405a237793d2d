#!/usr/bin/env python3
"""Writes the seed inputs of the image fuzz target: tiny image files made here, byte by byte,
in the formats the host reads, plus a few broken ones. Run from anywhere; writes
tests/fuzz/corpus/image/. The output is the same on every run."""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "image")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, colour_type, depth, rows, palette=None, interlace=0, ihdr_size=None):
    w, h = ihdr_size or (width, height)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, interlace))
    if palette:
        out += chunk(b"PLTE", bytes(palette))
    raw = b"".join(b"\x00" + row for row in rows)
    out += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    return out


def gradient(width, height, channels, depth=8):
    size = depth // 8
    rows = []
    for y in range(height):
        row = b""
        for x in range(width):
            for c in range(channels):
                v = (x * 97 + y * 31 + c * 53) & 0xFF
                row += bytes([v] * size)
        rows.append(row)
    return rows


def bmp(width, height):
    stride = (width * 3 + 3) & ~3
    pixels = b"".join(bytes((x * 40 + y * 7 + c * 60) & 0xFF for x in range(width) for c in range(3)).ljust(stride, b"\0")
                      for y in range(height))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def tga(width, height):
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32, 8)
    return header + bytes((i * 29) & 0xFF for i in range(width * height * 4))


def ppm(width, height):
    return b"P6\n%d %d\n255\n" % (width, height) + bytes((i * 13) & 0xFF for i in range(width * height * 3))


# One white pixel, the smallest GIF: a global table of two colours, LZW minimum code size 2.
GIF_1x1 = (b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x80, 0, 0) + b"\xff\xff\xff\x00\x00\x00"
           + b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00\x3b")

SEEDS = {
    "rgba-1x1.png": png(1, 1, 6, 8, gradient(1, 1, 4)),
    "rgb-3x2.png": png(3, 2, 2, 8, gradient(3, 2, 3)),
    "grey16-2x2.png": png(2, 2, 0, 16, gradient(2, 2, 1, 16)),
    "grey-alpha-2x3.png": png(2, 3, 4, 8, gradient(2, 3, 2)),
    "palette-4x1.png": png(4, 1, 3, 8, [bytes([0, 1, 2, 1])], palette=[0, 0, 0, 255, 0, 0, 0, 0, 255]),
    "huge-header-50000x50000.png": png(1, 1, 6, 8, gradient(1, 1, 4), ihdr_size=(50000, 50000)),
    "truncated-rgb-3x2.png": png(3, 2, 2, 8, gradient(3, 2, 3))[:45],
    "bgr-2x2.bmp": bmp(2, 2),
    "bgra-2x2.tga": tga(2, 2),
    "rgb-2x2.ppm": ppm(2, 2),
    "white-1x1.gif": GIF_1x1,
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)

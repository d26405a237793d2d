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

def png_raw_idat(width, height, colour_type, depth, idat, palette=None):
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", bytes(palette))
    return out + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def tiff(width, height):
    """An uncompressed RGB TIFF, little-endian, one strip."""
    pixels = bytes((x * 50 + y * 20 + c * 70) & 0xFF for y in range(height) for x in range(width) for c in range(3))
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 8), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, len(pixels))]
    ifd_at = 8 + len(pixels)
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", ifd_at) + pixels + ifd


class Bits:
    """Deflate bits: fields least significant bit first, Huffman codes most significant first."""
    def __init__(self):
        self.bits = []

    def field(self, value, count):
        self.bits += [(value >> i) & 1 for i in range(count)]

    def code(self, value, count):
        self.bits += [(value >> i) & 1 for i in reversed(range(count))]

    def symbol(self, s):
        if s < 144:
            self.code(0x30 + s, 8)
        elif s < 256:
            self.code(0x190 + s - 144, 9)
        elif s < 280:
            self.code(s - 256, 7)
        else:
            self.code(0xC0 + s - 280, 8)

    def zlib(self, adler):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        data = bytes(sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits), 8))
        return b"\x78\x01" + data + struct.pack(">I", adler)


def far_distance(code):
    """A literal, then a copy with distance code 30 or 31, which do not exist."""
    b = Bits()
    b.field(1, 1), b.field(1, 2), b.symbol(0), b.symbol(257), b.code(code, 5), b.symbol(256)
    return b.zlib(1)


def zeros(size):
    """Inflates to `size` zero bytes: a zero, then copies of 258 bytes."""
    b = Bits()
    b.field(1, 1), b.field(1, 2), b.symbol(0)
    copies = (size - 1) // 258
    for _ in range(copies):
        b.symbol(285), b.code(0, 5)
    for _ in range(size - 1 - copies * 258):
        b.symbol(0)
    b.symbol(256)
    return b.zlib((size % 65521) << 16 | 1)


def text_ppm(width, height, maximum=255):
    samples = " ".join(str((i * 13) % (maximum + 1)) for i in range(width * height * 3))
    return b"P3\n%d %d\n%d\n" % (width, height, maximum) + samples.encode() + b"\n"


def jpeg_scans(width, height, scans, frame=0xC2):
    """A JPEG's structure only: a frame header of three components, then scans of one byte each."""
    out = b"\xff\xd8" + bytes([0xFF, frame]) + struct.pack(">HBHHB", 17, 8, height, width, 3)
    out += b"\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    for _ in range(scans):
        out += b"\xff\xda" + struct.pack(">H", 8) + b"\x01\x01\x00\x00\x00\x00" + b"\x55\xff\x00\x55"
    return out + b"\xff\xd9"


def gif_codes(width, height, codes):
    """A GIF of 9-bit LZW codes (a clear code every 250), cut after `codes` codes but closed."""
    stream = []
    for i in range(width * height):
        if i % 250 == 0:
            stream.append(256)
        stream.append((i * 7) & 255)
    stream = (stream[:codes] if codes else stream) + [257]
    bits = count = 0
    data = bytearray()
    for code in stream:
        bits |= code << count
        count += 9
        while count >= 8:
            data.append(bits & 255)
            bits >>= 8
            count -= 8
    if count:
        data.append(bits & 255)
    blocks = b"\x08" + b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255)) + b"\x00"
    palette = b"".join(bytes([i, 255 - i, (i * 7) & 255]) for i in range(256))
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + palette + b"\x2c"
            + struct.pack("<HHHHB", 0, 0, width, height, 0) + blocks + b";")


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
    "rgb-3x2.tif": tiff(3, 2),
    "hostile-palette-past-end.png": png_raw_idat(4, 2, 3, 8, zlib.compress(b"\x00\x00\x01\x07\xc8\x00\xc8\x07\x01\x00"),
                                                 palette=[16, 32, 48, 64, 80, 96]),
    "hostile-distance-30.png": png_raw_idat(1, 1, 2, 8, far_distance(30)),
    "hostile-distance-31.png": png_raw_idat(1, 1, 2, 8, far_distance(31)),
    "hostile-1x1-inflating-1mib.png": png_raw_idat(1, 1, 2, 8, zeros(1 << 20)),
    "rgb-3x2-text.ppm": text_ppm(3, 2),
    "rgb-2x2-text16.ppm": text_ppm(2, 2, 1000),
    "truncated-text.ppm": text_ppm(4, 4)[:30],
    "hostile-text-chunk-0x7ffffff0.png": (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
                                          + struct.pack(">I", 0x7FFFFFF0) + b"tEXt" + b"x" * 80),
    "hostile-jpeg-80-scans.jpg": jpeg_scans(16, 16, 80),
    "hostile-jpeg-progressive-32768.jpg": jpeg_scans(32768, 32768, 2),
    "gif-40x30.gif": gif_codes(40, 30, 0),
    "hostile-gif-short-lzw.gif": gif_codes(40, 30, 400),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)

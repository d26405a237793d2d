#!/usr/bin/env python3
"""Which of our modes store the same bytes as ffmpeg's blend filter and ImageMagick's -compose
modes of the same or a similar name.

Every (A, B) byte pair once: a 256 x 256 image whose pixel (x, y) holds A = x in FIRST and B = y
in SECOND, in all three channels. Each mode is composited by `veltrane blend` at opacity 100, by
ffmpeg's blend filter (first input "top", second "bottom", all_opacity 1) and by ImageMagick
(`convert DEST SRC -compose MODE -composite`), each peer in both input orders, and the stored bytes
compared: green (the rule of bytes 0 and 1) and red (byte 2) apart.

    bench/peer_modes.py [build/native/bin/veltrane]   # apt-get install ffmpeg imagemagick
"""
import os
import subprocess
import sys
import tempfile

PAIRS = [
    ("Dark", "darken"), ("Light", "lighten"), ("Add", "addition"), ("Subtract", "subtract"),
    ("Multiply", "multiply"), ("Divide", "divide"), ("Dodge", "dodge"), ("Burn", "burn"),
    ("Screen", "screen"), ("Overlay", "overlay"), ("HardLight", "hardlight"),
    ("SoftLight", "softlight"), ("Reflect", "reflect"), ("Glow", "glow"), ("Freeze", "freeze"),
    ("Heat", "heat"), ("VividLight", "vividlight"), ("PinLight", "pinlight"),
    ("LinearLight", "linearlight"), ("GrainExtract", "grainextract"),
    ("GrainMerge", "grainmerge"),
]


def ppm(path, value):
    """A 256 x 256 grey PPM whose pixel (x, y) is value(x, y)."""
    body = bytearray()
    for y in range(256):
        for x in range(256):
            body += bytes([value(x, y)] * 3)
    with open(path, "wb") as f:
        f.write(b"P6\n256 256\n255\n" + bytes(body))


def rgb24(path):
    """The pixels of an image file as R, G, B bytes, decoded by ffmpeg."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                           "rgb24", "-"], check=True, capture_output=True).stdout


def ffmpeg_blend(top, bottom, mode):
    return subprocess.run(
        ["ffmpeg", "-v", "error", "-i", top, "-i", bottom, "-filter_complex",
         f"[0:v][1:v]blend=all_mode={mode}:all_opacity=1,format=rgb24", "-frames:v", "1",
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout


IM_PAIRS = [
    ("Dark", "Darken"), ("Light", "Lighten"), ("Add", "Plus"), ("Subtract", "MinusSrc"),
    ("Multiply", "Multiply"), ("Divide", "DivideSrc"), ("Dodge", "ColorDodge"),
    ("Burn", "ColorBurn"), ("Screen", "Screen"), ("Overlay", "Overlay"),
    ("HardLight", "HardLight"), ("SoftLight", "SoftLight"), ("PT Softlight", "PegtopLight"),
    ("VividLight", "VividLight"), ("PinLight", "PinLight"), ("LinearLight", "LinearLight"),
]


def ppm_pixels(data):
    """The R, G, B bytes of a binary PPM with a plain header."""
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    return data[at + 1:]


def magick_compose(dest, src, mode):
    return ppm_pixels(subprocess.run(
        ["convert", dest, src, "-compose", mode, "-composite", "-depth", "8", "ppm:-"],
        check=True, capture_output=True).stdout)


def verdict(ours, theirs, channel):
    diffs = [abs(ours[i] - theirs[i]) for i in range(channel, len(ours), 3)]
    differ = sum(1 for d in diffs if d)
    if differ == 0:
        return "same"
    return f"{differ} differ (max {max(diffs)})"


def main():
    veltrane = sys.argv[1] if len(sys.argv) > 1 else "build/native/bin/veltrane"
    with tempfile.TemporaryDirectory() as tmp:
        first, second = os.path.join(tmp, "a.ppm"), os.path.join(tmp, "b.ppm")
        ppm(first, lambda x, y: x)
        ppm(second, lambda x, y: y)
        def ours(mode):
            out = os.path.join(tmp, "ours.png")
            subprocess.run([veltrane, "blend", first, second, "-o", out, "--mode", mode],
                           check=True)
            return rgb24(out)

        for peer, pairs, run in (("ffmpeg", PAIRS, ffmpeg_blend),
                                 ("ImageMagick", IM_PAIRS, magick_compose)):
            print(f"| ours | {peer} | green, same order | red, same order | green, swapped |")
            print("|---|---|---|---|---|")
            for ours_name, theirs_name in pairs:
                mine = ours(ours_name)
                same = run(first, second, theirs_name)
                swapped = run(second, first, theirs_name)
                print(f"| {ours_name} | {theirs_name} | {verdict(mine, same, 1)} | "
                      f"{verdict(mine, same, 0)} | {verdict(mine, swapped, 1)} |", flush=True)
            print()


if __name__ == "__main__":
    main()

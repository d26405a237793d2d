#!/usr/bin/env python3
"""End-to-end composites of two photo-like images, side by side with ImageMagick and ffmpeg:
wall time, peak memory (the largest resident set of the process) and output size, for PNG->PNG
and JPEG->JPEG pairs in one run. Prints the table docs/performance.md shows.

usage: bench/end_to_end.py [--size 6000x4000] [--runs 3] [--veltrane PATH] [--earlier PATH]

--earlier adds the veltrane program at PATH (another build, e.g. an earlier commit) as a row of
its own.

Each command runs --runs times, the three tools taking turns; the table shows the best wall time
and the largest peak memory of its runs. The peers are installed with apt when missing
(imagemagick, ffmpeg; libvips-tools makes the input images), as scripts/setup does not install
them. Inputs are made once into build/bench-images/ and kept.

    veltrane blend A B -o OUT --mode Multiply --opacity 50
    convert A B -compose Multiply -composite OUT
    ffmpeg -i A -i B -filter_complex blend=all_mode=multiply:all_opacity=0.5 -frames:v 1 OUT
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONVERT = "/usr/bin/convert"  # ImageMagick's own, never a wrapper earlier in PATH


def ensure(command, package):
    if os.path.exists(command) or shutil.which(command):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", package],
                   check=True, env=env)


def vips(*args):
    subprocess.run(["vips", *args], check=True)


def make_inputs(folder, width, height):
    """Two photo-like images: smooth zones and blurred noise per channel, with a little grain."""
    os.makedirs(folder, exist_ok=True)
    names = [os.path.join(folder, f"{n}.{e}") for n in "ab" for e in ("png", "jpg")]
    if all(os.path.exists(n) for n in names):
        return
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp, exist_ok=True)
    t = lambda name: os.path.join(tmp, name + ".v")
    for name, blur in (("a", "4"), ("b", "9")):
        w, h = str(width), str(height)
        vips("zone", t("z"), w, h)
        vips("linear", t("z"), t("z2"), "60", "128")
        vips("gaussnoise", t("n1"), w, h, "--sigma", "60", "--mean", "128")
        vips("gaussblur", t("n1"), t("n1b"), blur)
        vips("gaussnoise", t("n2"), w, h, "--sigma", "6", "--mean", "0")
        vips("add", t("z2"), t("n1b"), t("s"))
        vips("add", t("s"), t("n2"), t("s2"))
        vips("linear", t("n1b"), t("g"), "1.5", " -60")
        vips("add", t("g"), t("n2"), t("g2"))
        vips("bandjoin", f"{t('s2')} {t('g2')} {t('n1b')}", t("rgb"))
        vips("cast", t("rgb"), t(name), "uchar")
        vips("pngsave", t(name), os.path.join(folder, name + ".png"), "--compression", "6")
        vips("jpegsave", t(name), os.path.join(folder, name + ".jpg"), "--Q", "90")
    shutil.rmtree(tmp)


def measure(argv):
    """Wall seconds and peak resident memory in MB of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    err = process.stderr.read().decode(errors="replace")
    if status != 0:
        sys.exit(f"{argv[0]} failed ({status}): {err}")
    return wall, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", default="6000x4000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--veltrane", default=os.path.join(ROOT, "build/native/bin/veltrane"))
    parser.add_argument("--earlier", help="another veltrane program to compare")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    ensure(CONVERT, "imagemagick")
    ensure("ffmpeg", "ffmpeg")
    ensure("vips", "libvips-tools")
    if not os.path.exists(args.veltrane):
        subprocess.run(["cmake", "--preset", "native"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "native", "--target", "veltrane_host"],
                       cwd=ROOT, check=True)

    folder = os.path.join(ROOT, "build", "bench-images", args.size)
    make_inputs(folder, width, height)
    out = os.path.join(folder, "out")
    os.makedirs(out, exist_ok=True)

    rows = []
    for kind in ("png", "jpg"):
        a, b = (os.path.join(folder, f"{n}.{kind}") for n in "ab")
        ffmpeg_quality = ["-q:v", "3"] if kind == "jpg" else []
        tools = {
            "veltrane": [args.veltrane, "blend", a, b, "-o", os.path.join(out, "veltrane." + kind),
                         "--mode", "Multiply", "--opacity", "50"],
            "ImageMagick": [CONVERT, a, b, "-compose", "Multiply", "-composite",
                            os.path.join(out, "imagemagick." + kind)],
            "ffmpeg": ["ffmpeg", "-y", "-loglevel", "error", "-i", a, "-i", b, "-filter_complex",
                       "blend=all_mode=multiply:all_opacity=0.5", "-frames:v", "1",
                       *ffmpeg_quality, "-update", "1", os.path.join(out, "ffmpeg." + kind)],
        }
        if args.earlier:
            tools["veltrane (earlier)"] = [args.earlier, "blend", a, b, "-o",
                                           os.path.join(out, "veltrane (earlier)." + kind),
                                           "--mode", "Multiply", "--opacity", "50"]
        best = {name: (float("inf"), 0.0) for name in tools}
        for _ in range(args.runs):
            for name, argv in tools.items():
                wall, peak = measure(argv)
                best[name] = (min(best[name][0], wall), max(best[name][1], peak))
        for name in tools:
            size = os.path.getsize(os.path.join(out, f"{name.lower()}.{kind}")) / 1e6
            rows.append((f"{kind.upper()}->{kind.upper()}", name, *best[name], size))

    print(f"{width} x {height}, Multiply at 50 %, best wall time of {args.runs} runs, "
          f"largest peak memory, {os.cpu_count()} cores\n")
    print("| Pair | Tool | Wall s | Peak MB | Output MB | Wall vs ImageMagick |")
    print("|---|---|---:|---:|---:|---:|")
    for pair, name, wall, peak, size in rows:
        im = next(r[2] for r in rows if r[0] == pair and r[1] == "ImageMagick")
        print(f"| {pair} | {name} | {wall:.2f} | {peak:.0f} | {size:.1f} | {wall / im:.2f} |")


if __name__ == "__main__":
    main()

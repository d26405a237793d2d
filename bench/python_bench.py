#!/usr/bin/env python3
"""veltrane.blend against what a NumPy user writes, and a Dask graph against the command.

1. Multiply, Screen, Overlay and Soft Light as float32 NumPy lines (the usual formulas, not
   this plug-in's exact ones) against veltrane.blend in the mode of that name, on random RGB
   images of 1920 x 1080 and 4096 x 4096; each figure the shortest of several runs, the two
   taken in turns.
2. 64 frame pairs of 1920 x 1080 as PNG files: read, composited (Overlay) and written as PNG,
   once as a Dask graph on a LocalCluster of two worker processes (Pillow for the files, PNG
   compression level 4 as the command's), once by the command's own sequence (`veltrane blend
   a/%04d.png b/%04d.png -o out/%04d.png`).

Run with the Python of a venv where the package is installed (see docs/python.md):
    build/python-venv/bin/python bench/python_bench.py [--command build/native/bin/veltrane]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import veltrane


def numpy_multiply(a, b):
    return a * b


def numpy_screen(a, b):
    return 1 - (1 - a) * (1 - b)


def numpy_overlay(a, b):
    return np.where(a < 0.5, 2 * a * b, 1 - 2 * (1 - a) * (1 - b))


def numpy_soft_light(a, b):
    return np.where(b <= 0.5, a - (1 - 2 * b) * a * (1 - a),
                    a + (2 * b - 1) * (np.sqrt(a) - a))


NUMPY = {"Multiply": numpy_multiply, "Screen": numpy_screen, "Overlay": numpy_overlay,
         "SoftLight": numpy_soft_light}


def numpy_blend(first, second, formula):
    """As a NumPy user writes it: to float32 in 0..1, the formula, back to bytes."""
    a = first.astype(np.float32) / 255
    b = second.astype(np.float32) / 255
    return (np.clip(formula(a, b), 0, 1) * 255).astype(np.uint8)


def shortest(function, runs):
    function()  # once to warm up: the plug-in loaded, memory touched
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def shortest_of_each(functions, runs):
    for function in functions:
        function()
    best = [float("inf")] * len(functions)
    for _ in range(runs):
        for i, function in enumerate(functions):
            start = time.perf_counter()
            function()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def bench_numpy(sizes, runs):
    print(f"{'size':>11}  {'mode':<10} {'NumPy float32':>14} {'veltrane.blend':>15} {'ratio':>7}")
    rng = np.random.default_rng(1)
    for width, height in sizes:
        first = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
        second = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
        for mode, formula in NUMPY.items():
            # Taken in turns, so that a busy moment of the machine falls on both alike.
            slow, fast = shortest_of_each(
                [lambda: numpy_blend(first, second, formula),
                 lambda: veltrane.blend(first, second, mode)],
                runs if width * height < 1 << 22 else max(1, runs // 8))
            print(f"{width:>5}x{height:<5}  {mode:<10} {slow * 1e3:>11.1f} ms "
                  f"{fast * 1e3:>12.2f} ms {slow / fast:>6.1f}x", flush=True)


def frame_pair(number, width, height):
    """Smooth gradients that move from frame to frame, as footage compresses."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    t = number * 0.05
    first = np.stack([x / width, y / height, 0.5 + 0.5 * np.sin(x / 97 + t)], -1)
    second = np.stack([0.5 + 0.5 * np.cos(y / 53 - t), x / width, 1 - y / height], -1)
    return [(image * 255).astype(np.uint8) for image in (first, second)]


def blend_files(first, second, out):
    from PIL import Image
    with Image.open(first) as a, Image.open(second) as b:
        pixels = veltrane.blend(np.asarray(a.convert("RGB")), np.asarray(b.convert("RGB")),
                                "Overlay", threads=1)
    Image.fromarray(pixels).save(out, compress_level=4)


def bench_sequence(command, frames, width, height, runs):
    from PIL import Image
    import dask
    import distributed

    with tempfile.TemporaryDirectory(prefix="veltrane-bench-") as folder:
        for name in ("a", "b", "dask", "command"):
            os.mkdir(os.path.join(folder, name))
        for n in range(1, frames + 1):
            for name, pixels in zip("ab", frame_pair(n, width, height)):
                Image.fromarray(pixels).save(os.path.join(folder, name, f"{n:04d}.png"),
                                             compress_level=4)
        names = [[os.path.join(folder, part, f"{n:04d}.png") for part in ("a", "b", "dask")]
                 for n in range(1, frames + 1)]

        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster):
            # A new graph each run (pure=False: new keys), or the scheduler could answer from
            # the results of the last.
            graph_time = shortest(lambda: dask.compute(
                *[dask.delayed(blend_files, pure=False)(*frame) for frame in names]), runs)

        def run_command():
            subprocess.run([command, "blend", os.path.join(folder, "a", "%04d.png"),
                            os.path.join(folder, "b", "%04d.png"), "-o",
                            os.path.join(folder, "command", "%04d.png"), "--mode", "Overlay",
                            "--threads", "2", "-q"], check=True)
        command_time = shortest(run_command, runs)

        same = all(np.array_equal(np.asarray(Image.open(frame[2])),
                                  np.asarray(Image.open(frame[2].replace("dask", "command"))))
                   for frame in names)
    print(f"{frames} frames of {width}x{height}, PNG in and out, Overlay:")
    print(f"  Dask graph, LocalCluster of 2 worker processes: {graph_time:6.2f} s "
          f"({frames / graph_time:5.1f} frames/s)")
    print(f"  veltrane blend sequence, 2 threads:             {command_time:6.2f} s "
          f"({frames / command_time:5.1f} frames/s)")
    print(f"  the same pixels: {'yes' if same else 'NO'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--command", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "native", "bin", "veltrane"))
    parser.add_argument("--runs", type=int, default=40,
                        help="runs per figure at 1920x1080 (an eighth of them at 4096x4096): on a "
                        "busy machine, the more the likelier a quiet moment for each")
    parser.add_argument("--sequence-runs", type=int, default=2)
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--skip-dask", action="store_true")
    args = parser.parse_args()
    print(f"veltrane {veltrane.__version__}, numpy {np.__version__}, "
          f"{len(os.sched_getaffinity(0))} cores")
    bench_numpy([(1920, 1080), (4096, 4096)], args.runs)
    if not args.skip_dask:
        bench_sequence(args.command, args.frames, 1920, 1080, args.sequence_runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Turns pass_bench's JSON output into the Markdown tables of the Performance section of docs/performance.md.

usage: bench/summarize.py RESULTS.json...

Takes each benchmark's least disturbed run: the "min" row of repeated runs (the single run
otherwise), and the fastest of these over all the files given. The multiple of the copy is that
time over the copy's, for the same size and frames.
"""
import json
import sys
from collections import defaultdict


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs = {}  # name -> ns per pixel
    for path in sys.argv[1:]:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"summarize.py: {path}: {e}", file=sys.stderr)
            return 1
        for b in data["benchmarks"]:
            if b.get("aggregate_name") not in (None, "min"):
                continue
            name = b.get("run_name", b["name"])
            runs[name] = min(runs.get(name, float("inf")), b["ns_per_px"])

    # mode -> size -> content -> pass -> (ns per pixel, multiple of the copy)
    table = defaultdict(lambda: defaultdict(dict))
    copies = {}
    modes, sizes = [], []
    for name in runs:
        parts = name.split("/")
        if parts[0] == "Copy":
            copies[(parts[1], parts[2])] = runs[name]
    for name, ns in runs.items():
        parts = name.split("/")
        if parts[0] == "Copy":
            continue
        mode, size, content, choice = parts
        if mode not in modes:
            modes.append(mode)
        if size not in sizes:
            sizes.append(size)
        table[mode][size][(content, choice)] = (ns, ns / copies[(size, content)])

    print("Copy-like pass, ns per pixel: " + ", ".join(
        f"{size} {copies.get((size, 'picture'), float('nan')):.3f} (noise {copies.get((size, 'noise'), float('nan')):.3f})"
        for size in sizes))
    print()
    for size in sizes:
        print(f"#### {size}")
        print()
        print("| Mode | Fastest ns/px | x copy | x copy, noise | Reference ns/px | Speed-up |")
        print("|---|---:|---:|---:|---:|---:|")
        ratios, noise_ratios = [], []
        for mode in modes:
            cells = table[mode][size]
            fast, ratio = cells.get(("picture", "Fastest"), (float("nan"), None))
            _, noise_ratio = cells.get(("noise", "Fastest"), (float("nan"), None))
            ref, _ = cells.get(("picture", "Reference"), (float("nan"), None))
            ratios.append(ratio or float("nan"))
            noise_ratios.append(noise_ratio or float("nan"))
            print(f"| {mode.replace('_', ' ')} | {fast:.3f} | {ratio or float('nan'):.2f} | "
                  f"{noise_ratio or float('nan'):.2f} | {ref:.2f} | {ref / fast:.0f}x |")
        mean = sum(ratios) / len(ratios)
        noise_mean = sum(noise_ratios) / len(noise_ratios)
        print(f"| **mean of {len(modes)}** | | **{mean:.2f}** | **{noise_mean:.2f}** | | |")
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())

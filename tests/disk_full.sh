#!/bin/sh
# A disk that fills up while the command writes: a small tmpfs, and composites whose outputs do
# not fit in it. Each run must end with status 1 and "the disk is full" (or the system's words
# for it), and leave the folder as it was: an older output kept whole, no temporary behind.
#
#   tests/disk_full.sh VELTRANE [EMULATOR]
#
# Needs root (to mount); skipped otherwise (status 77). Under Wine, Z: is the root folder.
set -u
program=$1
emulator=${2:-}
[ "$(id -u)" -eq 0 ] || { echo "skipped: mounting a small disk needs root"; exit 77; }
work=$(mktemp -d) || exit 1
disk=$work/disk
mkdir "$disk"
if ! mount -t tmpfs -o size=192k tmpfs "$disk" 2>/dev/null; then
    rmdir "$disk"; rm -rf "$work"
    echo "skipped: cannot mount a tmpfs here"; exit 77
fi
trap 'umount "$disk"; rm -rf "$work"' EXIT

name() {  # a path as the program takes it
    if [ -n "$emulator" ]; then printf 'Z:%s' "$1" | tr / '\\'; else printf '%s' "$1"; fi
}
run() {  # veltrane blend FIRST SECOND -o OUT [OPTIONS]: its standard error; $code its status
    first=$1 second=$2 out=$3
    shift 3
    err=$($emulator "$program" blend "$(name "$first")" "$(name "$second")" -o "$(name "$out")" "$@" 2>&1 >/dev/null)
    code=$?
}

# Noise does not compress: 600 x 600 pixels take 300 KB or more in any of these formats.
/usr/bin/python3 - "$work/noise.png" <<'PY'
import random, struct, sys, zlib
random.seed(7)
w = h = 600
rows = b"".join(b"\0" + bytes(random.getrandbits(8) for _ in range(w * 3)) for _ in range(h))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
noise=$work/noise.png
small=$work/small.png
/usr/bin/python3 - "$small" <<'PY'
import struct, sys, zlib
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(b"".join(b"\0" + bytes(range(24)) for _ in range(8))))
                              + chunk(b"IEND", b""))
PY
run "$small" "$small" "$disk/kept.png"
[ $code -eq 0 ] || { echo "FAILED: a small composite: status $code: $err"; exit 1; }
kept=$(cksum < "$disk/kept.png")

status=0
for ext in png tif jpg; do
    run "$noise" "$noise" "$disk/out.$ext" --quality 100
    case "$err" in *"disk is full"* | *"No space left on device"*) ok=1 ;; *) ok=0 ;; esac
    if [ $code -ne 1 ] || [ $ok -ne 1 ]; then echo "FAILED: .$ext: status $code: $err"; status=1; fi
    left=$(ls -A "$disk")
    [ "$left" = "kept.png" ] || { echo "FAILED: .$ext: left in the folder: $left"; status=1; }
done
# Over the older output: it stays whole.
run "$noise" "$noise" "$disk/kept.png"
case "$err" in *"disk is full"* | *"No space left on device"*) ok=1 ;; *) ok=0 ;; esac
if [ $code -ne 1 ] || [ $ok -ne 1 ]; then echo "FAILED: over kept.png: status $code: $err"; status=1; fi
[ "$(cksum < "$disk/kept.png")" = "$kept" ] || { echo "FAILED: kept.png lost its content"; status=1; }
[ "$(ls -A "$disk")" = "kept.png" ] || { echo "FAILED: left in the folder: $(ls -A "$disk")"; status=1; }
[ $status -eq 0 ] && echo "disk full: refused in words each time, the folder as it was"
exit $status

#!/usr/bin/env bash
# Compares the plug-in's speed with Debian's ffmpeg blend filter on the same pair of 1920x1080
# frames: ffmpeg on planar gbrp with one thread, opacity 0.5; ours through Process at opacity 50,
# in the native build (built here when missing). Prints ms per frame for both and their ratio.
#
# usage: bench/peer.sh [FRAMES]   FRAMES: frames per ffmpeg run (default 200)
#
# ffmpeg's cost per frame is (CPU time of a run with the blend filter - CPU time of the same run
# with the blend replaced by a pass-through) / FRAMES, so reading and looping the input files
# cancel out. Ours is the best of 50 timed samples of Process calls (bench/timing.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."

frames=${1:-200}
if ! [[ $frames =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: bench/peer.sh [FRAMES]" >&2
    exit 2
fi

if ! command -v ffmpeg >/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends ffmpeg
fi

build=build/native
if [ ! -x "$build/bin/veltrane_timing" ]; then
    cmake --preset native -B "$build" >/dev/null
fi
cmake --build "$build" --target veltrane_timing veltrane >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The frame pair: ffmpeg's test pattern over a Mandelbrot set, as raw planar G, B, R.
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=1 \
    -frames:v 1 -pix_fmt gbrp -f rawvideo "$work/first.gbrp"
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i mandelbrot=size=1920x1080:rate=1 \
    -frames:v 1 -pix_fmt gbrp -f rawvideo "$work/second.gbrp"

# CPU seconds (user + system) of one ffmpeg run of FRAMES frames through filter graph $1.
ffmpeg_seconds() {
    local input=(-stream_loop -1 -f rawvideo -pix_fmt gbrp -video_size 1920x1080 -framerate 25)
    ffmpeg -hide_banner -nostdin -nostats -loglevel info -benchmark \
        -threads 1 -filter_threads 1 -filter_complex_threads 1 \
        "${input[@]}" -i "$work/first.gbrp" "${input[@]}" -i "$work/second.gbrp" \
        -filter_complex "$1" -map '[out]' -frames:v "$frames" -f null - 2>&1 |
        sed -n 's/^bench: utime=\([0-9.]*\)s stime=\([0-9.]*\)s.*/\1 \2/p' |
        awk '{ print $1 + $2 }'
}

# ffmpeg's mode, our mode index and our name for it.
pairs=(
    "multiply 4 Multiply"
    "softlight 14 SoftLight"
    "glow 19 Glow"
    "overlay 11 Overlay"
    "vividlight 23 VividLight"
    "divide 5 Divide"
    "darken 0 Dark"
)

modes=$(printf '%s\n' "${pairs[@]}" | awk '{ printf "%s%s", sep, $2; sep = "," }')
ours=$("$build/bin/veltrane_timing" --frames "$work/first.gbrp" "$work/second.gbrp" \
    --modes "$modes" --opacity 50 --repeat 50)

baseline=$(ffmpeg_seconds '[0]null[out];[1]nullsink')
echo "1920x1080, one thread; ffmpeg $frames frames per mode, pass-through baseline ${baseline}s"
printf '%-12s %12s   %-12s %12s %10s\n' "ffmpeg" "ms/frame" "veltrane" "ms/frame" "ratio"
for pair in "${pairs[@]}"; do
    read -r peer_mode our_mode our_name <<<"$pair"
    total=$(ffmpeg_seconds "[0][1]blend=all_mode=$peer_mode:all_opacity=0.5[out]")
    peer_ms=$(awk -v t="$total" -v b="$baseline" -v n="$frames" 'BEGIN { printf "%.3f", (t - b) * 1000 / n }')
    our_ms=$(awk -v m="$our_mode" '$1 == "mode" && $2 == m { print $(NF - 4) }' <<<"$ours")
    ratio=$(awk -v p="$peer_ms" -v o="$our_ms" 'BEGIN { printf "%.1f", p / o }')
    printf '%-12s %12s   %-12s %12s %9sx\n' "$peer_mode" "$peer_ms" "$our_name" "$our_ms" "$ratio"
done

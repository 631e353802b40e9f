#!/usr/bin/env bash
# x264 through the server's adapter against ffmpeg's libx264 on the same
# frames, by hand: 300 frames of 1280x720 YUV420P made by ffmpeg into a raw
# file, encoded once by bench_codecs_x264_encode_bench (frames wrapped for
# the adapter, not copied) and once by ffmpeg (same preset, keyint and
# threads, output discarded). Prints the CPU time (user + system of each
# child) per round with the round's ratio adapter/ffmpeg, then the lowest
# of each side and the median of the rounds' ratios with their spread
# (bench/codecs/cpu_rounds.py); target 1.05 or less.
#   bench/codecs/x264_vs_ffmpeg.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
program=$build/bench/codecs/bench_codecs_x264_encode_bench
[[ -x $program ]] || { echo "build bench_codecs_x264_encode_bench first ($program)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=$work/frames.yuv
ffmpeg -v error -nostdin -f lavfi -i testsrc2=s=1280x720:r=25 -frames:v 300 -pix_fmt yuv420p -f rawvideo "$frames"

python3 "$here/cpu_rounds.py" 5 1.05 "$program" "$frames" 1280 720 4 -- \
  ffmpeg -v error -nostdin -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 25 -i "$frames" -c:v libx264 -preset veryfast \
  -x264-params keyint=50:threads=4 -f null -

#!/usr/bin/env bash
# The video filter adapter against ffmpeg's own filtering of the same frames,
# by hand: 300 frames of 1920x1080 YUV420P made by ffmpeg into a raw file,
# scaled to 640x360 (bicubic named in the chain, as the library and the
# command line default to different scalers) once by
# bench_codecs_video_filter_bench (VideoFilter
# with one graph thread) and once by ffmpeg (same chain, one filter thread,
# output discarded). Prints the CPU time (user + system of each child) per
# round with the round's ratio adapter/ffmpeg, then the lowest of each side
# and the median of the rounds' ratios with their spread
# (bench/codecs/cpu_rounds.py); target 1.10 or less.
#   bench/codecs/filter_vs_ffmpeg.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
program=$build/bench/codecs/bench_codecs_video_filter_bench
[[ -x $program ]] || { echo "build bench_codecs_video_filter_bench first ($program)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=$work/frames.yuv
ffmpeg -v error -nostdin -f lavfi -i testsrc2=s=1920x1080:r=25 -frames:v 300 -pix_fmt yuv420p -f rawvideo "$frames"

# Both name the scaler: the library default and the command line default differ.
chain="scale=640:360:flags=bicubic"
python3 "$here/cpu_rounds.py" 5 1.10 "$program" "$frames" 1920 1080 "$chain" 1 -- \
  ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 25 -i "$frames" \
  -vf "$chain" -f null -

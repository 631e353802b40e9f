#!/usr/bin/env bash
# The video filter adapter against ffmpeg's own filtering of the same frames,
# by hand: 300 frames of 1920x1080 YUV420P made by ffmpeg into a raw file,
# scaled to 640x360 (bicubic named in the chain, as the library and the
# command line default to different scalers) once by
# bench_codecs_video_filter_bench (VideoFilter
# with one graph thread) and once by ffmpeg (same chain, one filter thread,
# output discarded). Prints the CPU time (user + system of each child) and
# the ratio adapter/ffmpeg; target 1.10 or less.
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

python3 - "$program" "$frames" <<'PY'
import resource, subprocess, sys
program, frames = sys.argv[1], sys.argv[2]

def cpu_of(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

threads = "1"
# Both name the scaler: the library default and the command line default differ.
chain = "scale=640:360:flags=bicubic"
ffmpeg = ["ffmpeg", "-v", "error", "-nostdin", "-threads", threads, "-filter_threads", threads,
          "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1920x1080", "-r", "25", "-i", frames,
          "-vf", chain, "-f", "null", "-"]
adapter = [program, frames, "1920", "1080", chain, threads]
# Warm the page cache and the libraries once, then alternate the two.
cpu_of(adapter)
ours, theirs = [], []
for _ in range(5):
    ours.append(cpu_of(adapter))
    theirs.append(cpu_of(ffmpeg))
best_ours, best_theirs = min(ours), min(theirs)
print(f"adapter cpu {best_ours:.2f} s, ffmpeg cpu {best_theirs:.2f} s (best of 5)")
print(f"ratio adapter/ffmpeg {best_ours / best_theirs:.3f} (target <= 1.10)")
PY

#!/usr/bin/env bash
# VOD transmuxing speed against ffmpeg cutting the same file into HLS.
#
# Run by hand (not part of `make test`):
#   bench/vod_transmux.sh [build dir]      (default: build)
# Environment:
#   BENCH_WORKDIR   where the fixtures are made and kept (default: a temp dir
#                   removed at the end)
#
# Fixtures: a 10-minute 720p H.264 + AAC file (keyframes every 2 s) and a
# 2-hour file made of twelve copies of it.
# Reference: ffmpeg -c copy -f hls -hls_time 6 of the whole file (segments
# per second) and with -t 6 (its first segment).
# Ours: one transmuxer thread and a real cache in process, cold: master
# playlist, chunk list, then every chunk in order (6-s chunks).
# Targets: our chunks/s >= 1.0 x ffmpeg's segments/s; our first chunk <=
# 0.5 x ffmpeg's first segment. Also printed: the 2-hour file's chunk list
# cold (structure built: miss) against again (structure cached: hit), and
# our heap allocations per chunk (whole process, requests and cache look-ups
# included; a chunk holds some 430 samples).
# The machine's load moves the figures a lot: run it a few times, or pin it
# with taskset (ffmpeg and ours then share the same core).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
driver=$build/bench/vod/bench_vod_vod_transmux_bench
die() { echo "vod_transmux: $*" >&2; exit 1; }
[[ -x $driver ]] || die "no $driver (build the target bench_vod_vod_transmux_bench first)"
command -v ffmpeg >/dev/null || die "missing ffmpeg"

if [[ -n ${BENCH_WORKDIR:-} ]]; then
  work=$BENCH_WORKDIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
movie=$work/movie720.mp4
long=$work/long.mp4
if [[ ! -s $movie ]]; then
  echo "making the 10-minute 720p fixture..."
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 \
    -t 600 -c:v libx264 -preset ultrafast -g 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k \
    "$movie.part.mp4"
  mv "$movie.part.mp4" "$movie"
fi
if [[ ! -s $long ]]; then
  for _ in $(seq 12); do echo "file '$movie'"; done >"$work/list.txt"
  ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$work/list.txt" -c copy "$long.part.mp4"
  mv "$long.part.mp4" "$long"
fi

now() { date +%s.%N; }
# ffmpeg, whole file and first segment (page cache warm for both sides).
cat "$movie" >/dev/null
rm -rf "$work/hls" && mkdir -p "$work/hls"
t0=$(now)
ffmpeg -nostdin -v error -y -i "$movie" -c copy -f hls -hls_time 6 -hls_playlist_type vod \
  "$work/hls/out.m3u8"
t1=$(now)
segments=$(grep -c '^#EXTINF' "$work/hls/out.m3u8")
rm -rf "$work/hls1" && mkdir -p "$work/hls1"
t2=$(now)
ffmpeg -nostdin -v error -y -i "$movie" -t 6 -c copy -f hls -hls_time 6 "$work/hls1/out.m3u8"
t3=$(now)

read -r _ ours_first _ ours_all _ ours_chunks _ miss _ hit _ allocations < <("$driver" "$movie" "$long")

python3 - "$t0" "$t1" "$t2" "$t3" "$segments" "$ours_first" "$ours_all" "$ours_chunks" "$miss" "$hit" "$allocations" <<'PY'
import sys
t0, t1, t2, t3 = map(float, sys.argv[1:5])
segments = int(sys.argv[5])
first, whole, chunks = float(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8])
miss, hit = float(sys.argv[9]), float(sys.argv[10])
allocations = float(sys.argv[11])
ff_rate = segments / (t1 - t0)
ff_first = t3 - t2
our_rate = chunks / whole
print(f"ffmpeg : {segments} segments in {t1 - t0:.3f} s = {ff_rate:.1f}/s; first segment {ff_first * 1000:.1f} ms")
print(f"tarvex : {chunks} chunks in {whole:.3f} s = {our_rate:.1f}/s; first chunk {first * 1000:.1f} ms; "
      f"{allocations:.1f} heap allocations per chunk (process-wide)")
print(f"ratio  : rate {our_rate / ff_rate:.2f}x (target >= 1.0); first {first / ff_first:.3f}x (target <= 0.5)")
print(f"2-hour : chunk list cold (structure built) {miss * 1000:.1f} ms, again (cached) {hit * 1000:.2f} ms, "
      f"{miss / max(hit, 1e-9):.0f}x")
PY

#!/usr/bin/env bash
# VOD transmuxing speed against ffmpeg cutting the same file into HLS.
#
# Run by hand (not part of `make test`):
#   bench/vod_transmux.sh [build dir]      (default: build)
# Environment:
#   BENCH_WORKDIR   where the fixtures are made and kept (default: a temp dir
#                   removed at the end)
#   BENCH_ROUNDS    rounds, ffmpeg then ours in each (default 3)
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
# Each round's figures are printed with their ratios, then the medians and
# the median of the rounds' ratios with their spread. Both sides run, one
# after the other, on the first core the script may use ("taskset -c A,B,C
# bench/vod_transmux.sh" chooses it; bench_split in bench_lib.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
driver=$build/bench/vod/bench_vod_vod_transmux_bench
die() { echo "vod_transmux: $*" >&2; exit 1; }
[[ -x $driver ]] || die "no $driver (build the target bench_vod_vod_transmux_bench first)"
command -v ffmpeg >/dev/null || die "missing ffmpeg"
rounds=${BENCH_ROUNDS:-3}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_split vod_transmux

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
# round N: ffmpeg, whole file and first segment (page cache warm for both
# sides), then ours; appends the round's figures to $work/rounds.
round() {
  local t0 t1 t2 t3 segments
  cat "$movie" >/dev/null
  rm -rf "$work/hls" && mkdir -p "$work/hls"
  t0=$(now)
  "${server_pin[@]}" ffmpeg -nostdin -v error -y -i "$movie" -c copy -f hls -hls_time 6 -hls_playlist_type vod \
    "$work/hls/out.m3u8" || die "round $1: ffmpeg failed"
  t1=$(now)
  segments=$(grep -c '^#EXTINF' "$work/hls/out.m3u8")
  rm -rf "$work/hls1" && mkdir -p "$work/hls1"
  t2=$(now)
  "${server_pin[@]}" ffmpeg -nostdin -v error -y -i "$movie" -t 6 -c copy -f hls -hls_time 6 "$work/hls1/out.m3u8" ||
    die "round $1: ffmpeg failed on the first segment"
  t3=$(now)
  local figures
  figures=$("${server_pin[@]}" "$driver" "$movie" "$long") || die "round $1: $driver failed"
  local _ ours_first ours_all ours_chunks miss hit allocations
  read -r _ ours_first _ ours_all _ ours_chunks _ miss _ hit _ allocations <<<"$figures"
  python3 - "$1" "$t0" "$t1" "$t2" "$t3" "$segments" "$ours_first" "$ours_all" "$ours_chunks" "$miss" "$hit" \
    "$allocations" "$work/rounds" <<'PY' || die "round $1: unusable figures ($figures)"
import sys
r = sys.argv[1]
t0, t1, t2, t3 = map(float, sys.argv[2:6])
segments = int(sys.argv[6])
first, whole, chunks = float(sys.argv[7]), float(sys.argv[8]), int(sys.argv[9])
miss, hit = float(sys.argv[10]), float(sys.argv[11])
allocations = float(sys.argv[12])
ff_rate = segments / (t1 - t0)
ff_first = t3 - t2
our_rate = chunks / whole
print(f"round {r}: ffmpeg {segments} segments in {t1 - t0:.3f} s = {ff_rate:.1f}/s, first {ff_first * 1000:.1f} ms; "
      f"tarvex {chunks} chunks in {whole:.3f} s = {our_rate:.1f}/s, first {first * 1000:.1f} ms; "
      f"rate {our_rate / ff_rate:.2f}x, first {first / ff_first:.3f}x")
with open(sys.argv[13], "a") as out:
    out.write(f"{ff_rate} {ff_first} {our_rate} {first} {our_rate / ff_rate:.3f} {first / ff_first:.3f} "
              f"{miss} {hit} {allocations}\n")
PY
}

: >"$work/rounds"
for ((r = 1; r <= rounds; r++)); do round "$r"; done
col() { awk -v c="$1" '{ print $c }' "$work/rounds" | median; }
awk -v ffr="$(col 1)" -v fff="$(col 2)" -v our="$(col 3)" -v ourf="$(col 4)" -v miss="$(col 7)" -v hit="$(col 8)" \
  -v alloc="$(col 9)" -v n="$rounds" 'BEGIN {
  printf "medians of %d rounds:\n", n
  printf "ffmpeg : %.1f segments/s; first segment %.1f ms\n", ffr, fff * 1000
  printf "tarvex : %.1f chunks/s; first chunk %.1f ms; %.1f heap allocations per chunk (process-wide)\n", our, ourf * 1000, alloc
  printf "2-hour : chunk list cold (structure built) %.1f ms, again (cached) %.2f ms, %.0fx\n", miss * 1000, hit * 1000, miss / (hit > 1e-9 ? hit : 1e-9)
}'
echo "ratio  : rate $(spread "$(awk '{ print $5 }' "$work/rounds")") (target >= 1.0);" \
  "first $(spread "$(awk '{ print $6 }' "$work/rounds")") (target <= 0.5) (median of the rounds, lowest-highest)"

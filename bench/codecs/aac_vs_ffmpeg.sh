#!/usr/bin/env bash
# AAC encoding CPU time of FFmpegAudioEncoder (fed through FeedFrame) against
# ffmpeg's own command line encoding the same PCM with the same encoder.
#
# Run by hand (`make test` does not run it):
#   bench/codecs/aac_vs_ffmpeg.sh [path/to/bench_codecs_aac_feed_bench]
# Environment:
#   BENCH_SECONDS  length of the PCM (default 60)
#   BENCH_ROUNDS   rounds, one run of each side in turn (default 3): each
#                  round's ratio is printed, then the median of the rounds'
#                  ratios with their spread, and the lowest CPU time of each
#                  side with their ratio
#
# ffmpeg makes BENCH_SECONDS of 48 kHz stereo f32le PCM (two sines and a
# little noise, so the encoder has work in every band). Our driver reads it
# into memory, cuts it into 960-sample planar float frames and times only
# the encoding: FeedFrame into 1024-sample frames and FFmpeg's AAC encoder
# at 128 kbit/s, then the drain. The reference is
#   ffmpeg -f f32le -ar 48000 -ac 2 -i pcm.raw -c:a aac -b:a 128k -f null -
# timed as the whole process (user + system), which also reads and
# converts the file: the comparison leans slightly in ffmpeg's disfavour.
#
# Target: ratio ours/ffmpeg <= 1.10. The driver also prints heap
# allocations per input frame while encoding (only the packet wrappers
# should remain).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver=${1:-$here/../../build/bench/codecs/bench_codecs_aac_feed_bench}
seconds=${BENCH_SECONDS:-60}
rounds=${BENCH_ROUNDS:-3}
[[ -x $driver ]] || { echo "driver not found: $driver (build bench_codecs_aac_feed_bench)" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_ROUNDS must be a positive number" >&2; exit 1; }
# shellcheck source=bench/bench_lib.sh
source "$here/../bench_lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i "sine=f=440:r=48000:d=$seconds" -f lavfi -i "sine=f=3000:r=48000:d=$seconds" \
  -f lavfi -i "anoisesrc=r=48000:a=0.02:d=$seconds" \
  -filter_complex "[0][1][2]amix=inputs=3,aformat=channel_layouts=stereo" -f f32le -ar 48000 -ac 2 "$work/pcm.raw"

# cpu_of COMMAND...: user + system seconds of the command and its children.
cpu_of() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
before = resource.getrusage(resource.RUSAGE_CHILDREN)
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
after = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f" % (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime))
PY
}

best_ours=""
best_ffmpeg=""
ratios=""
for ((round = 1; round <= rounds; round++)); do
  line=$("$driver" "$work/pcm.raw") || { echo "aac_vs_ffmpeg: $driver failed" >&2; exit 1; }
  ours=$(sed -n 's/.*cpu_seconds=\([0-9.]*\).*/\1/p' <<<"$line")
  theirs=$(cpu_of ffmpeg -hide_banner -nostdin -f f32le -ar 48000 -ac 2 -i "$work/pcm.raw" -c:a aac -b:a 128k -f null -) ||
    { echo "aac_vs_ffmpeg: ffmpeg failed" >&2; exit 1; }
  q=$(awk -v o="$ours" -v t="$theirs" 'BEGIN { if (o <= 0 || t <= 0) exit 1; printf "%.3f", o / t }') ||
    { echo "aac_vs_ffmpeg: round $round: unusable figures (ours '$ours', ffmpeg '$theirs')" >&2; exit 1; }
  ratios+="$q"$'\n'
  echo "round $round: ours $line | ffmpeg cpu_seconds=$theirs | ratio $q"
  best_ours=$(python3 -c "print(min(float(x) for x in '$best_ours $ours'.split()))")
  best_ffmpeg=$(python3 -c "print(min(float(x) for x in '$best_ffmpeg $theirs'.split()))")
done
python3 - "$best_ours" "$best_ffmpeg" "$seconds" <<'PY'
import sys
ours, theirs = float(sys.argv[1]), float(sys.argv[2])
print("AAC 128k, %s s of 48 kHz stereo, lowest of each side: ours %.3f s CPU, ffmpeg %.3f s CPU, ratio %.3f"
      % (sys.argv[3], ours, theirs, ours / theirs if theirs > 0 else float("inf")))
PY
echo "ratio ours/ffmpeg, median of the rounds (lowest-highest): $(spread "$ratios") (target <= 1.10)"

#!/usr/bin/env bash
# Transcoding a 1080p25 stream into a 720p + 360p ladder in the server
# against ffmpeg doing the same work, measured in the same run.
#
# Run by hand (not part of `make test`):
#   bench/transcoder/ladder_vs_ffmpeg.sh [path/to/tarvex]
# Environment:
#   BENCH_SECONDS         length of the source (default 60)
#   BENCH_THREADS         x264 "threads" of each rendition and ffmpeg's -threads (default 2)
#   BENCH_FILTER_THREADS  max_video_filter_threads and ffmpeg's -filter_threads (default 1)
#   BENCH_PRESET          x264 preset of both (default veryfast)
#   BENCH_SERVER_CORES    cores of the transcoding side, ours and ffmpeg's in
#                         turn (default two per rendition: 2 x BENCH_THREADS)
#   BENCH_PROFILE         1: the server is sampled with perf during the
#                         ladder's publish and its CPU split by where it
#                         goes (x264, the libav* decode, scale and AAC
#                         encode, the server's own code: packaging of the
#                         renditions and the rest, libc, the kernel), so the
#                         part of the gap that is packaging is shown (ffmpeg
#                         writes to a null output); needs perf (linux-perf)
#
# What it prints:
#   - CPU-seconds per media-second of the server's transcoding (its CPU over
#     the publish minus a same-length publish without the encoder sections)
#     and of ffmpeg (child rusage), and their ratio; target <= 1.1.
#   - the added latency: median over ten chunks of (time the 720p
#     rendition's list first lists a chunk - time the source's list listed
#     the chunk of the same start) / chunk duration; target < 1.
#
# Cores (bench_split in bench_lib.sh): the server and ffmpeg's reference,
# one after the other, on the first BENCH_SERVER_CORES cores the script may
# use; the publisher and the chunk-list poller on the others ("taskset -c
# A,B,C... bench/transcoder/ladder_vs_ffmpeg.sh" chooses them). One pass of
# each: ffmpeg, the server with the ladder, the server without it.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../../build/tarvex}
seconds=${BENCH_SECONDS:-60}
threads=${BENCH_THREADS:-2}
filter_threads=${BENCH_FILTER_THREADS:-1}
preset=${BENCH_PRESET:-veryfast}
chunk_seconds=2

die() { echo "ladder_vs_ffmpeg: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in ffmpeg curl python3; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
for value in "$seconds" "$threads" "$filter_threads"; do
  [[ $value =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS, BENCH_THREADS and BENCH_FILTER_THREADS must be positive numbers"
done
[[ $preset =~ ^[a-z]+$ ]] || die "BENCH_PRESET must be an x264 preset name"

work=$(mktemp -d /tmp/ladder_vs_ffmpeg.XXXXXX)
server_pid='' publisher_pid='' poller_pid=''

# shellcheck source=bench/bench_lib.sh
source "$here/../bench_lib.sh"
bench_split ladder_vs_ffmpeg "$((2 * threads))"
cleanup() {
  local rc=$?
  stop "$poller_pid" TERM
  stop "$publisher_pid" TERM
  stop "$server_pid" TERM
  if ((rc != 0)); then
    echo "ladder_vs_ffmpeg: failed; logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the source, made once ---------------------------------------------------
echo "making a ${seconds}s 1080p25 H.264 + AAC source..."
ffmpeg -hide_banner -nostdin -nostats -loglevel error -y \
  -f lavfi -i "testsrc2=size=1920x1080:rate=25" -f lavfi -i "sine=f=1000:r=48000" \
  -c:v libx264 -preset veryfast -b:v 6000k -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -b:a 128k \
  -t "$seconds" "$work/src.flv" || die "could not make the source"

# --- ffmpeg's reference -------------------------------------------------------
# CPU-seconds of one child run, from its rusage.
cpu_of() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdin=subprocess.DEVNULL)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{usage.ru_utime + usage.ru_stime:.3f}")
PY
}
echo "ffmpeg reference..."
# Key frames where the source has them, as the server's renditions do (its
# default alignment, so that the renditions' chunks line up): without it
# x264 would choose fewer, which is other work.
ffmpeg_cpu=$(cpu_of "${server_pin[@]}" ffmpeg -hide_banner -nostdin -nostats -loglevel error -threads "$threads" -i "$work/src.flv" \
  -filter_threads "$filter_threads" -force_key_frames:v source \
  -filter_complex "[0:v]split=2[a][b];[a]scale=1280:720[o1];[b]scale=640:360[o2]" \
  -map "[o1]" -c:v:0 libx264 -preset "$preset" -b:v:0 2000k -threads "$threads" \
  -map 0:a -c:a:0 aac -b:a:0 128k \
  -map "[o2]" -c:v:1 libx264 -preset "$preset" -b:v:1 600k -threads "$threads" \
  -map 0:a -c:a:1 aac -b:a:1 128k \
  -f null -) || die "ffmpeg reference failed"

# --- the server ---------------------------------------------------------------
params() {  # bitrate
  printf '[{"name":"preset","value":"%s"},{"name":"bitrate","value":"%s"},{"name":"threads","value":"%s"}]' \
    "$preset" "$1" "$threads"
}
audio_element() {  # id, output stream
  printf '{"id":"%s","hash":"1","inputs":[{"id":"i","app":"live","stream":"cam"}],"outputs":[{"id":"o","stream":"%s","codec":"AAC","encoder":"FFmpeg","params":[{"name":"b","value":"128000"}]}]}' "$1" "$2"
}
ladder_sections() {
  printf ',"VideoEncodersInfo":{"hash":"v1","encoders":[{"id":"ladder","hash":"1","inputs":[{"id":"in","app":"live","stream":"cam"}],"filterchain":"[in]split=2[a][b];[a]scale=1280:720[o720];[b]scale=640:360[o360]","outputs":[{"id":"o720","stream":"{STREAM}_720p","codec":"h264","encoder":"x264","params":%s},{"id":"o360","stream":"{STREAM}_360p","codec":"h264","encoder":"x264","params":%s}]}]}' \
    "$(params 2000)" "$(params 600)"
  printf ',"AudioEncodersInfo":{"hash":"a1","encoders":[%s,%s]}' "$(audio_element a720 cam_720p)" \
    "$(audio_element a360 cam_360p)"
}

# CPU ticks (user + system) of a process so far.
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# run NAME SECTIONS: one server, one publish of the source; writes the
# server's CPU-seconds over the publish to $work/NAME.cpu. Runs in this shell
# so that the exit trap knows its processes.
run() {
  local name=$1 sections=$2 dir="$work/$1" http_port rtmp_port before after
  read -r http_port rtmp_port < <(free_ports 2)
  mkdir -p "$dir/conf" "$dir/log" "$dir/cache"
  cat >"$dir/rules.json" <<EOF
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"bench","interfaces":[{"ip":"127.0.0.1","port":$rtmp_port}],"duration":$chunk_seconds,"chunk_count":60,"protocols":["HLS","RTMP"],"apps":[{"app":"live","duration":$chunk_seconds,"chunk_count":60,"protocols":["HLS","RTMP"]}]}$sections}}
EOF
  cat >"$dir/conf/tarvex.conf" <<EOF
port = $http_port
$(loopback_conf)
cache_path = $dir/cache
logging = error
max_cache_size = 1024
max_video_filter_threads = $filter_threads
EOF
  "${server_pin[@]}" "$tarvex" --conf-dir="$dir/conf" --log-dir="$dir/log" --rules="$dir/rules.json" >"$dir/tarvex.out" 2>&1 &
  server_pid=$!
  tarvex_up "$server_pid" "$dir/log/tarvex.log" "$http_port" "$rtmp_port" || die "$name: our server did not start"
  sleep 2  # start-up settles
  if [[ -n $sections ]]; then
    # First-seen times of the chunks of the source and of the 720p list.
    "${load_pin[@]}" python3 - "http://127.0.0.1:$http_port/live" "$dir/seen.txt" "$((seconds + 20))" <<'PY' &
import sys, time, urllib.request
base, out, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
seen = {}
end = time.monotonic() + limit
while time.monotonic() < end:
    for stream in ("cam", "cam_720p"):
        try:
            text = urllib.request.urlopen(f"{base}/{stream}/chunks.m3u8", timeout=2).read().decode()
        except Exception:
            continue
        now = time.monotonic()
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name = line.split("?")[0]
                seen.setdefault((stream, name), now)
    with open(out, "w") as f:
        for (stream, name), at in seen.items():
            f.write(f"{stream} {name} {at:.3f}\n")
    time.sleep(0.05)
PY
    poller_pid=$!
  fi
  before=$(ticks_of "$server_pid")
  local profiler=''
  if [[ -n $sections && ${BENCH_PROFILE:-0} == 1 ]]; then
    perf record -q -F 499 -g -o "$work/ladder.perf" -p "$server_pid" -- sleep "$((seconds > 10 ? seconds - 5 : seconds))" \
      >"$work/perf.out" 2>&1 &
    profiler=$!
  fi
  "${load_pin[@]}" ffmpeg -hide_banner -nostdin -nostats -loglevel error -re -i "$work/src.flv" -c copy -f flv \
    "rtmp://127.0.0.1:$rtmp_port/live/cam" >"$dir/publisher.out" 2>&1 &
  publisher_pid=$!
  wait "$publisher_pid" || die "$name: publisher failed: $(cat "$dir/publisher.out")"
  publisher_pid=''
  [[ -z $profiler ]] || wait "$profiler" || echo "(perf record failed: $(tail -1 "$work/perf.out"))"
  # What the encoders still hold is part of the work.
  sleep 3
  after=$(ticks_of "$server_pid")
  stop "$poller_pid" TERM
  poller_pid=''
  stop "$server_pid" TERM
  server_pid=''
  awk -v a="$after" -v b="$before" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", (a - b) / hz }' \
    >"$work/$name.cpu"
}

echo "server with the ladder..."
run ladder "$(ladder_sections)"
echo "server without encoders..."
run plain ""
with_ladder=$(cat "$work/ladder.cpu")
without=$(cat "$work/plain.cpu")
[[ -s $work/ladder/seen.txt ]] || die "no chunk list was read during the ladder run"

latency=$(python3 - "$work/ladder/seen.txt" "$chunk_seconds" <<'PY'
import re, statistics, sys
starts = {"cam": {}, "cam_720p": {}}
for line in open(sys.argv[1]):
    stream, name, at = line.split()
    m = re.match(r"^l_\d+_(\d+)_\d+\.ts$", name)
    if m:
        starts[stream][int(m.group(1))] = float(at)
pairs = []
for start, at in sorted(starts["cam_720p"].items()):
    if not starts["cam"]:
        break
    nearest = min(starts["cam"], key=lambda s: abs(s - start))
    if abs(nearest - start) < 1000:
        pairs.append(at - starts["cam"][nearest])
# Past the first two, which carry the start-up.
pairs = pairs[2:12]
if len(pairs) < 10:
    print("n/a")
else:
    print(f"{statistics.median(pairs) / float(sys.argv[2]):.2f}")
PY
)

awk -v l="$with_ladder" -v p="$without" -v f="$ffmpeg_cpu" -v s="$seconds" -v t="$threads" \
  -v ft="$filter_threads" -v pr="$preset" -v lat="$latency" 'BEGIN {
  ours = (l - p) / s; theirs = f / s
  printf "preset %s, x264 threads %d, filter threads %d, %d s of 1080p25\n", pr, t, ft, s
  printf "server CPU: %.3f s with the ladder, %.3f s without\n", l, p
  printf "cpu-s per media-s: server %.3f, ffmpeg %.3f, ratio %.2f (target <= 1.1)\n", ours, theirs, ours / theirs
  printf "added latency: %s chunk durations (median of ten; target < 1)\n", lat
}'
if [[ ${BENCH_PROFILE:-0} == 1 && -s $work/ladder.perf ]]; then
  # Shares of the ladder run's samples; the server's own code (its binary)
  # holds the packaging of the renditions, and also the source's ingest and
  # packaging, which the run without encoders costs as well.
  echo "server CPU during the ladder's publish, by where it goes (perf samples):"
  perf report -i "$work/ladder.perf" --no-children --sort dso --stdio -q -g none >"$work/dso.txt" 2>/dev/null || true
  python3 -c '
import collections, re, sys
groups = collections.Counter()
for line in sys.stdin:
    m = re.match(r"\s*([0-9.]+)%\s+(\S+)", line)
    if not m:
        continue
    share, dso = float(m.group(1)), m.group(2)
    if "x264" in dso:
        name = "x264 (encode)"
    elif re.search(r"libav|libsw|libpostproc", dso):
        name = "libav* (decode, scale, AAC encode)"
    elif dso == "tarvex":
        name = "server code (packaging of the renditions, ingest, glue)"
    elif "kernel" in dso:
        name = "kernel"
    elif "libc" in dso or "libstdc" in dso:
        name = "libc / libstdc++ (copies, allocation)"
    else:
        name = "other: " + dso
    groups[name] += share
for name, share in groups.most_common():
    print("  %5.1f%%  %s" % (share, name))
' <"$work/dso.txt"
  echo "  the server code's top symbols:"
  # Into a file first: perf ended early by a closed pipe would end the bench.
  perf report -i "$work/ladder.perf" --no-children --dsos tarvex --sort sym --stdio -q -g none >"$work/syms.txt" \
    2>/dev/null || true
  sed -n '1,12s/^/  /p' "$work/syms.txt"
fi

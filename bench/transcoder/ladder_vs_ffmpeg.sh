#!/usr/bin/env bash
# Transcoding a 1080p25 stream into a 720p + 360p ladder in the server
# against ffmpeg doing the same work, measured in the same run.
#
# Run by hand (not part of `make test`):
#   bench/transcoder/ladder_vs_ffmpeg.sh [path/to/tarvex]
# Environment:
#   BENCH_SECONDS         length of the source (default 40)
#   BENCH_ROUNDS          rounds, each one ffmpeg's reference, the server with
#                         the ladder and the server without it, in turn
#                         (default 3)
#   BENCH_THREADS         x264 "threads" of each rendition and ffmpeg's -threads (default 2)
#   BENCH_FILTER_THREADS  max_video_filter_threads and ffmpeg's -filter_threads (default 1)
#   BENCH_PRESET          x264 preset of both (default veryfast)
#   BENCH_SERVER_CORES    cores of the transcoding side, ours and ffmpeg's in
#                         turn (default two per rendition, 2 x BENCH_THREADS,
#                         but never all the cores the script may use: one
#                         stays for the publisher and the poller)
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
#     and of ffmpeg (child rusage), per round with their ratio, then the
#     medians and the median and spread of the rounds' ratios; target <= 1.1.
#     Both read the source at its own pace (ffmpeg with -re, as the
#     publisher sends it to the server), so both do real-time work. When
#     the two sides would share their cores with the load, no ratio is
#     printed: the figures are not comparable.
#   - the added latency: median over ten chunks of (time the 720p
#     rendition's list first lists a chunk - time the source's list listed
#     the chunk of the same start) / chunk duration; target < 1.
#
# Cores (bench_split in bench_lib.sh): the server and ffmpeg's reference,
# one after the other, on the first BENCH_SERVER_CORES cores the script may
# use; the publisher and the chunk-list poller on the others ("taskset -c
# A,B,C... bench/transcoder/ladder_vs_ffmpeg.sh" chooses them).
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../../build/tarvex}
seconds=${BENCH_SECONDS:-40}
rounds=${BENCH_ROUNDS:-3}
threads=${BENCH_THREADS:-2}
filter_threads=${BENCH_FILTER_THREADS:-1}
preset=${BENCH_PRESET:-veryfast}
chunk_seconds=2

die() { echo "ladder_vs_ffmpeg: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in ffmpeg curl python3; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
for value in "$seconds" "$threads" "$filter_threads" "$rounds"; do
  [[ $value =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS, BENCH_THREADS, BENCH_FILTER_THREADS and BENCH_ROUNDS must be positive numbers"
done
[[ $preset =~ ^[a-z]+$ ]] || die "BENCH_PRESET must be an x264 preset name"

work=$(mktemp -d /tmp/ladder_vs_ffmpeg.XXXXXX)
server_pid='' publisher_pid='' poller_pid=''

# shellcheck source=bench/bench_lib.sh
source "$here/../bench_lib.sh"
read -r -a allowed <<<"$(allowed_cpus)"
server_cores=$((2 * threads))
((${#allowed[@]} < 2 || server_cores < ${#allowed[@]})) || server_cores=$((${#allowed[@]} - 1))
bench_split ladder_vs_ffmpeg "$server_cores"
comparable=1
[[ $SERVER_CPU != "$OTHER_CPUS" ]] || comparable=0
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
# Key frames where the source has them, as the server's renditions do (its
# default alignment, so that the renditions' chunks line up): without it
# x264 would choose fewer, which is other work.
ffmpeg_run() {
  cpu_of "${server_pin[@]}" ffmpeg -hide_banner -nostdin -nostats -loglevel error -threads "$threads" -re -i "$work/src.flv" \
  -filter_threads "$filter_threads" -force_key_frames:v source \
  -filter_complex "[0:v]split=2[a][b];[a]scale=1280:720[o1];[b]scale=640:360[o2]" \
  -map "[o1]" -c:v:0 libx264 -preset "$preset" -b:v:0 2000k -threads "$threads" \
  -map 0:a -c:a:0 aac -b:a:0 128k \
  -map "[o2]" -c:v:1 libx264 -preset "$preset" -b:v:1 600k -threads "$threads" \
  -map 0:a -c:a:1 aac -b:a:1 128k \
  -f null -
}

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

# latency_of SEEN: the added latency of one ladder run, in chunk durations.
latency_of() {
  python3 - "$1" "$chunk_seconds" <<'PY'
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
}

# Rounds: ffmpeg, the server with the ladder, the server without encoders,
# in turn, so that a slow spell of the machine falls on every side.
: >"$work/rounds"
for ((round = 1; round <= rounds; round++)); do
  echo "round $round: ffmpeg reference, server with the ladder, server without encoders..."
  ffmpeg_cpu=$(ffmpeg_run) || die "round $round: ffmpeg reference failed"
  run "ladder$round" "$(ladder_sections)"
  run "plain$round" ""
  [[ -s $work/ladder$round/seen.txt ]] || die "round $round: no chunk list was read during the ladder run"
  # "<server cpu-s/media-s> <ffmpeg cpu-s/media-s> <ratio> <latency> <with> <without>"
  awk -v l="$(cat "$work/ladder$round.cpu")" -v p="$(cat "$work/plain$round.cpu")" -v f="$ffmpeg_cpu" -v s="$seconds" \
    -v lat="$(latency_of "$work/ladder$round/seen.txt")" 'BEGIN {
      ours = (l - p) / s; theirs = f / s
      if (ours <= 0 || theirs <= 0) exit 1
      printf "%.3f %.3f %.3f %s %.3f %.3f\n", ours, theirs, ours / theirs, lat, l, p }' >>"$work/rounds" ||
    die "round $round: unusable CPU figures (server $(cat "$work/ladder$round.cpu") with the ladder, $(cat "$work/plain$round.cpu") without; ffmpeg $ffmpeg_cpu)"
  read -r ours theirs q lat l p < <(tail -n 1 "$work/rounds")
  if ((comparable)); then
    echo "  round $round: cpu-s per media-s: server $ours (CPU $l s with the ladder, $p s without), ffmpeg $theirs, ratio $q; added latency $lat"
  else
    echo "  round $round: cpu-s per media-s: server $ours (CPU $l s with the ladder, $p s without), ffmpeg $theirs; added latency $lat"
  fi
done
column_median() { awk -v c="$1" '{ print $c }' "$work/rounds" | grep -v '^n/a$' | median; }
echo "preset $preset, x264 threads $threads, filter threads $filter_threads, $seconds s of 1080p25, $rounds rounds"
echo "cpu-s per media-s, medians: server $(column_median 1), ffmpeg $(column_median 2)"
if ((comparable)); then
  echo "ratio server/ffmpeg (median of the rounds, lowest-highest): $(spread "$(awk '{ print $3 }' "$work/rounds")") (target <= 1.1)"
else
  echo "ratio: not printed: the two sides shared their cores with the publisher and poller (figures not comparable; give the script at least two cores)"
fi
echo "added latency: $(column_median 4) chunk durations (median over the rounds of each one's median of ten; target < 1)"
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

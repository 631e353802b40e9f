#!/usr/bin/env bash
# SRT ingest cost against srt-live-transmit receiving the same stream.
#
# Run by hand (not part of `make test`):
#   bench/srt_ingest.sh [path/to/tarvex]
# Environment:
#   BENCH_SECONDS   length of the measured window (default 20)
#   BENCH_BITRATE   video bitrate of the stream (default 20M)
#   BENCH_WARMUP    seconds each receiver runs before the window (default 5;
#                   ours keeps taking fresh memory for its first minute, as
#                   its live ring and cache fill, so 70 shows the steady state)
#   BENCH_ROUNDS    rounds, each receiver once per round in turn, ours
#                   first (default 3); the medians are compared
#   BENCH_PROFILE   1: after the last window of ours, ours is sampled with perf for
#                   another window and its CPU split into the stages of the
#                   ingest (libsrt's threads, its wait and receive calls on
#                   ours, TS parse, frame building, packaging, cache store),
#                   and a same-work ratio printed: ours without the TS
#                   parse, frame building, packaging and cache store (which
#                   the reference, writing to /dev/null, does not do) over
#                   the reference; needs perf (Debian linux-perf)
#
# A 20 Mbit/s MPEG-TS made by ffmpeg is sent over SRT by ffmpeg (-re, copy)
# as listener to a pull camera of ours, which demultiplexes it into a live
# stream; then the same stream goes to
#   srt-live-transmit "srt://:port?mode=listener" file://con > /dev/null
# The CPU time (user + system, from /proc) of each receiver over the same
# window is printed with their ratio, and how each splits over its threads
# (libsrt's own do the same work in both). Target: ours at most 1.0 x the
# reference, although ours also demultiplexes and packages (it was 2 before
# the ingest path was worked on).
#
# Cores (bench_split in bench_lib.sh): each receiver on the first core the
# script may use, the sender on the others ("taskset -c A,B,C
# bench/srt_ingest.sh" chooses them). Neither receiver logs per packet.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench_lib.sh"
tarvex=${1:-$here/../build/tarvex}
seconds=${BENCH_SECONDS:-20}
warmup=${BENCH_WARMUP:-5}
rounds=${BENCH_ROUNDS:-3}
bitrate=${BENCH_BITRATE:-20M}

die() { echo "srt_ingest: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in ffmpeg srt-live-transmit curl python3; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
bench_split srt_ingest

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid" TERM; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
free_tcp_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# cpu_ticks PID: user + system clock ticks of the process and its threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

echo "making 20 s of ${bitrate}bit/s h264 + aac..."
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30 -f lavfi -i sine=r=48000 -t 20 \
  -c:v libx264 -preset ultrafast -b:v "$bitrate" -minrate "$bitrate" -maxrate "$bitrate" -bufsize "$bitrate" \
  -g 60 -c:a aac -f mpegts "$work/in.ts"

send() {  # send URL: the input in a loop, in real time
  "${load_pin[@]}" ffmpeg -hide_banner -nostdin -nostats -loglevel error -re -stream_loop -1 -i "$work/in.ts" -c copy \
    -f mpegts "$1" &
  pids+=($!)
}

# thread_ticks PID: "tid comm ticks" (user + system) of each live thread.
thread_ticks() {
  python3 - "$1" <<'PY'
import glob, sys
for path in glob.glob("/proc/%s/task/*/stat" % sys.argv[1]):
    try:
        text = open(path).read()
    except OSError:
        continue  # the thread ended meanwhile
    # comm sits in parentheses and may hold blanks; the counters follow it.
    head, tail = text[:text.rindex(")")], text[text.rindex(")") + 2:].split()
    tid, comm = head.split(" (", 1)
    print(tid, comm.replace(" ", "_"), int(tail[11]) + int(tail[12]))
PY
}

# measure PID NAME: CPU seconds of PID over the window, after the warm-up; the window's split over its threads goes to $work/NAME.threads.
measure() {
  sleep "$warmup"
  local before after
  before=$(cpu_ticks "$1")
  thread_ticks "$1" > "$work/$2.before"
  sleep "$seconds"
  after=$(cpu_ticks "$1")
  thread_ticks "$1" > "$work/$2.after"
  python3 -c "print('%.2f' % (($after - $before) / $ticks_per_second))"
}

# stages NAME: CPU seconds of the window per kind of thread: libsrt's own
# (receive queue, TSBPD delivery: the same work in both receivers), and
# the rest by thread name.
stages() {
  python3 - "$work/$1.before" "$work/$1.after" "$ticks_per_second" <<'PY'
import collections, sys
def load(path):
    threads = {}
    for line in open(path):
        tid, comm, ticks = line.split()
        threads[tid] = (comm, int(ticks))
    return threads
before, after, hz = load(sys.argv[1]), load(sys.argv[2]), float(sys.argv[3])
sums = collections.Counter()
for tid, (comm, ticks) in after.items():
    used = ticks - before.get(tid, (comm, 0))[1]
    if used > 0:
        sums["libsrt" if comm.startswith("SRT:") else comm] += used
print(", ".join("%s %.2f s" % (name, used / hz) for name, used in sums.most_common(4)))
PY
}

# profile PID: the stages of PID's CPU over one more window, from perf's
# call stacks (each sample goes to the first stage, in this order, that
# one of its frames names).
profile() {
  perf record -q -F 999 --call-graph dwarf,16384 -o "$work/ours.perf" -p "$1" -- sleep "$seconds" \
    > "$work/perf.out" 2>&1 || { echo "  (perf record failed: $(tail -1 "$work/perf.out"))"; return; }
  perf script -i "$work/ours.perf" -F comm,ip,sym 2>/dev/null | python3 -c '
import collections, sys
stages = [
    ("cache store (src/live, src/core/cache)", ("LiveStreamInfo::CloseHlsChunk", "DataCache::", "HlsLiveSegmentStore",
                                                 "HlsLiveChunkList")),
    ("packaging (src/live, src/core/live)", ("LiveStreamInfo::", "Mpeg2tsMux", "RtmpStreamBuffer", "InterleavedStream")),
    ("frame building (src/mpegts)", ("MPEG2TSLiveStream::", "FrameBuilder")),
    ("TS and PES parse (src/mpegts)", ("StreamProcessor::", "Mpeg2tsTransportStream::", "Mpeg2tsPacketCutter",
                                       "MPEG2TSLiveStreamManager::", "Mpeg2TsRestreamBuffer")),
    ("libsrt receive calls", ("srt_recvmsg", "srt::CUDT::recvmsg")),
    ("libsrt epoll wait", ("SrtBasedSelector::Wait", "srt_epoll_wait", "CEPoll::wait")),
]
counts, total = collections.Counter(), 0
for block in sys.stdin.read().split("\n\n"):
    lines = block.strip().split("\n")
    if not lines[0].strip():
        continue
    total += 1
    if lines[0].strip().startswith("SRT:"):
        counts["libsrt threads (the same work in both)"] += 1
        continue
    stack = "\n".join(lines[1:])
    counts[next((name for name, keys in stages if any(k in stack for k in keys)), "other")] += 1
for name, n in counts.most_common():
    print("  %5.1f%%  %s" % (100.0 * n / max(total, 1), name))
# The share of the work the reference does not do (it writes what it
# receives to /dev/null): for the same-work figure below.
extra = sum(n for name, n in counts.items() if name.endswith("(src/mpegts)") or "(src/live" in name)
print("own-work-share %.4f" % (extra / max(total, 1)))
'
}

# ours_round N: a pull camera of ours feeding live/bench for one window;
# sets ours and ours_stages (and, with BENCH_PROFILE=1 on the last round,
# ours_profile).
ours_round() {
  local srt_port http_port rtmp_port server i
  srt_port=$(free_port)
  http_port=$(free_tcp_port)
  rtmp_port=$(free_tcp_port)
  rm -rf "$work/conf" "$work/log" "$work/cache"
  mkdir -p "$work/conf" "$work/log" "$work/cache"
  cat > "$work/conf/tarvex.conf" <<CONF
port = $http_port
$(loopback_conf)
cache_path = $work/cache
logging = error
max_cache_size = 256
CONF
  cat > "$work/rules.json" <<RULES
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"b1","interfaces":[{"ip":"127.0.0.1","port":$rtmp_port}],
"duration":2,"chunk_count":6,"protocols":["HLS","MPEG2TS"]},
"CamerasHash":"c1","Cameras":[{"id":"b1","protocol":"srt","receive_mode":"pull","ip":"127.0.0.1","port":$srt_port}],
"StreamsHash":"s1","Streams":[{"id":"st1","app":"live","stream":"bench","video":{"cam":"b1"},"audio":{"cam":"b1"}}]}}
RULES
  send "srt://127.0.0.1:$srt_port?mode=listener"
  "${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" &
  server=$!
  pids+=($server)
  tarvex_up "$server" "$work/log/tarvex.log" "$http_port" "$rtmp_port" || die "our server did not start"
  for ((i = 0; i < 100; i++)); do
    curl -sf -o /dev/null "http://127.0.0.1:$http_port/live/bench/playlist.m3u8" && break
    sleep 0.3
  done
  curl -sf -o /dev/null "http://127.0.0.1:$http_port/live/bench/playlist.m3u8" || die "live/bench does not play"
  ours=$(measure "$server" "ours$1")
  ours_stages=$(stages "ours$1")
  if [[ ${BENCH_PROFILE:-0} == 1 && $1 == "$rounds" ]]; then
    if command -v perf >/dev/null; then
      ours_profile=$(profile "$server")
    else
      ours_profile="  (no perf: apt-get install linux-perf)"
    fi
  fi
  for pid in "${pids[@]}"; do stop "$pid" TERM; done
  pids=()
}

# ref_round N: srt-live-transmit as listener, the same sender as caller;
# sets ref and ref_stages.
ref_round() {
  local ref_port reference
  ref_port=$(free_port)
  "${server_pin[@]}" srt-live-transmit -q "srt://:$ref_port?mode=listener" file://con > /dev/null &
  reference=$!
  pids+=($reference)
  sleep 1
  send "srt://127.0.0.1:$ref_port"
  ref=$(measure "$reference" "reference$1")
  ref_stages=$(stages "reference$1")
  for pid in "${pids[@]}"; do stop "$pid" TERM; done
  pids=()
}

ours_profile=""
ours_all='' ref_all='' ratios=''
for ((round = 1; round <= rounds; round++)); do
  ours_round "$round"
  ref_round "$round"
  q=$(awk -v o="$ours" -v r="$ref" 'BEGIN { if (o <= 0 || r <= 0) exit 1; printf "%.3f", o / r }') ||
    die "round $round: unusable CPU figures (tarvex '$ours' s, srt-live-transmit '$ref' s)"
  echo "round $round: tarvex $ours s CPU, srt-live-transmit $ref s CPU, ratio $q"
  ours_all+="$ours"$'\n' ref_all+="$ref"$'\n' ratios+="$q"$'\n'
done
ours=$(printf '%s' "$ours_all" | median)
ref=$(printf '%s' "$ref_all" | median)
echo "medians of $rounds rounds; threads of the last round:"

python3 - "$ours" "$ref" "$seconds" "$ours_stages" "$ref_stages" <<'PY'
import sys
ours, ref, seconds = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print("window %s s: tarvex %.2f s CPU, srt-live-transmit %.2f s CPU" % (seconds, ours, ref))
# srtpull: receive, demultiplex and package (HLS and MPEG2TS here), on one
# thread; the reference only writes what it receives to /dev/null.
print("  tarvex by thread: %s" % sys.argv[4])
print("  srt-live-transmit by thread: %s" % sys.argv[5])
PY
echo "ratio tarvex/srt-live-transmit, median of the rounds (lowest-highest): $(spread "$ratios") (target: at most 1.0)"
if [[ -n $ours_profile ]]; then
  echo "tarvex CPU by stage (perf samples of one more window):"
  grep -v '^own-work-share' <<<"$ours_profile"
  # The same work as the reference: ours without the stages it does not
  # do (TS parse, frame building, packaging, cache store).
  share=$(awk '/^own-work-share/ {print $2}' <<<"$ours_profile")
  [[ -z $share ]] || awk -v o="$ours" -v r="$ref" -v s="$share" 'BEGIN {
    printf "same work (receive only, the demultiplexing and packaging stages taken out): tarvex %.2f s, ratio %.2f\n",
      o * (1 - s), (r > 0 ? o * (1 - s) / r : 0) }'
fi

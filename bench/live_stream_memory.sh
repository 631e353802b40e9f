#!/usr/bin/env bash
# Memory per live stream with MPEG-TS HLS, fMP4 HLS and DASH on and no
# viewers, for 1, 10 and 50 streams, with where it goes.
#
# Run by hand (not part of `make test`):
#   bench/live_stream_memory.sh [path/to/tarvex]
# Environment:
#   BENCH_STREAMS   stream counts, one server each (default "1 10 50")
#   BENCH_FMP4      0 (default): MPEG-TS HLS and DASH only (one publication
#                   a stream), the work the reference does too; 1: each
#                   stream also publishes into "fmp4" (fMP4 HLS), which the
#                   reference cannot do: its ratio is then of unlike work
#   BENCH_ROUNDS    rounds per stream count, ours then the reference in
#                   turn (default 1)
#   BENCH_SECONDS   seconds the streams run before the reading (default 90:
#                   past the live items' expiry, so that what is retained
#                   has reached its steady amount)
#
# Each stream is an ffmpeg copy of one 1 Mbit/s h264 + aac file published
# over RTMP into application "live" (MPEG-TS HLS and DASH) and into
# application "fmp4" (fMP4 HLS: one stream packages one HLS flavour, the
# lowest protocol bit winning), both with 2-s segments, 5 in a list: 10 s
# per format. For each count a fresh server's RSS is read before any stream
# (the reference of the same run) and after BENCH_SECONDS; printed per
# stream: the RSS growth, the live cache from /manage/cache_live_status by
# format (ts, fmp4, dash) and by state (held: named by a list, released:
# out of the lists, kept until expiry), each also as seconds of the
# stream's media, and the ratio of the growth to the 4 MiB target.
#
# The reference, in the same run with the same publishers: nginx with the
# RTMP module packaging each stream as MPEG-TS HLS and DASH with the same
# 2-s fragments and 10-s lists, its fragments on a tmpfs (/dev/shm) so that
# they are memory as our cache's items are: its memory per stream is the
# RSS growth of its processes plus what its fragment folders hold on the
# tmpfs. Per round the ratio of ours to it, and per count the median and
# spread of those.
#
# Cores (bench_split in bench_lib.sh): the server on the first core the
# script may use, the publishers on the others ("taskset -c A,B,C
# bench/live_stream_memory.sh" chooses them; BENCH_SERVER_CORES gives the
# server more).
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
counts=${BENCH_STREAMS:-1 10 50}
seconds=${BENCH_SECONDS:-90}
apps=live
[[ ${BENCH_FMP4:-0} == 1 ]] && apps="live fmp4"
rounds=${BENCH_ROUNDS:-1}
nginx=/usr/sbin/nginx
nginx_module=/usr/lib/nginx/modules/ngx_rtmp_module.so
source "$here/bench_lib.sh"
bench_split live_stream_memory

die() { echo "live_stream_memory: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in ffmpeg ffprobe curl python3 "$nginx"; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ -e $nginx_module ]] || die "missing $nginx_module (libnginx-mod-rtmp, packaging/debian-test-packages.txt)"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
[[ -d /dev/shm && -w /dev/shm ]] || die "the reference keeps its fragments on /dev/shm, which is not writable here"

work=$(mktemp -d /tmp/live_stream_memory.XXXXXX)
shm=$(mktemp -d /dev/shm/live_stream_memory.XXXXXX)
chmod 0755 "$shm"  # nginx workers may run as another user
pids=()
server_pid=''
stop_all() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid" TERM; done
  pids=()
  stop "$server_pid" TERM
  server_pid=''
}
cleanup() {
  local rc=$?
  stop_all
  rm -rf "$shm"
  if ((rc != 0)); then echo "live_stream_memory: files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

echo "making 20 s of 1 Mbit/s h264 + aac..."
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=r=48000 -t 20 \
  -c:v libx264 -preset veryfast -b:v 900k -maxrate 1M -bufsize 1M -g 50 -c:a aac -b:a 96k -f flv "$work/in.flv"
bitrate=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$work/in.flv")
echo "input: $((bitrate / 1000)) kbit/s"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# publish COUNT RTMP_PORT: the publishers of one run, one per stream and app.
publish() {
  local i app
  for ((i = 0; i < $1; i++)); do
    for app in $apps; do
      "${load_pin[@]}" ffmpeg -hide_banner -nostdin -nostats -loglevel error -re -stream_loop -1 -i "$work/in.flv" -c copy -f flv \
        "rtmp://127.0.0.1:$2/$app/s$i" &
      pids+=($!)
    done
  done
}

# ours COUNT ROUND: one run of ours; appends "<count> <round> <MiB per
# stream>" to $work/ours.txt and prints the row with where it goes.
ours() {
  local count=$1 round=$2 dir=$work/ours$1-$2 attempt http rtmp manage before after i app
  # A port found free can be taken by another program's client before the
  # server binds it: a few tries with new ports.
  for attempt in 1 2 3 4 5; do
    read -r http rtmp manage <<<"$(free_ports 3)"
    rm -rf "$dir"
    mkdir -p "$dir/conf" "$dir/log" "$dir/cache"
    cat >"$dir/conf/tarvex.conf" <<CONF
port = $http
management_port = $manage
management_listen_interfaces = 127.0.0.1
cache_path = $dir/cache
logging = error
max_cache_size = 8192
CONF
    cat >"$dir/rules.json" <<RULES
{"SyncResponse":{"status":"success",
"RtmpSettings":{"hash":"m1","interfaces":[{"ip":"127.0.0.1","port":$rtmp}],"duration":2,"chunk_count":5,
"protocols":["HLS","RTMP"],"apps":[
{"app":"live","duration":2,"chunk_count":5,"protocols":["HLS","DASH","RTMP"]},
{"app":"fmp4","duration":2,"chunk_count":5,"protocols":["HLS_FMP4","RTMP"]}]}}}
RULES
    "${server_pin[@]}" "$tarvex" --conf-dir="$dir/conf" --log-dir="$dir/log" --rules="$dir/rules.json" >"$dir/server.out" 2>&1 &
    server_pid=$!
    wait_until 30 curl -s -o /dev/null "http://127.0.0.1:$http/" && break
    stop "$server_pid" TERM
    server_pid=''
  done
  [[ -n $server_pid ]] || die "the server did not start (see $dir/log)"
  wait_until 30 curl -sf -o /dev/null "http://127.0.0.1:$manage/manage/cache_live_status" ||
    die "the management API does not answer (see $dir/log)"
  sleep 2
  before=$(rss_kib "$server_pid")
  publish "$count" "$rtmp"
  for ((i = 0; i < count; i++)); do
    for app in $apps; do
      wait_until 60 curl -sf -o /dev/null "http://127.0.0.1:$http/$app/s$i/playlist.m3u8" ||
        die "$app/s$i does not play (see $dir/log)"
    done
  done
  sleep "$seconds"
  kill -0 "$server_pid" 2>/dev/null || die "the server ended (see $dir/log)"
  after=$(rss_kib "$server_pid")
  curl -sf "http://127.0.0.1:$manage/manage/cache_live_status" >"$dir/live.json" ||
    die "no /manage/cache_live_status answer"
  python3 - "$dir/live.json" "$count" "$before" "$after" "$bitrate" "$round" "$work/ours.txt" <<'PY'
import json, sys
live = json.load(open(sys.argv[1]))
count, before, after, bitrate = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
per = (after - before) / 1024 / count
seconds = lambda b: b / count / (bitrate / 8)
fmt = lambda group: "/".join("%.0f" % seconds(live[group][f]) for f in ("ts", "fmp4", "dash"))
cache = sum(live[g][f] for g in ("held", "in_use", "released") for f in ("ts", "fmp4", "dash", "other"))
print("%-8d %-6s %-10s %-10s %-26s %-26s %-8.2f" % (count, sys.argv[6], "%.1f MiB" % per, "%.1f MiB" % (cache / 2**20 / count),
      fmt("held"), fmt("released"), per / 4))
with open(sys.argv[7], "a") as out:
    out.write("%d %s %.3f\n" % (count, sys.argv[6], per))
PY
  stop_all
}

# reference COUNT ROUND: the same streams into nginx-rtmp (HLS and DASH,
# fragments on the tmpfs); appends "<count> <round> <MiB per stream>" to
# $work/reference.txt.
reference() {
  local count=$1 round=$2 dir=$work/nginx$1-$2 frag=$shm/run$1-$2 rtmp master before after i stored
  read -r rtmp <<<"$(free_ports 1)"
  mkdir -p "$dir/logs" "$frag/hls" "$frag/dash"
  chmod -R a+rwX "$frag"  # nginx workers may run as another user
  cat >"$dir/nginx.conf" <<CONF
load_module $nginx_module;
worker_processes 1;
error_log $dir/logs/error.log;
pid $dir/nginx.pid;
events { worker_connections 4096; }
rtmp {
  server {
    listen 127.0.0.1:$rtmp;
    application live {
      live on;
      hls on; hls_path $frag/hls; hls_nested on; hls_fragment 2s; hls_playlist_length 10s;
      dash on; dash_path $frag/dash; dash_nested on; dash_fragment 2s; dash_playlist_length 10s;
    }
  }
}
CONF
  "${server_pin[@]}" "$nginx" -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" -g 'daemon off;' >"$dir/out" 2>&1 &
  server_pid=$!
  master=$server_pid
  wait_until 20 bash -c ": >/dev/tcp/127.0.0.1/$rtmp" 2>/dev/null || die "nginx-rtmp did not start: $(cat "$dir/out")"
  sleep 2
  nginx_rss() { local p r=0; for p in "$master" $(pgrep -P "$master"); do r=$((r + $(rss_kib "$p"))); done; echo "$r"; }
  before=$(nginx_rss)
  publish "$count" "$rtmp"
  for ((i = 0; i < count; i++)); do
    wait_until 60 test -s "$frag/hls/s$i/index.m3u8" || die "nginx-rtmp made no HLS list of s$i: $(tail -n 3 "$dir/logs/error.log")"
  done
  sleep "$seconds"
  kill -0 "$master" 2>/dev/null || die "nginx-rtmp ended: $(tail -n 3 "$dir/logs/error.log")"
  after=$(nginx_rss)
  stored=$(du -sk "$frag" | awk '{ print $1 }')
  awk -v c="$count" -v r="$round" -v b="$before" -v a="$after" -v s="$stored" 'BEGIN {
      printf "%-8d %-6s %-10s %-10s (RSS growth %.1f MiB, tmpfs %.1f MiB per stream)\n", c, r, sprintf("%.1f MiB", (a - b + s) / 1024 / c),
        "", (a - b) / 1024 / c, s / 1024 / c
      printf "%d %s %.3f\n", c, r, (a - b + s) / 1024 / c >> "'"$work/reference.txt"'" }'
  stop_all
  rm -rf "$frag"
}

echo "ours (apps: $apps):"
printf '%-8s %-6s %-10s %-10s %-26s %-26s %-8s\n' streams round "rss/str" "cache/str" "held ts/fmp4/dash (s)" \
  "released ts/fmp4/dash (s)" "target"
: >"$work/ours.txt"
: >"$work/reference.txt"
for count in $counts; do
  for ((round = 1; round <= rounds; round++)); do
    ours "$count" "$round"
    echo "  reference, nginx-rtmp (HLS + DASH, fragments on the tmpfs):"
    reference "$count" "$round"
  done
done
echo "(target: RSS growth per stream / 4 MiB; seconds: of the stream's media, per stream)"
echo "MiB per stream, ours / nginx-rtmp, per round, then the median of the rounds (lowest-highest):"
for count in $counts; do
  paste -d ' ' <(awk -v c="$count" '$1 == c { print $3 }' "$work/ours.txt") \
    <(awk -v c="$count" '$1 == c { print $3 }' "$work/reference.txt") |
    awk '$2 > 0 { printf "%.3f %s %s\n", $1 / $2, $1, $2 }' >"$work/ratios.$count"
  [[ -s $work/ratios.$count ]] || die "no usable rounds for $count streams"
  awk -v c="$count" '{ printf "  %d streams round %d: ours %.2f, nginx-rtmp %.2f MiB, ratio %s\n", c, NR, $2, $3, $1 }' "$work/ratios.$count"
  echo "  $count streams: $(spread "$(awk '{ print $1 }' "$work/ratios.$count")")"
done
[[ $apps == live ]] || echo "(ours also packaged fMP4 HLS, which nginx-rtmp did not: unlike work, BENCH_FMP4=0 compares like with like)"

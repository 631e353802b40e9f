#!/usr/bin/env bash
# DVR MP4 export speed against nginx sending a file of the same size.
#
# Run by hand (not part of `make test`):
#   bench/dvr_export.sh [path/to/tarvex]
# Environment:
#   BENCH_SECONDS   length of the recording (default 600)
#   BENCH_BITRATE   video bit rate of the recording (default 5M)
#   BENCH_RUNS      rounds, one fetch of each side in turn (default 3)
#
# Fixture: ffmpeg publishes BENCH_SECONDS of 720p H.264 + AAC over RTMP into
# our DVR archive. The whole recording is then exported from the management
# port ("/manage/dvr/export_mp4/") with curl to /dev/null BENCH_RUNS times,
# and nginx (sendfile on) sends a copy of one export as often, the two in
# turn. Prints per round the MB/s of both and their ratio, then the medians,
# our CPU seconds per GB (from /proc/<pid>/stat, over our fetches) and the
# median of the rounds' ratios with their spread. Target: ratio >= 0.8.
#
# Cores (bench_split in bench_lib.sh): our server and nginx on the first
# core the script may use, the publisher and curl on the others ("taskset
# -c A,B,C bench/dvr_export.sh" chooses them).
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
seconds=${BENCH_SECONDS:-600}
bitrate=${BENCH_BITRATE:-5M}
runs=${BENCH_RUNS:-3}
nginx=/usr/sbin/nginx

die() { echo "dvr_export: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" ffmpeg curl python3 timeout; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $seconds =~ ^[1-9][0-9]*$ && $runs =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS and BENCH_RUNS are numbers"

work=$(mktemp -d /tmp/dvr_export.XXXXXX)
server_pid='' nginx_pid='' publisher_pid=''
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_split dvr_export
cleanup() {
  local rc=$?
  stop "$publisher_pid" KILL
  stop "$nginx_pid" QUIT
  stop "$server_pid" TERM
  if ((rc != 0)); then echo "dvr_export: failed; files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r http_port rtmp_port manage_port nginx_port < <(free_ports 4)

# --- our server and a recording ---------------------------------------------
mkdir -p "$work/conf" "$work/log" "$work/cache"
cat >"$work/rules.json" <<JSON
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"b1","interfaces":[{"ip":"127.0.0.1","port":$rtmp_port}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[{"app":"live","duration":2,"protocols":["HLS","RTMP"]}]},"DvrSettings":{"hash":"d1","settings":[{"app":"live","stream":"cam","path":"$work/dvr","segment_duration":2}]}}}
JSON
cat >"$work/conf/tarvex.conf" <<CONF
port = $http_port
$(loopback_conf $manage_port)
cache_path = $work/cache
logging = error
max_cache_size = 256
CONF
"${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/tarvex.out" 2>&1 &
server_pid=$!
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
tarvex_up "$server_pid" "$work/log/tarvex.log" "$rtmp_port" "$manage_port" || die "our server did not start"
echo "recording $seconds s at $bitrate ..." >&2
"${load_pin[@]}" ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i "testsrc2=size=1280x720:rate=25" -re -f lavfi \
  -i sine=sample_rate=48000 -c:v libx264 -preset ultrafast -b:v "$bitrate" -maxrate "$bitrate" -bufsize 10M \
  -g 50 -sc_threshold 0 -c:a aac -t "$seconds" -f flv "rtmp://127.0.0.1:$rtmp_port/live/cam" >"$work/ffmpeg.out" 2>&1 &
publisher_pid=$!
wait "$publisher_pid" || die "publisher failed: $(cat "$work/ffmpeg.out")"
publisher_pid=''

manage=http://127.0.0.1:$manage_port
timeline_start() {
  curl -sf -m 20 "$manage/manage/dvr_status?timeline=true" | python3 -c '
import json, sys
for item in json.load(sys.stdin):
    if item.get("stream") == "live/cam" and item.get("timeline"):
        print(item["timeline"][0]["start"]); break'
}
start=''
got_start() { start=$(timeline_start) && [[ -n $start ]]; }
wait_until 30 got_start || die "no timeline for live/cam"
export_url="$manage/manage/dvr/export_mp4/live/cam?start=$start&end=$((start + seconds + 10))"

# One export kept: its length against its Content-Length, and nginx's copy.
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
length=$(curl -sf -m 600 -D "$work/headers" -o "$work/www/export.mp4" -w '%{size_download}' "$export_url") ||
  die "export did not answer 200"
announced=$(tr -d '\r' <"$work/headers" | awk -F': ' 'tolower($1) == "content-length" {print $2}')
[[ $announced == "$length" ]] || die "Content-Length $announced but $length bytes"
chmod -R a+rX "$work"
cat >"$work/nginx/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
daemon off;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
$(nginx_temp_paths "$work/nginx/tmp")
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
NGX
"${server_pin[@]}" "$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
nginx_url=http://127.0.0.1:$nginx_port/export.mp4
nginx_ok() { curl -sf -m 10 -r 0-0 -o /dev/null "$nginx_url"; }
wait_until 20 nginx_ok || die "nginx did not start: $(cat "$work/nginx.out")"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "<seconds>" of one fetch to /dev/null; fails on a short answer.
fetch_time() {
  local out
  out=$("${load_pin[@]}" curl -sf -m 900 -o /dev/null -w '%{size_download} %{time_total}' "$1") || die "fetch failed: $1"
  [[ ${out% *} == "$length" ]] || die "short answer from $1: ${out% *} of $length bytes"
  echo "${out#* }"
}
ours_time=0 nginx_time=0 cpu_ticks_ours=0 ratios=''
echo "export $(awk -v l="$length" 'BEGIN { printf "%.1f", l / 1e6 }') MB, $runs rounds"
for ((i = 1; i <= runs; i++)); do
  cpu_before=$(cpu_ticks "$server_pid")
  t_ours=$(fetch_time "$export_url")
  cpu_after=$(cpu_ticks "$server_pid")
  t_nginx=$(fetch_time "$nginx_url")
  cpu_ticks_ours=$((cpu_ticks_ours + cpu_after - cpu_before))
  ours_time=$(awk -v a="$ours_time" -v b="$t_ours" 'BEGIN { print a + b }')
  nginx_time=$(awk -v a="$nginx_time" -v b="$t_nginx" 'BEGIN { print a + b }')
  line=$(awk -v r="$i" -v len="$length" -v o="$t_ours" -v n="$t_nginx" 'BEGIN { if (o <= 0 || n <= 0) exit 1
        printf "round %d: tarvex %.1f MB/s, nginx %.1f MB/s, ratio %.3f", r, len / 1e6 / o, len / 1e6 / n, n / o }') ||
    die "round $i: unusable times ($t_ours s, $t_nginx s)"
  echo "$line"
  ratios+="${line##* }"$'\n'
done

awk -v len="$length" -v runs="$runs" -v ot="$ours_time" -v nt="$nginx_time" -v c="$cpu_ticks_ours" \
  -v hz="$ticks" 'BEGIN {
    mb = len * runs / 1e6
    ours = mb / ot; ref = mb / nt
    printf "%-28s %10.1f MB/s\n", "tarvex export_mp4", ours
    printf "%-28s %10.1f MB/s\n", "nginx sendfile (same size)", ref
    printf "%-28s %10.3f s/GB\n", "tarvex CPU", c / hz / (len * runs / 1e9)
  }'
echo "ratio (median of the rounds, lowest-highest): $(spread "$ratios") (target >= 0.8)"

#!/usr/bin/env bash
# Remote VOD (S3-like storage) speed against the storage itself.
#
# Run by hand (`make test` does not run it):
#   bench/remote_vod.sh [path/to/tarvex]
# Environment:
#   BENCH_MB        size of the MP4 fixture in MB (default 200)
#   BENCH_WORKERS   worker threads of ours and worker_processes of nginx (default 2)
#   BENCH_WRK_ARGS  wrk load arguments (default "-t2 -c64 -d10s")
#   BENCH_ROUNDS    rounds (default 3); each reads an object of its own
#                   (a link to the same file under another name), so that
#                   each round's cold read is cold
#
# nginx plays the storage: it serves the fixture with ranges and sendfile.
# Our route "/s3/" reads it through "file_http://" with
# enable_pd_for_remote_vod on, in the same run:
#   cold: ffmpeg -i <ours>/s3/movie.mp4/playlist.m3u8 -c copy -f null -
#         (every fragment fetched once, then transmuxed) against curl of the
#         whole object from the storage; MB/s of the object; target >= 0.5;
#   warm: wrk on 16 KiB ranges of the cached object (fragment files), at the
#         session URL the first answer redirects to, against wrk on the same
#         ranges from nginx; requests/s; target >= 0.8.
# Two more lines, for reading the cold figure: the same ffmpeg read once every
# chunk is made (served from our cache), and the same read of static HLS
# files of the movie (6-s MPEG-TS segments, cut by ffmpeg beforehand) served
# by nginx, each against the same download. The nginx line is what ffmpeg's
# own HLS demuxing allows from any server, which bounds the cold ratio
# whatever the server does; "cold/made" is the share of our own ceiling the
# cold read reaches. Every row is printed per round with its ratio, then the
# median of the rounds' ratios with their spread.
#
# Cores (bench_split in bench_lib.sh, BENCH_WORKERS of them for the server
# under test): ours, and the nginx that answers the warm ranges as the
# reference, on the first cores the script may use; the nginx playing the
# storage, ffmpeg, curl and wrk on the others ("taskset -c A,B,C
# bench/remote_vod.sh" chooses them).
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
megabytes=${BENCH_MB:-200}
workers=${BENCH_WORKERS:-2}
wrk_args=${BENCH_WRK_ARGS:--t2 -c64 -d10s}
rounds=${BENCH_ROUNDS:-3}
nginx=/usr/sbin/nginx

die() { echo "remote_vod: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" ffmpeg wrk curl python3 timeout cmp; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $workers =~ ^[1-9][0-9]*$ && $megabytes =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] ||
  die "BENCH_WORKERS, BENCH_MB and BENCH_ROUNDS are numbers"

work=$(mktemp -d /tmp/remote_vod.XXXXXX)
server_pid='' nginx_pid='' reference_pid=''
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_split remote_vod "$workers"
cleanup() {
  local rc=$?
  stop "$reference_pid" QUIT
  stop "$nginx_pid" QUIT
  stop "$server_pid" TERM
  if ((rc != 0)); then echo "remote_vod: failed; files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r http_port nginx_port reference_port < <(free_ports 3)
now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" -v e="$3" 'BEGIN { printf "%.1f", b / 1048576 / (e - s) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# --- fixture: ~BENCH_MB MB, movie box at the end (no faststart) ---------------
bucket=$work/www/bucket
mkdir -p "$bucket"
seconds=$((megabytes * 8 / 20 + 1))
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i sine \
  -t "$seconds" -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 20M -g 50 -c:a aac \
  "$bucket/movie.mp4"
size=$(stat -c %s "$bucket/movie.mp4")
for ((round = 1; round <= rounds; round++)); do ln "$bucket/movie.mp4" "$bucket/movie$round.mp4"; done
# The reader's ceiling: the movie as static HLS for nginx to serve.
mkdir -p "$work/www/static"
ffmpeg -hide_banner -nostdin -loglevel error -i "$bucket/movie.mp4" -c copy -f hls -hls_time 6 \
  -hls_playlist_type vod -hls_segment_filename "$work/www/static/seg%04d.ts" "$work/www/static/playlist.m3u8"

# --- nginx as the storage, and a second one as the warm ranges' reference ----
mkdir -p "$work/nginx/logs" "$work/nginx/tmp" "$work/reference/logs" "$work/reference/tmp"
chmod -R a+rX "$work"
nginx_conf() {  # DIR PORT
  cat <<NGX
worker_processes $workers;
pid $1/nginx.pid;
error_log $1/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  default_type application/octet-stream;
  access_log $1/logs/access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
$(nginx_temp_paths "$1/tmp")
  server {
    listen 127.0.0.1:$2;
    root $work/www;
  }
}
NGX
}
nginx_conf "$work/nginx" "$nginx_port" >"$work/nginx/nginx.conf"
nginx_conf "$work/reference" "$reference_port" >"$work/reference/nginx.conf"
"${load_pin[@]}" "$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
"${server_pin[@]}" "$nginx" -p "$work/reference" -e "$work/reference/logs/error.log" -c "$work/reference/nginx.conf" \
  >"$work/reference.out" 2>&1 &
reference_pid=$!
storage=http://127.0.0.1:$nginx_port/bucket
nginx_ok() { curl -sf -m 5 -I -o /dev/null "$storage/movie.mp4" && curl -sf -m 5 -I -o /dev/null "http://127.0.0.1:$reference_port/bucket/movie.mp4"; }
wait_until 20 nginx_ok || die "nginx did not start: $(cat "$work/nginx.out" "$work/reference.out")"

# --- our server ---------------------------------------------------------------
mkdir -p "$work/conf" "$work/log" "$work/cache"
cat >"$work/rules.json" <<JSON
{"SyncResponse":{"status":"success","RoutesHash":"bench","Routes":[{"path":"/s3/","origin":"file_http://127.0.0.1:$nginx_port/bucket"}]}}
JSON
cat >"$work/conf/tarvex.conf" <<CONF
port = $http_port
$(loopback_conf)
cache_path = $work/cache
logging = error
worker_threads = $workers
enable_pd_for_remote_vod = true
max_cache_size = 1024
max_disk_cache_size = $((megabytes * 2 + 512))
CONF
"${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/tarvex.out" 2>&1 &
server_pid=$!
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
tarvex_up "$server_pid" "$work/log/tarvex.log" "$http_port" || die "our server did not start"
ours_base=http://127.0.0.1:$http_port/s3

# --- warm: 16 KiB ranges of the cached object -----------------------------------
cat >"$work/ranges.lua" <<LUA
math.randomseed(42)
request = function()
  local first = math.random(0, $size - 16384)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + 16383) })
end
LUA
load() {
  local name=$1 url=$2 out
  out="$work/wrk.$name.txt"
  # shellcheck disable=SC2086
  timeout 600 "${load_pin[@]}" wrk $wrk_args -s "$work/ranges.lua" "$url" >"$out" 2>&1 || die "wrk failed on $name: $(cat "$out")"
  if grep -q -e 'Non-2xx or 3xx responses' -e 'Socket errors' "$out"; then die "errors in $name: $(cat "$out")"; fi
  awk '/^Requests\/sec:/ {print $2; found = 1} END {exit !found}' "$out" || die "no rate from wrk on $name"
}
# hls_read URL: MB/s of one ffmpeg read of an HLS playlist.
hls_read() {
  local start end
  start=$(now)
  timeout 900 "${load_pin[@]}" ffmpeg -hide_banner -nostdin -loglevel error -i "$1" -c copy -f null - ||
    die "ffmpeg could not read $1"
  end=$(now)
  mbps "$size" "$start" "$end"
}

echo "workers=$workers object=$size B wrk: $wrk_args rounds: $rounds"
: >"$work/rounds"
for ((round = 1; round <= rounds; round++)); do
  object=movie$round.mp4
  # Cold: the whole object once through HLS, against one curl from storage.
  start=$(now)
  "${load_pin[@]}" curl -sf -m 600 -o "$work/direct.mp4" "$storage/$object" || die "storage did not answer"
  end=$(now)
  direct=$(mbps "$size" "$start" "$end")
  cold=$(hls_read "$ours_base/$object/playlist.m3u8")
  made=$(hls_read "$ours_base/$object/playlist.m3u8")
  static=$(hls_read "http://127.0.0.1:$nginx_port/static/playlist.m3u8")
  "${load_pin[@]}" curl -sfL -m 600 -o "$work/ours.mp4" "$ours_base/$object" || die "our progressive answer failed"
  cmp -s "$work/ours.mp4" "$bucket/movie.mp4" || die "our progressive answer differs from the object"
  # Warm: a player's first request is sent to its session URL, where its
  # ranges go on; wrk asks there too (each range without the id would open
  # a viewer).
  session_url=$(curl -s -m 20 -o /dev/null -r 0-0 -w '%{redirect_url}' "$ours_base/$object")
  [[ $session_url == "$ours_base/$object?tarvexsessionid="* ]] || die "no session redirect for the download: '$session_url'"
  warm_ours=$(load "ranges-tarvex-$round" "$session_url")
  warm_nginx=$(load "ranges-nginx-$round" "http://127.0.0.1:$reference_port/bucket/$object")
  echo "round $round: cold $cold MB/s, direct $direct, ratio $(ratio "$cold" "$direct"); warm $warm_ours req/s," \
    "nginx $warm_nginx, ratio $(ratio "$warm_ours" "$warm_nginx"); made $made MB/s ($(ratio "$made" "$direct"));" \
    "static on nginx $static MB/s ($(ratio "$static" "$direct"))"
  echo "$cold $direct $warm_ours $warm_nginx $made $static" >>"$work/rounds"
done
col() { awk -v c="$1" '{ print $c }' "$work/rounds" | median; }
ratios() { awk -v a="$1" -v b="$2" '$b > 0 { printf "%.3f\n", $a / $b }' "$work/rounds"; }
printf '%-34s %12s %12s %20s\n' "" "tarvex" "storage" "ratio (spread)"
printf '%-34s %12s %12s %20s\n' "cold HLS read (MB/s)" "$(col 1)" "$(col 2)" "$(spread "$(ratios 1 2)")"
printf '%-34s %12s %12s %20s\n' "warm 16 KiB ranges (req/s)" "$(col 3)" "$(col 4)" "$(spread "$(ratios 3 4)")"
printf '%-34s %12s %12s %20s\n' "HLS read, chunks made (MB/s)" "$(col 5)" "$(col 2)" "$(spread "$(ratios 5 2)")"
printf '%-34s %12s %12s %20s\n' "HLS read, static on nginx (MB/s)" "$(col 6)" "$(col 2)" "$(spread "$(ratios 6 2)")"
echo "(medians of the rounds; ratios: median of the rounds' ratios, lowest-highest)"
echo "targets: cold >= 0.5, warm >= 0.8; cold/made = $(spread "$(ratios 1 5)")"

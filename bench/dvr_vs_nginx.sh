#!/usr/bin/env bash
# DVR playback serving speed against nginx serving the same bytes as files.
#
# Run by hand (not part of `make test`):
#   bench/dvr_vs_nginx.sh [path/to/tarvex]
# Environment:
#   BENCH_WORKERS   worker threads of ours and worker_processes of nginx (default 2)
#   BENCH_SECONDS   length of the recording (default 20)
#   BENCH_WRK_ARGS  wrk load arguments (default "-t2 -c64 -d10s")
#   BENCH_ROUNDS    wrk runs of each server per answer, alternated ours,
#                   nginx, ours, ... (default 3); the medians are compared
#
# Fixture: ffmpeg publishes BENCH_SECONDS of 720p H.264 + AAC over RTMP into
# our DVR archive (2-second segments). Then wrk runs on a stored fMP4
# segment (sent straight from the archive file) and on video_fmp4_dvr.m3u8
# (made once a second per name by a "dvrtmux" thread, answered from the
# cache otherwise), and the same on nginx serving copies of our answers.
# Identical bytes are checked first. Prints requests/s and the ratios.
# Targets: segment >= 0.9 x nginx, list >= 1.2 x nginx.
#
# Cores (bench_split in bench_lib.sh): the two servers, one at a time under
# load, on the first core the script may use; the publisher and wrk on the
# others ("taskset -c A,B,C bench/dvr_vs_nginx.sh" chooses them). Both write
# an access log per request (ours log_access = true). The list ratio once
# reported (1.56) came from a run where only nginx logged and wrk shared the
# servers' cores: not re-measured.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
workers=${BENCH_WORKERS:-2}
seconds=${BENCH_SECONDS:-20}
wrk_args=${BENCH_WRK_ARGS:--t2 -c64 -d10s}
rounds=${BENCH_ROUNDS:-3}
nginx=/usr/sbin/nginx

die() { echo "dvr_vs_nginx: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" ffmpeg wrk curl python3 timeout cmp; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $workers =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] ||
  die "BENCH_WORKERS, BENCH_SECONDS and BENCH_ROUNDS are numbers"

work=$(mktemp -d /tmp/dvr_vs_nginx.XXXXXX)
server_pid='' nginx_pid='' publisher_pid=''
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_split dvr_vs_nginx
cleanup() {
  local rc=$?
  stop "$publisher_pid" KILL
  stop "$nginx_pid" QUIT
  stop "$server_pid" TERM
  if ((rc != 0)); then echo "dvr_vs_nginx: failed; files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r http_port rtmp_port nginx_port < <(free_ports 3)
fetch() { curl -sf -m 60 -o "$2" "$1"; }

# --- our server and a recording ---------------------------------------------
mkdir -p "$work/conf" "$work/log" "$work/cache"
cat >"$work/rules.json" <<JSON
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"b1","interfaces":[{"ip":"127.0.0.1","port":$rtmp_port}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[{"app":"live","duration":2,"protocols":["HLS","RTMP"]}]},"DvrSettings":{"hash":"d1","settings":[{"app":"live","stream":"cam","path":"$work/dvr","segment_duration":2}]}}}
JSON
cat >"$work/conf/tarvex.conf" <<CONF
port = $http_port
$(loopback_conf)
cache_path = $work/cache
logging = error
log_access = true
worker_threads = $workers
max_cache_size = 256
CONF
"${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/tarvex.out" 2>&1 &
server_pid=$!
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
tarvex_up "$server_pid" "$work/log/tarvex.log" "$http_port" "$rtmp_port" || die "our server did not start"
"${load_pin[@]}" ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi \
  -i sine=sample_rate=48000 -c:v libx264 -preset ultrafast -b:v 4M -g 50 -sc_threshold 0 -c:a aac -t "$seconds" \
  -f flv "rtmp://127.0.0.1:$rtmp_port/live/cam" >"$work/ffmpeg.out" 2>&1 &
publisher_pid=$!
wait "$publisher_pid" || die "publisher failed: $(cat "$work/ffmpeg.out")"
publisher_pid=''
base=http://127.0.0.1:$http_port/live/cam
ended() { fetch "$base/video_fmp4_dvr.m3u8" "$work/list.m3u8" && grep -q EXT-X-ENDLIST "$work/list.m3u8"; }
wait_until 30 ended || die "the recording's list did not close"
session=$(grep -o 'tarvexsessionid=[0-9]*' "$work/list.m3u8" | head -1 | cut -d= -f2)
segment=$(grep -v '^#' "$work/list.m3u8" | sed -n 2p | cut -d'?' -f1)
[[ -n $session && -n $segment ]] || die "no session or segment in the list"
segment_url="$base/$segment?tarvexsessionid=$session"
list_url="$base/video_fmp4_dvr.m3u8?tarvexsessionid=$session"

# --- nginx with the same bytes ------------------------------------------------
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
fetch "$segment_url" "$work/www/segment.fmp4" || die "segment did not answer 200"
fetch "$list_url" "$work/www/list.m3u8" || die "list did not answer 200"
stored=0
while IFS= read -r file; do
  if cmp -s "$file" "$work/www/segment.fmp4"; then stored=1; break; fi
done < <(find "$work/dvr" -name '*.m4v')
((stored)) || die "the segment answer is no stored segment of the archive"
chmod -R a+rX "$work"
cat >"$work/nginx/nginx.conf" <<NGX
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  types { application/vnd.apple.mpegurl m3u8; }
  default_type application/octet-stream;
  access_log $work/nginx/logs/access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
$(nginx_temp_paths "$work/nginx/tmp")
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
NGX
"${server_pin[@]}" "$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
nginx_base=http://127.0.0.1:$nginx_port
nginx_ok() { fetch "$nginx_base/segment.fmp4" /dev/null; }
wait_until 20 nginx_ok || die "nginx did not start: $(cat "$work/nginx.out")"
same_bytes() { fetch "$1" "$work/check" && cmp -s "$work/check" "$2"; }
same_bytes "$segment_url" "$work/www/segment.fmp4" || die "our segment answer changed"
same_bytes "$nginx_base/segment.fmp4" "$work/www/segment.fmp4" || die "nginx segment answer differs"

# "<requests/s>" of one wrk run; fails on errors or non-2xx answers.
load() {
  local name=$1 url=$2 out
  out="$work/wrk.$name.txt"
  # shellcheck disable=SC2086
  timeout 600 "${load_pin[@]}" wrk $wrk_args "$url" >"$out" 2>&1 || die "wrk failed on $name: $(cat "$out")"
  if grep -q -e 'Non-2xx or 3xx responses' -e 'Socket errors' "$out"; then die "errors in $name: $(cat "$out")"; fi
  awk '/^Requests\/sec:/ {r = $2} END {if (r == "") exit 1; print r}' "$out" || die "no rate from wrk on $name"
}

read -r segment_ours segment_nginx segment_q segment_lo segment_hi < <(paired_medians "$rounds" load segment "$segment_url" "$nginx_base/segment.fmp4")
read -r list_ours list_nginx list_q list_lo list_hi < <(paired_medians "$rounds" load list "$list_url" "$nginx_base/list.m3u8")
[[ -n $segment_hi && -n $list_hi ]] || die "the wrk runs failed"

echo "workers=$workers segment=$(stat -c %s "$work/www/segment.fmp4") B list=$(stat -c %s "$work/www/list.m3u8") B wrk: $wrk_args rounds: $rounds (medians; ratio: median of the rounds' ratios, lowest-highest)"
printf '%-26s %14s %14s %20s\n' "" "tarvex req/s" "nginx req/s" "ratio (spread)"
printf '%-26s %14s %14s %20s\n' "stored fMP4 segment" "$segment_ours" "$segment_nginx" "$(ratio_cell "$segment_q" "$segment_lo" "$segment_hi")"
printf '%-26s %14s %14s %20s\n' "video_fmp4_dvr.m3u8" "$list_ours" "$list_nginx" "$(ratio_cell "$list_q" "$list_lo" "$list_hi")"
echo "targets: segment >= 0.9, list >= 1.2"

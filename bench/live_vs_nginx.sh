#!/usr/bin/env bash
# Live HLS serving speed against nginx serving the same bytes from disk.
#
# Run by hand (not part of `make test`):
#   bench/live_vs_nginx.sh [path/to/tarvex]
# Environment:
#   BENCH_WORKERS   worker counts to run, one server pair per count: worker
#                   threads of ours and worker_processes of nginx (default "1 2 4")
#   BENCH_WRK_ARGS  wrk load arguments (default: "-t<cores of wrk> -c256 -d10s
#                   --timeout 10s": one nginx worker behind 256 connections
#                   of 180-KB answers leaves some waiting past wrk's 2-s
#                   default, which would fail the run as socket errors)
#   BENCH_ROUNDS    server pairs per worker count (default 3): each round's
#                   line is printed and then the median of the rounds'
#                   ratios with their spread, which a shared machine's swings
#                   (10-20% from one run to the next) move much less than a
#                   single run
#   BENCH_PIN       1 (default) pins wrk to one half of the cores and the two
#                   servers to the other half with taskset; 0 does not pin
#
# Target: tarvex/nginx requests/s ratio of at least 1.2 for the segment and for
# the chunk list at every worker count, with the same number of workers, on a
# machine of 8 cores or more (the load generator then does not steal the
# servers' cores).
#
# Each run also prints how busy the servers' cores and wrk's cores were: a side
# near 100% bounds that figure (with 180-KB segments wrk's half of an 8-core
# machine saturates first from 2 workers on, for either server).
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
# Any non-2xx answer or socket error reported by wrk fails the run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
worker_counts=${BENCH_WORKERS:-1 2 4}
rounds=${BENCH_ROUNDS:-3}
pin=${BENCH_PIN:-1}
nginx=/usr/sbin/nginx

# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
split_cores

wrk_args=${BENCH_WRK_ARGS:--t$load_threads -c256 -d10s --timeout 10s}

die() { echo "live_vs_nginx: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" ffmpeg wrk curl python3 timeout taskset; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
for workers in $worker_counts; do
  [[ $workers =~ ^[1-9][0-9]*$ ]] || die "BENCH_WORKERS must list positive numbers"
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
# One run per worker count: this script again, with one count.
if [[ -z ${LIVE_VS_NGINX_ONE:-} ]]; then
  echo "cores: $cores; servers on $server_cpus, wrk on $load_cpus; wrk: $wrk_args"
  printf '%-8s %-30s %-30s\n' workers "segment ours/nginx" "chunks.m3u8 ours/nginx"
  for workers in $worker_counts; do
    seg_ratios='' list_ratios=''
    for ((round = 1; round <= rounds; round++)); do
      LIVE_VS_NGINX_ONE=1 BENCH_WORKERS=$workers "$0" "$tarvex" >"/tmp/live_vs_nginx.$$.$workers" ||
        die "run with $workers workers failed: $(cat "/tmp/live_vs_nginx.$$.$workers")"
      # The last line of a run: "<seg ours> <seg nginx> <list ours> <list nginx>".
      read -r so sn lo ln < <(tail -1 "/tmp/live_vs_nginx.$$.$workers")
      seg=$(awk -v a="$so" -v b="$sn" 'BEGIN { printf "%.2f", a / b }')
      list=$(awk -v a="$lo" -v b="$ln" 'BEGIN { printf "%.2f", a / b }')
      seg_ratios+="$seg"$'\n' list_ratios+="$list"$'\n'
      printf '%-8s %-30s %-30s\n' "$workers" "$so / $sn = $seg" "$lo / $ln = $list"
      sed -n 's/^cores busy during /         /p' "/tmp/live_vs_nginx.$$.$workers"
      rm -f "/tmp/live_vs_nginx.$$.$workers"
    done
    printf '%-8s %-30s %-30s\n' "$workers" "median of $rounds: $(spread "$seg_ratios")" \
      "median of $rounds: $(spread "$list_ratios")"
  done
  echo "target: both ratios >= 1.2 at every worker count"
  exit 0
fi
workers=$worker_counts

work=$(mktemp -d /tmp/live_vs_nginx.XXXXXX)
server_pid='' publisher_pid='' nginx_pid=''

cleanup() {
  local rc=$?
  stop "$publisher_pid" TERM
  stop "$nginx_pid" QUIT
  stop "$server_pid" TERM
  if ((rc != 0)); then
    echo "live_vs_nginx: failed; logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Loopback ports that are free right now, all different.
read -r http_port rtmp_port nginx_port < <(free_ports 3)

# Polls a command every 0.5 s for at most $1 seconds.

# --- our server --------------------------------------------------------------
mkdir -p "$work/conf" "$work/log" "$work/cache"
# 2-s chunks, 600 listed: the chosen chunk stays in the list and in the cache
# for 20 minutes, well past any sensible run.
cat >"$work/rules.json" <<EOF
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"bench","interfaces":[{"ip":"127.0.0.1","port":$rtmp_port}],"duration":2,"chunk_count":600,"protocols":["HLS","RTMP"],"apps":[{"app":"live","duration":2,"chunk_count":600,"protocols":["HLS","RTMP"]}]}}}
EOF
cat >"$work/conf/tarvex.conf" <<EOF
port = $http_port
$(loopback_conf)
cache_path = $work/cache
logging = error
log_access = true
worker_threads = $workers
max_cache_size = 1024
EOF
"${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" \
  >"$work/tarvex.out" 2>&1 &
server_pid=$!
# Quiet main log (errors only), so the ports tell when it is ready.
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
tarvex_up "$server_pid" "$work/log/tarvex.log" "$http_port" "$rtmp_port" || die "our server did not start"

# ~600 kbit/s of video: testsrc, constant-ish bitrate, 1-s GOPs. Bounded at one
# hour; the trap stops it long before.
ffmpeg -hide_banner -nostdin -nostats -loglevel error -re \
  -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine \
  -c:v libx264 -preset ultrafast -tune zerolatency -b:v 536k -maxrate 536k -bufsize 536k -g 25 \
  -c:a aac -b:a 64k -t 3600 -f flv "rtmp://127.0.0.1:$rtmp_port/live/s1" \
  >"$work/ffmpeg.out" 2>&1 &
publisher_pid=$!

base=http://127.0.0.1:$http_port/live/s1
fetch() { curl -sf -m 10 -o "$2" "$1"; }
master_ok() { fetch "$base/playlist.m3u8" "$work/playlist.m3u8"; }
wait_until 40 master_ok || die "playlist.m3u8 never answered 200"
session=$(grep -o 'tarvexsessionid=[0-9]*' "$work/playlist.m3u8" | head -1 | cut -d= -f2)
[[ -n $session ]] || die "no session id in playlist.m3u8"
list_url="$base/chunks.m3u8?tarvexsessionid=$session"
# A few chunks first, so the list has its steady shape.
three_chunks() { fetch "$list_url" "$work/chunks.m3u8" && (($(grep -c '^#EXTINF' "$work/chunks.m3u8") >= 3)); }
wait_until 40 three_chunks || die "chunks.m3u8 never listed 3 chunks"
chunk=$(grep -v '^#' "$work/chunks.m3u8" | grep . | tail -1)
chunk_name=${chunk%%\?*}
[[ $chunk_name =~ ^[A-Za-z0-9_.-]+$ ]] || die "unexpected chunk name '$chunk'"
chunk_url="$base/$chunk_name?tarvexsessionid=$session"

# --- nginx with the same bytes ------------------------------------------------
root=$work/www/live/s1
mkdir -p "$root" "$work/nginx/logs" "$work/nginx/tmp"
fetch "$chunk_url" "$root/$chunk_name" || die "chunk $chunk_name did not answer 200"
cp "$work/chunks.m3u8" "$root/chunks.m3u8"
chmod -R a+rX "$work"  # nginx workers may run as another user
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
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
EOF
"${server_pin[@]}" "$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
  >"$work/nginx.out" 2>&1 &
nginx_pid=$!
nginx_base=http://127.0.0.1:$nginx_port/live/s1
nginx_ok() { fetch "$nginx_base/chunks.m3u8" /dev/null; }
wait_until 20 nginx_ok || die "nginx did not start: $(cat "$work/nginx.out")"

# --- load -------------------------------------------------------------------
# Prints requests/s of one wrk run; fails on errors or non-2xx answers.
# The run's busy shares go to $work/busy.<name>.
load() {
  local name=$1 url=$2 out
  out="$work/wrk.$name.txt"
  cpu_snapshot >"$work/cpu0"
  # shellcheck disable=SC2086
  timeout 600 "${load_pin[@]}" wrk $wrk_args "$url" >"$out" 2>&1 || die "wrk failed on $name: $(cat "$out")"
  cpu_snapshot >"$work/cpu1"
  busy_shares "$server_cpus" "$load_cpus" wrk "$work/cpu0" "$work/cpu1" >"$work/busy.$name"
  if grep -q -e 'Non-2xx or 3xx responses' -e 'Socket errors' "$out"; then
    die "errors in $name run: $(cat "$out")"
  fi
  local rps
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  [[ -n $rps ]] || die "no rate from wrk on $name: $(cat "$out")"
  echo "$rps"
}
same_bytes() {  # url, file
  fetch "$1" "$work/check" && cmp -s "$work/check" "$2"
}

same_bytes "$chunk_url" "$root/$chunk_name" || die "chunk answer differs from the copy"
same_bytes "$nginx_base/$chunk_name" "$root/$chunk_name" || die "nginx chunk answer differs"
seg_ours=$(load segment-tarvex "$chunk_url")
seg_nginx=$(load segment-nginx "$nginx_base/$chunk_name")

# The live list grows by a line every 2 s: take a fresh copy just before its run.
fetch "$list_url" "$root/chunks.m3u8" || die "chunks.m3u8 did not answer 200"
list_ours=$(load playlist-tarvex "$list_url")
list_nginx=$(load playlist-nginx "$nginx_base/chunks.m3u8")

fetch "$chunk_url" /dev/null || die "chunk $chunk_name left the cache during the run"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "workers=$workers wrk: $wrk_args"
printf '%-28s %12s %12s %8s\n' "" "tarvex req/s" "nginx req/s" "ratio"
printf '%-28s %12s %12s %8s\n' "segment ($(stat -c %s "$root/$chunk_name") B)" \
  "$seg_ours" "$seg_nginx" "$(ratio "$seg_ours" "$seg_nginx")"
printf '%-28s %12s %12s %8s\n' "chunks.m3u8 ($(stat -c %s "$root/chunks.m3u8") B)" \
  "$list_ours" "$list_nginx" "$(ratio "$list_ours" "$list_nginx")"
for name in segment-tarvex segment-nginx playlist-tarvex playlist-nginx; do
  echo "cores busy during $name: $(cat "$work/busy.$name")"
done
echo "target: ratio >= 1.2 for both"
echo "$seg_ours $seg_nginx $list_ours $list_nginx"

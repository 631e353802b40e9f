#!/usr/bin/env bash
# Live HLS and local VOD over HTTP/2 against nginx serving the same bytes
# over HTTP/2 from disk, and our HTTP/2 against our own HTTP/1.1 on the same
# objects. The VOD rows: a 4 MB file of a "file://" route (progressive
# download, read straight into the DATA frames) and a chunk the transmuxer
# made once (served from the cache).
#
# Run by hand (not part of `make test`):
#   bench/h2_live_vs_nginx.sh [path/to/tarvex]
# Environment:
#   BENCH_WORKERS     worker threads of ours and worker_processes of nginx
#                     (default 1)
#   BENCH_H2LOAD_ARGS h2load load arguments of every run (default: the live
#                     rows "-t<cores of h2load> -c 50 -m 10 -D 10"; the VOD rows
#                     "-c 50 -m 10 -D 10": with several threads h2load 1.52
#                     does not end its timed run against nginx on the 4 MB
#                     file)
#   BENCH_ROUNDS      rounds, each row's runs (ours, nginx, ours over
#                     HTTP/1.1) in turn (default 3)
#   BENCH_PIN         1 (default) pins h2load to one half of the cores and the
#                     two servers to the other half with taskset; 0 does not
#                     pin. One h2load thread cannot take more than about
#                     600 MB/s of TLS here: unpinned and single-threaded, it
#                     and not the servers sets the segment rate.
#
# Target: tarvex/nginx requests/s ratio of at least 1.2 for the live
# playlist and chunk, and of at least 1.0 for the VOD file and chunk, at the
# same number of workers.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own, both servers with the same self-signed certificate;
# only the processes started here are stopped, by pid. Any non-2xx answer or
# error reported by h2load fails the run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
workers=${BENCH_WORKERS:-1}
pin=${BENCH_PIN:-1}
rounds=${BENCH_ROUNDS:-3}
nginx=/usr/sbin/nginx

# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
split_cores

live_args=${BENCH_H2LOAD_ARGS:--t$load_threads -c 50 -m 10 -D 10}
vod_args=${BENCH_H2LOAD_ARGS:--c 50 -m 10 -D 10}

die() { echo "h2_live_vs_nginx: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" ffmpeg h2load curl openssl python3 timeout taskset; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $workers =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_WORKERS and BENCH_ROUNDS must be positive numbers"

work=$(mktemp -d /tmp/h2_live_vs_nginx.XXXXXX)
server_pid='' publisher_pid='' nginx_pid=''

cleanup() {
  local rc=$?
  stop "$publisher_pid" TERM
  stop "$nginx_pid" QUIT
  stop "$server_pid" TERM
  if ((rc != 0)); then
    echo "h2_live_vs_nginx: failed; logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Loopback ports that are free right now, all different.
read -r http_port ssl_port rtmp_port nginx_port < <(free_ports 4)

# Polls a command every 0.5 s for at most $1 seconds.

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.crt" >"$work/openssl.out" 2>&1 ||
  die "openssl req failed: $(cat "$work/openssl.out")"

# --- our server --------------------------------------------------------------
mkdir -p "$work/conf" "$work/log" "$work/cache"
# 2-s chunks, 600 listed: the chosen chunk stays in the list and in the cache
# for 20 minutes, well past any sensible run.
# The VOD titles: a 4 MB file served as it is and a movie the transmuxer
# cuts into chunks.
mkdir -p "$work/media"
head -c 4194304 /dev/urandom >"$work/media/big.mp4"
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=d=20:s=640x360:r=25 -f lavfi -i sine=d=20 \
  -c:v libx264 -preset ultrafast -g 50 -c:a aac -shortest "$work/media/movie.mp4" ||
  die "ffmpeg could not make the VOD movie"
cat >"$work/rules.json" <<EOF
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"bench","interfaces":[{"ip":"127.0.0.1","port":$rtmp_port}],"duration":2,"chunk_count":600,"protocols":["HLS","RTMP"],"apps":[{"app":"live","duration":2,"chunk_count":600,"protocols":["HLS","RTMP"]}]},"RoutesHash":"bench","Routes":[{"path":"/vod/","origin":"file://$work/media/"}]}}
EOF
cat >"$work/conf/tarvex.conf" <<EOF
port = $http_port
$(loopback_conf)
ssl_port = $ssl_port
ssl_certificate = $work/server.crt
ssl_certificate_key = $work/server.key
ssl_http2_enabled = true
cache_path = $work/cache
logging = error
log_access = true
worker_threads = $workers
max_cache_size = 1024
max_disk_cache_size = 1024
EOF
"${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/tarvex.out" 2>&1 &
server_pid=$!
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
tarvex_up "$server_pid" "$work/log/tarvex.log" "$http_port" "$ssl_port" "$rtmp_port" || die "our server did not start"

ffmpeg -hide_banner -nostdin -nostats -loglevel error -re \
  -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine \
  -c:v libx264 -preset ultrafast -tune zerolatency -b:v 536k -maxrate 536k -bufsize 536k -g 25 \
  -c:a aac -b:a 64k -t 3600 -f flv "rtmp://127.0.0.1:$rtmp_port/live/s1" \
  >"$work/ffmpeg.out" 2>&1 &
publisher_pid=$!

base=https://127.0.0.1:$ssl_port/live/s1
fetch() { curl -sfk --http2 -m 10 -o "$2" "$1"; }
master_ok() { fetch "$base/playlist.m3u8" "$work/playlist.m3u8"; }
wait_until 40 master_ok || die "playlist.m3u8 never answered 200"
[[ $(curl -sk --http2 -m 10 -o /dev/null -w '%{http_version}' "$base/playlist.m3u8") == 2 ]] ||
  die "our TLS port does not speak HTTP/2"
session=$(grep -o 'tarvexsessionid=[0-9]*' "$work/playlist.m3u8" | head -1 | cut -d= -f2)
[[ -n $session ]] || die "no session id in playlist.m3u8"
list_url="$base/chunks.m3u8?tarvexsessionid=$session"
three_chunks() { fetch "$list_url" "$work/chunks.m3u8" && (($(grep -c '^#EXTINF' "$work/chunks.m3u8") >= 3)); }
wait_until 40 three_chunks || die "chunks.m3u8 never listed 3 chunks"
chunk=$(grep -v '^#' "$work/chunks.m3u8" | grep . | tail -1)
chunk_name=${chunk%%\?*}
[[ $chunk_name =~ ^[A-Za-z0-9_.-]+$ ]] || die "unexpected chunk name '$chunk'"
chunk_url="$base/$chunk_name?tarvexsessionid=$session"

# The VOD objects: the file under its viewer session (the redirect gives
# it), the transmuxed chunk under that of its playlist. A viewer session is
# forgotten after session_timeout (30 s), and the live rows take longer than
# that: each URL is made again just before its own rows.
vod=https://127.0.0.1:$ssl_port/vod
fresh_vod_file_url() {
  local location session
  location=$(curl -sk --http2 -m 10 -o /dev/null -w '%{redirect_url}' "$vod/big.mp4")
  session=${location##*tarvexsessionid=}
  [[ $session =~ ^[0-9]+$ ]] || die "no session redirect for big.mp4 (got '$location')"
  echo "$vod/big.mp4?tarvexsessionid=$session"
}
fresh_vod_chunk_url() {  # the first chunk's URL under a new session
  local session
  fetch "$vod/movie.mp4/playlist.m3u8" "$work/vod_playlist.m3u8" || die "movie.mp4/playlist.m3u8 did not answer 200"
  session=$(grep -o 'tarvexsessionid=[0-9]*' "$work/vod_playlist.m3u8" | head -1 | cut -d= -f2)
  [[ -n $session ]] || die "no session id in movie.mp4/playlist.m3u8"
  fetch "$vod/movie.mp4/chunk.m3u8?tarvexsessionid=$session" "$work/vod_chunks.m3u8" ||
    die "movie.mp4/chunk.m3u8 did not answer 200"
  vod_chunk=$(grep -v '^#' "$work/vod_chunks.m3u8" | grep . | head -1)
  vod_chunk=${vod_chunk%%\?*}
  [[ $vod_chunk =~ ^[A-Za-z0-9_.-]+$ ]] || die "unexpected VOD chunk name '$vod_chunk'"
  echo "$vod/movie.mp4/$vod_chunk?tarvexsessionid=$session"
}
vod_chunk_url=$(fresh_vod_chunk_url)
vod_chunk=${vod_chunk_url%%\?*}
vod_chunk=${vod_chunk##*/}

# --- nginx with the same bytes ------------------------------------------------
root=$work/www/live/s1
vod_root=$work/www/vod
mkdir -p "$root" "$vod_root/movie.mp4" "$work/nginx/logs" "$work/nginx/tmp"
fetch "$chunk_url" "$root/$chunk_name" || die "chunk $chunk_name did not answer 200"
cp "$work/media/big.mp4" "$vod_root/big.mp4"
fetch "$vod_chunk_url" "$vod_root/movie.mp4/$vod_chunk" || die "VOD chunk $vod_chunk did not answer 200"
chmod -R a+rX "$work"  # nginx workers may run as another user
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; video/mp4 mp4; }
  default_type application/octet-stream;
  access_log $work/nginx/logs/access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
$(nginx_temp_paths "$work/nginx/tmp")
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
EOF
"${server_pin[@]}" "$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
nginx_base=https://127.0.0.1:$nginx_port/live/s1
nginx_ok() { fetch "$nginx_base/$chunk_name" /dev/null; }
wait_until 20 nginx_ok || die "nginx did not start: $(cat "$work/nginx.out")"

# --- load -------------------------------------------------------------------
# One h2load run with $load_args; prints "<req/s> <MB/s> <p99 ms>"; fails on
# errors or non-2xx answers. Extra arguments (--h1) go before the URL. The
# run's busy shares go to $work/busy.<name>.
load() {
  local name=$1 url=$2 out log
  shift 2
  out="$work/h2load.$name.txt"
  log="$work/h2load.$name.log"
  # shellcheck disable=SC2086
  cpu_snapshot >"$work/cpu0"
  timeout 600 "${load_pin[@]}" h2load $load_args --log-file="$log" "$@" "$url" >"$out" 2>&1 ||
    die "h2load failed on $name: $(cat "$out")"
  cpu_snapshot >"$work/cpu1"
  busy_shares "$server_cpus" "$load_cpus" h2load "$work/cpu0" "$work/cpu1" >"$work/busy.$name"
  local line
  line=$(grep -E '^requests: ' "$out") || die "no totals from h2load on $name: $(cat "$out")"
  [[ $line =~ ([0-9]+)\ succeeded,\ ([0-9]+)\ failed,\ ([0-9]+)\ errored ]] || die "unreadable totals on $name: $line"
  ((BASH_REMATCH[1] > 0 && BASH_REMATCH[2] == 0 && BASH_REMATCH[3] == 0)) || die "errors in $name run: $line"
  grep -qE '^status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx' "$out" || die "non-2xx answers in $name run: $(cat "$out")"
  local rate mbs p99
  rate=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) { print $i; exit } }' "$out")
  rate=${rate%,}
  # MB/s from the byte count of "traffic: 339.94MB (356459562) total, ..."
  # and the run's length, whatever unit h2load rounds its own figure to.
  mbs=$(awk '/^finished in/ { t = $3 + 0 } /^traffic:/ { b = $3; gsub(/[()]/, "", b) }
             END { if (t > 0) printf "%.1f", b / 1e6 / t }' "$out")
  # The log: start time, status, duration in microseconds, per request.
  p99=$(awk -F'\t' '{ print $3 }' "$log" | sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
  [[ -n $rate ]] || die "no rate from h2load on $name: $(cat "$out")"
  echo "$rate $mbs $p99"
}
# same_bytes URL FILE [--http1.1]: true when URL answers 200 with FILE's
# bytes; otherwise names the status (and the size) on stderr.
same_bytes() {
  local status
  status=$(curl -sk "${3:---http2}" -m 10 -o "$work/check" -w '%{http_code}' "$1") || status="${status:-000} (curl failed)"
  if [[ $status != 200 ]]; then
    echo "h2_live_vs_nginx: $1 answered $status" >&2
    return 1
  fi
  cmp -s "$work/check" "$2" && return 0
  echo "h2_live_vs_nginx: $1 answered 200 with $(stat -c %s "$work/check") bytes that differ from $2 ($(stat -c %s "$2") bytes)" >&2
  return 1
}

same_bytes "$chunk_url" "$root/$chunk_name" || die "chunk answer differs from the copy"
same_bytes "$chunk_url" "$root/$chunk_name" --http1.1 || die "HTTP/1.1 chunk answer differs from the copy"
same_bytes "$nginx_base/$chunk_name" "$root/$chunk_name" || die "nginx chunk answer differs"
# The live list grows by a line every 2 s: nginx serves the copy taken here.
fetch "$list_url" "$root/chunks.m3u8" || die "chunks.m3u8 did not answer 200"
same_bytes "$nginx_base/chunks.m3u8" "$root/chunks.m3u8" || die "nginx chunks.m3u8 answer differs"
nginx_vod=https://127.0.0.1:$nginx_port/vod
same_bytes "$(fresh_vod_file_url)" "$vod_root/big.mp4" || die "VOD file answer differs from the file"
same_bytes "$nginx_vod/big.mp4" "$vod_root/big.mp4" || die "nginx VOD file answer differs"
same_bytes "$(fresh_vod_chunk_url)" "$vod_root/movie.mp4/$vod_chunk" || die "VOD chunk answer differs from the copy"
same_bytes "$nginx_vod/movie.mp4/$vod_chunk" "$vod_root/movie.mp4/$vod_chunk" || die "nginx VOD chunk answer differs"

# rows NAME ARGS OUR_URL NGINX_URL: one round of a row: ours over HTTP/2,
# nginx, ours over HTTP/1.1, each "<req/s> <MB/s> <p99>" appended to
# $work/NAME-{tarvex,nginx,h1}.runs. OUR_URL is a command printing our URL,
# run before each of our runs (a VOD viewer session is forgotten after
# session_timeout).
rows() {
  local name=$1 url
  load_args=$2
  url=$($3) || die "no URL for $name"
  load "$name-tarvex-$round" "$url" >>"$work/$name-tarvex.runs"
  load "$name-nginx-$round" "$4" >>"$work/$name-nginx.runs"
  url=$($3) || die "no URL for $name"
  load "$name-h1-$round" "$url" --h1 >>"$work/$name-h1.runs"
}
live_chunk() { echo "$chunk_url"; }
live_list() { echo "$list_url"; }
for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds..."
  rows segment "$live_args" live_chunk "$nginx_base/$chunk_name"
  # The live list grows by a line every 2 s: nginx gets a fresh copy.
  fetch "$list_url" "$root/chunks.m3u8" || die "chunks.m3u8 did not answer 200"
  rows playlist "$live_args" live_list "$nginx_base/chunks.m3u8"
  rows vod-file "$vod_args" fresh_vod_file_url "$nginx_vod/big.mp4"
  rows vod-chunk "$vod_args" fresh_vod_chunk_url "$nginx_vod/movie.mp4/$vod_chunk"
done
fetch "$chunk_url" /dev/null || die "chunk $chunk_name left the cache during the run"

# pair_cell NAME SIDE: ours/SIDE of each round's req/s, "median (lowest-highest)".
pair_cell() {
  paste -d ' ' <(awk '{ print $1 }' "$work/$1-tarvex.runs") <(awk '{ print $1 }' "$work/$1-$2.runs") |
    awk '$2 > 0 { printf "%.3f\n", $1 / $2 }' >"$work/$1-$2.ratios"
  [[ -s $work/$1-$2.ratios ]] || die "no usable rounds for $1"
  spread "$(cat "$work/$1-$2.ratios")"
}
row() { printf '%-26s %12s %12s %10s\n' "$@"; }
echo "workers=$workers; cores: $cores, servers on $server_cpus, h2load on $load_cpus; $rounds rounds, each row ours, nginx, ours h1.1 in turn"
echo "h2load: live rows $live_args; VOD rows $vod_args; figures: medians of the rounds"
row "" "req/s" "MB/s" "p99 ms"
for name in segment playlist vod-file vod-chunk; do
  for side in tarvex:h2 nginx:h2 h1:h1.1; do
    label="$name ${side#*:} ${side%%:*}"
    [[ ${side%%:*} == h1 ]] && label="$name h1.1 tarvex"
    row "$label" "$(awk '{ print $1 }' "$work/$name-${side%%:*}.runs" | median)" "$(awk '{ print $2 }' "$work/$name-${side%%:*}.runs" | median)" \
      "$(awk '{ print $3 }' "$work/$name-${side%%:*}.runs" | median)"
  done
done
echo "req/s ratios, median of the rounds' (lowest-highest):"
echo "  segment ($(stat -c %s "$root/$chunk_name") B): ours/nginx $(pair_cell segment nginx), ours h2/h1.1 $(pair_cell segment h1)"
echo "  chunks.m3u8 ($(stat -c %s "$root/chunks.m3u8") B): ours/nginx $(pair_cell playlist nginx), ours h2/h1.1 $(pair_cell playlist h1)"
echo "  vod file ($(stat -c %s "$vod_root/big.mp4") B): ours/nginx $(pair_cell vod-file nginx), ours h2/h1.1 $(pair_cell vod-file h1)"
echo "  vod chunk ($(stat -c %s "$vod_root/movie.mp4/$vod_chunk") B): ours/nginx $(pair_cell vod-chunk nginx), ours h2/h1.1 $(pair_cell vod-chunk h1)"
for name in segment playlist vod-file vod-chunk; do
  for side in tarvex nginx; do
    echo "cores busy during $name-$side round $rounds: $(cat "$work/busy.$name-$side-$rounds")"
  done
done
echo "target: ours/nginx >= 1.2 for the live segment and list, >= 1.0 for the VOD file and chunk"

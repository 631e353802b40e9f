#!/usr/bin/env bash
# Local VOD serving speed against nginx serving the same file from disk.
#
# Run by hand (not part of `make test`):
#   bench/vod_vs_nginx.sh [path/to/tarvex]
# Environment:
#   BENCH_WORKERS   worker threads of ours and worker_processes of nginx (default 2)
#   BENCH_MB        size of the MP4 fixture in MB (default 200)
#   BENCH_WRK_ARGS  wrk load arguments (default "-t2 -c64 -d10s --timeout 60s": a
#                   whole 200 MB file takes longer than wrk's 2 s per request)
#
# Fixture: an H.264 + AAC MP4 of about BENCH_MB MB under a temp root, served
# by our route "/vod/" (origin "file://<root>/") and by nginx (own config and
# prefix, sendfile, keep-alive, access log, same worker count). Identical
# bytes are checked first. Three wrk runs on each: the whole file (with the
# session id, so no redirect), 16 KiB ranges at random offsets (a wrk Lua
# script), and a made chunk (n_0_0_0.ts; nginx serves a copy of our answer).
# Prints requests/s, MB/s and the ratios.
# Targets: whole file and ranges >= 1.0 x nginx, the chunk >= 1.2 x nginx.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
workers=${BENCH_WORKERS:-2}
megabytes=${BENCH_MB:-200}
wrk_args=${BENCH_WRK_ARGS:--t2 -c64 -d10s --timeout 60s}
nginx=/usr/sbin/nginx

die() { echo "vod_vs_nginx: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" ffmpeg wrk curl python3 timeout cmp; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $workers =~ ^[1-9][0-9]*$ && $megabytes =~ ^[1-9][0-9]*$ ]] || die "BENCH_WORKERS and BENCH_MB are numbers"

work=$(mktemp -d /tmp/vod_vs_nginx.XXXXXX)
server_pid='' nginx_pid=''
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
cleanup() {
  local rc=$?
  stop "$nginx_pid" QUIT
  stop "$server_pid" TERM
  if ((rc != 0)); then echo "vod_vs_nginx: failed; files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r http_port nginx_port < <(free_ports 2)
fetch() { curl -sf -m 60 -o "$2" "$1"; }

# --- fixture: ~BENCH_MB MB at 20 Mbit/s --------------------------------------
root=$work/www/vod
mkdir -p "$root"
seconds=$((megabytes * 8 / 20 + 1))
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i sine \
  -t "$seconds" -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 20M -g 50 -c:a aac \
  "$root/movie.mp4"
size=$(stat -c %s "$root/movie.mp4")

# --- our server --------------------------------------------------------------
mkdir -p "$work/conf" "$work/log" "$work/cache"
cat >"$work/rules.json" <<JSON
{"SyncResponse":{"status":"success","RoutesHash":"bench","Routes":[{"path":"/vod/","origin":"file://$root/"}]}}
JSON
cat >"$work/conf/tarvex.conf" <<CONF
port = $http_port
$(loopback_conf)
cache_path = $work/cache
logging = error
log_access = true
worker_threads = $workers
max_cache_size = 1024
max_disk_cache_size = 1024
CONF
"$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/tarvex.out" 2>&1 &
server_pid=$!
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
tarvex_up "$server_pid" "$work/log/tarvex.log" "$http_port" || die "our server did not start"
base=http://127.0.0.1:$http_port/vod
fetch "$base/movie.mp4/playlist.m3u8" "$work/playlist.m3u8" || die "playlist.m3u8 did not answer 200"
session=$(grep -o 'tarvexsessionid=[0-9]*' "$work/playlist.m3u8" | head -1 | cut -d= -f2)
[[ -n $session ]] || die "no session id in playlist.m3u8"
file_url="$base/movie.mp4?tarvexsessionid=$session"
chunk_url="$base/movie.mp4/n_0_0_0.ts?tarvexsessionid=$session"
fetch "$chunk_url" "$root/n_0_0_0.ts" || die "chunk did not answer 200"

# --- nginx with the same bytes ------------------------------------------------
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
chmod -R a+rX "$work"
cat >"$work/nginx/nginx.conf" <<NGX
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
daemon off;
events { worker_connections 4096; }
http {
  types { video/mp4 mp4; video/mp2t ts; }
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
"$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
nginx_base=http://127.0.0.1:$nginx_port/vod
nginx_ok() { fetch "$nginx_base/n_0_0_0.ts" /dev/null; }
wait_until 20 nginx_ok || die "nginx did not start: $(cat "$work/nginx.out")"

same_bytes() { fetch "$1" "$work/check" && cmp -s "$work/check" "$2"; }
same_bytes "$file_url" "$root/movie.mp4" || die "our file answer differs"
same_bytes "$nginx_base/movie.mp4" "$root/movie.mp4" || die "nginx file answer differs"
same_bytes "$chunk_url" "$root/n_0_0_0.ts" || die "our chunk answer differs"

# 16 KiB ranges at random offsets of the file.
cat >"$work/ranges.lua" <<LUA
math.randomseed(42)
request = function()
  local first = math.random(0, $size - 16384)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + 16383) })
end
LUA

# "<requests/s> <MB/s>" of one wrk run; fails on errors or non-2xx answers.
load() {
  local name=$1 url=$2 out
  shift 2
  out="$work/wrk.$name.txt"
  # shellcheck disable=SC2086
  timeout 600 wrk $wrk_args "$@" "$url" >"$out" 2>&1 || die "wrk failed on $name: $(cat "$out")"
  if grep -q -e 'Non-2xx or 3xx responses' -e 'Socket errors' "$out"; then die "errors in $name: $(cat "$out")"; fi
  awk '/^Requests\/sec:/ {r = $2}
       /^Transfer\/sec:/ {v = $2; u = substr(v, length(v) - 1); n = v + 0;
                          if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u != "MB") n /= 1048576}
       END {if (r == "") exit 1; printf "%s %.1f\n", r, n}' "$out" || die "no rate from wrk on $name"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

read -r file_ours file_ours_mb < <(load file-tarvex "$file_url")
read -r file_nginx file_nginx_mb < <(load file-nginx "$nginx_base/movie.mp4")
read -r range_ours range_ours_mb < <(load ranges-tarvex "$file_url" -s "$work/ranges.lua")
read -r range_nginx range_nginx_mb < <(load ranges-nginx "$nginx_base/movie.mp4" -s "$work/ranges.lua")
read -r chunk_ours chunk_ours_mb < <(load chunk-tarvex "$chunk_url")
read -r chunk_nginx chunk_nginx_mb < <(load chunk-nginx "$nginx_base/n_0_0_0.ts")

echo "workers=$workers file=$size B wrk: $wrk_args"
printf '%-26s %14s %14s %8s\n' "" "tarvex req/s" "nginx req/s" "ratio"
printf '%-26s %14s %14s %8s   (%s / %s MB/s)\n' "whole file" "$file_ours" "$file_nginx" \
  "$(ratio "$file_ours" "$file_nginx")" "$file_ours_mb" "$file_nginx_mb"
printf '%-26s %14s %14s %8s   (%s / %s MB/s)\n' "16 KiB ranges" "$range_ours" "$range_nginx" \
  "$(ratio "$range_ours" "$range_nginx")" "$range_ours_mb" "$range_nginx_mb"
printf '%-26s %14s %14s %8s   (%s / %s MB/s)\n' "chunk ($(stat -c %s "$root/n_0_0_0.ts") B)" "$chunk_ours" \
  "$chunk_nginx" "$(ratio "$chunk_ours" "$chunk_nginx")" "$chunk_ours_mb" "$chunk_nginx_mb"
echo "targets: whole file and ranges >= 1.0, chunk >= 1.2"

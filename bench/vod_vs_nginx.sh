#!/usr/bin/env bash
# Local VOD serving speed against nginx serving the same file from disk.
#
# Run by hand (not part of `make test`):
#   bench/vod_vs_nginx.sh [path/to/tarvex]
# Environment:
#   BENCH_WORKERS   worker threads of ours and worker_processes of nginx (default 2)
#   BENCH_MB        size of the MP4 fixture in MB (default 200)
#   BENCH_WRK_ARGS  wrk load arguments (default "-t4 -c64 -d10s --timeout 60s": a
#                   whole 200 MB file takes longer than wrk's 2 s per request;
#                   two wrk threads were both busy all the time at about 130k
#                   16 KiB ranges/s, so they, not the server, set that figure)
#   BENCH_ROUNDS    rounds, alternated ours, nginx, ours, ... (default 3); the
#                   figures are the medians
#   BENCH_PROFILE   1: ours is sampled with perf over one more 16 KiB range
#                   run and the top of the profile printed (linux-perf)
#   BENCH_LOADS     the loads to run, of "file ranges chunk" (default all)
#   BENCH_NGINX_OPEN_FILE_CACHE  1 (default): nginx keeps its files open as
#                   ours does (open_file_cache of our default size and
#                   validity), so both do the same work per answer; 0: nginx
#                   opens the file per request, its own default (a figure of
#                   nginx's defaults, not of like work: 16 KiB ranges read
#                   about 1.35 that way against 0.83-1.16 like for like)
#
# Fixture: an H.264 + AAC MP4 of about BENCH_MB MB under a temp root, served
# by our route "/vod/" (origin "file://<root>/") and by nginx (own config and
# prefix, sendfile, keep-alive, access log, same worker count). Identical
# bytes are checked first. Three wrk runs on each: the whole file (with the
# session id, so no redirect), 16 KiB ranges at random offsets (a wrk Lua
# script), and a made chunk (n_0_0_0.ts; nginx serves a copy of our answer).
# Both servers run on the first BENCH_WORKERS cores this process may use and
# wrk on the others, so that the load does not take the servers' cores.
# Prints per load the median requests/s and MB/s, the median and spread of
# the rounds' ratios (each round's ours/nginx), and the servers' CPU per
# answer (microseconds, user + system) with its ratio ours/nginx: the load
# side does not move that figure, while wrk bounds the whole-file and chunk
# rows' requests/s (it is 98-99 % busy there), so for those rows CPU per
# answer is the figure that shows the cost. Per round, each side's figures.
# Targets: whole file >= 1.0 x nginx, 16 KiB ranges and the chunk >= 1.2 x nginx.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
workers=${BENCH_WORKERS:-2}
megabytes=${BENCH_MB:-200}
wrk_args=${BENCH_WRK_ARGS:--t4 -c64 -d10s --timeout 60s}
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

rounds=${BENCH_ROUNDS:-3}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS is a positive number"
read -r -a allowed <<<"$(allowed_cpus)"
((${#allowed[@]} > workers)) || die "needs more than $workers cores (BENCH_WORKERS) to keep wrk off the servers'"
server_pin=(taskset -c "$(cpu_list "${allowed[@]:0:workers}")")
load_pin=(taskset -c "$(cpu_list "${allowed[@]:workers}")")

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
"${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/tarvex.out" 2>&1 &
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
$(if [[ ${BENCH_NGINX_OPEN_FILE_CACHE:-1} == 1 ]]; then echo "  open_file_cache max=64 inactive=1s; open_file_cache_valid 1s;"; fi)
$(nginx_temp_paths "$work/nginx/tmp")
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
NGX
"${server_pin[@]}" "$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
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

# cpu_now: CPU seconds (user + system) of this shell's finished children so
# far, wrk's among them once it is waited for ("times" in this shell itself:
# a subshell counts only its own children).
children_cpu() {
  times >"$work/times.txt"
  cpu_now=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } print t }' \
    "$work/times.txt")
}
load_threads=$(grep -o -e '-t *[0-9][0-9]*' <<<"$wrk_args" | head -n 1 | tr -dc '0-9')
load_threads=${load_threads:-2}
# CPU ticks (user + system) of the given processes so far.
ticks_of() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
hz=$(getconf CLK_TCK)
# "<requests/s> <MB/s> <busy> <us> <load busy>" of one wrk run, us the
# server's CPU per answer in microseconds, load busy wrk's CPU as a share of
# its threads (near 100%: wrk bounds the run), busy the server's CPU over
# the run as a share of its BENCH_WORKERS cores (near 100%: the server
# bounds the run; well under: wrk does, and the ratio says little); fails on
# errors or non-2xx answers.
load() {
  local name=$1 url=$2 out pids t0 t1 w0 w1 c0 c1
  shift 2
  out="$work/wrk.$name.txt"
  if [[ $name == *-nginx ]]; then pids=("$nginx_pid" $(pgrep -P "$nginx_pid")); else pids=("$server_pid"); fi
  children_cpu
  c0=$cpu_now t0=$(ticks_of "${pids[@]}") w0=$(date +%s.%N)
  # shellcheck disable=SC2086
  timeout 600 "${load_pin[@]}" wrk $wrk_args "$@" "$url" >"$out" 2>&1 || die "wrk failed on $name: $(cat "$out")"
  t1=$(ticks_of "${pids[@]}") w1=$(date +%s.%N)
  children_cpu
  c1=$cpu_now
  if grep -q -e 'Non-2xx or 3xx responses' -e 'Socket errors' "$out"; then die "errors in $name: $(cat "$out")"; fi
  awk -v t=$((t1 - t0)) -v hz="$hz" -v w="$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')" -v k="$workers" \
    -v c="$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')" -v lt="$load_threads" '
       /requests in/ {q = $1}
       /^Requests\/sec:/ {r = $2}
       /^Transfer\/sec:/ {v = $2; u = substr(v, length(v) - 1); n = v + 0;
                          if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u != "MB") n /= 1048576}
       END {if (r == "" || q == 0) exit 1; printf "%s %.1f %.0f%% %.2f %.0f%%\n", r, n, 100 * t / hz / w / k, 1e6 * t / hz / q, 100 * c / w / lt}' "$out" ||
    die "no rate from wrk on $name"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Each load, ours then nginx, BENCH_ROUNDS times; "<req/s> <MB/s>" lines
# appended to $work/<name>.runs.
loads=${BENCH_LOADS:-file ranges chunk}
wanted() { [[ " $loads " == *" $1 "* ]]; }
for name in $loads; do
  [[ $name == file || $name == ranges || $name == chunk ]] || die "BENCH_LOADS names file, ranges or chunk, not $name"
done
for ((round = 1; round <= rounds; round++)); do
  if wanted file; then
    load file-tarvex "$file_url" >>"$work/file-tarvex.runs"
    load file-nginx "$nginx_base/movie.mp4" >>"$work/file-nginx.runs"
  fi
  if wanted ranges; then
    load ranges-tarvex "$file_url" -s "$work/ranges.lua" >>"$work/ranges-tarvex.runs"
    load ranges-nginx "$nginx_base/movie.mp4" -s "$work/ranges.lua" >>"$work/ranges-nginx.runs"
  fi
  if wanted chunk; then
    load chunk-tarvex "$chunk_url" >>"$work/chunk-tarvex.runs"
    load chunk-nginx "$nginx_base/n_0_0_0.ts" >>"$work/chunk-nginx.runs"
  fi
done
# "<median req/s> <median MB/s> <median CPU us per answer>" of one load's rounds.
medians() {
  echo "$(awk '{print $1}' "$work/$1.runs" | median) $(awk '{print $2}' "$work/$1.runs" | median)" \
    "$(awk '{print $4}' "$work/$1.runs" | median)"
}
# round_ratios LOAD COLUMN: "median (lowest-highest)" of the rounds'
# ours/nginx ratios of that column (round r of ours against round r of nginx).
round_ratios() {
  paste -d ' ' <(awk -v c="$2" '{print $c}' "$work/$1-tarvex.runs") <(awk -v c="$2" '{print $c}' "$work/$1-nginx.runs") |
    awk '$2 > 0 { printf "%.3f\n", $1 / $2 }' >"$work/$1.ratios.$2"
  [[ -s $work/$1.ratios.$2 ]] || die "no usable rounds for $1"
  spread "$(cat "$work/$1.ratios.$2")"
}

echo "workers=$workers file=$size B wrk: $wrk_args; medians of $rounds rounds, ratios: median of the rounds' (lowest-highest);" \
  "servers on ${server_pin[2]}, wrk on ${load_pin[2]}; nginx open_file_cache ${BENCH_NGINX_OPEN_FILE_CACHE:-1}"
printf '%-24s %12s %12s %20s %9s %9s %20s\n' "" "tarvex req/s" "nginx req/s" "req/s ratio" "tarvex us" "nginx us" "CPU/answer ratio"
for name in file ranges chunk; do
  wanted "$name" || continue
  read -r ours ours_mb ours_us < <(medians "$name-tarvex")
  read -r theirs theirs_mb theirs_us < <(medians "$name-nginx")
  case $name in
    file) label="whole file" ;;
    ranges) label="16 KiB ranges" ;;
    chunk) label="chunk ($(stat -c %s "$root/n_0_0_0.ts") B)" ;;
  esac
  printf '%-24s %12s %12s %20s %9s %9s %20s   (%s / %s MB/s)\n' "$label" "$ours" "$theirs" \
    "$(round_ratios "$name" 1)" "$ours_us" "$theirs_us" "$(round_ratios "$name" 4)" \
    "$ours_mb" "$theirs_mb"
done
echo "(us: the server's CPU per answer, user + system; its ratio is ours/nginx, lower is cheaper. wrk bounds the"
echo " whole-file and chunk rows' req/s when it is near 100% busy below: read their CPU per answer.)"
for name in file ranges chunk; do
  wanted "$name" || continue
  echo "$name per round, req/s (server busy, CPU us per answer, wrk busy):" \
    "ours $(awk '{printf "%s (%s, %s, %s) ", $1, $3, $4, $5}' "$work/$name-tarvex.runs")" \
    "nginx $(awk '{printf "%s (%s, %s, %s) ", $1, $3, $4, $5}' "$work/$name-nginx.runs")"
done
echo "targets: whole file >= 1.0, ranges and chunk >= 1.2 (req/s, or CPU per answer at most 1.0 where wrk bounds the row)"
if [[ ${BENCH_PROFILE:-0} == 1 ]]; then
  command -v perf >/dev/null || die "BENCH_PROFILE=1 needs perf (linux-perf)"
  perf record -q -F 999 -g -o "$work/ranges.perf" -p "$server_pid" -- sleep 8 >"$work/perf.out" 2>&1 &
  profiler=$!
  load ranges-profiled "$file_url" -s "$work/ranges.lua" >/dev/null
  wait "$profiler" || die "perf record failed: $(tail -n 1 "$work/perf.out")"
  echo "ours over one more 16 KiB range run (perf samples):"
  # Into files first: perf ended early by a closed pipe would end the bench.
  perf report -i "$work/ranges.perf" --no-children --sort dso --stdio -q -g none >"$work/dso.txt" 2>/dev/null || true
  perf report -i "$work/ranges.perf" --no-children --sort sym --stdio -q -g none >"$work/syms.txt" 2>/dev/null || true
  sed -n 1,5p "$work/dso.txt"
  sed -n 1,30p "$work/syms.txt"
fi

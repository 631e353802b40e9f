#!/usr/bin/env bash
# Edge proxying speed against nginx's proxy_cache in front of the same origin.
#
# Run by hand (not part of `make test`):
#   bench/edge_vs_nginx.sh [path/to/tarvex]
# Environment:
#   BENCH_WORKERS   worker threads of ours and worker_processes of nginx (default 2)
#   BENCH_WRK_ARGS  wrk load arguments (default "-t2 -c64 -d10s")
#   BENCH_COLD      parallel viewers of a chunk nobody asked for yet (default 200)
#   BENCH_ROUNDS    warm wrk runs of each edge, alternated ours, nginx, ours, ...
#                   (default 3); the medians are compared
#
# Cores (bench_split in bench_lib.sh): the two edges, one at a time under
# load, on the first core the script may use; the origin, wrk and the cold
# viewers on the others. Run it as "taskset -c A,B,C bench/edge_vs_nginx.sh"
# to choose them. Both edges write an access log (ours log_access = true),
# as the origin does.
#
# Figures: the warm ratio once reported (2.89-3.19) came from unpinned runs,
# wrk taking the servers' cores; with both edges on one core and wrk on two
# others, ours still without an access log, three runs gave 1.05 / 1.16 /
# 1.18 (median 1.16). Not re-measured with the access log on both.
#
# Fixture: nginx serves a 1.5 MB chunk (and a playlist naming it) as static
# files with an access log: the origin. Our edge and a second nginx with
# proxy_cache (own prefix and cache directory, proxy_cache_lock so that it
# coalesces too, and sendfile on as every nginx of the benches) both stand in front of it. Both are warmed and their bytes
# checked against the file, then wrk loads each (keep-alive) and the ratio of
# requests/s is printed (target >= 1.2). Cold: BENCH_COLD parallel requests of
# a new chunk on each; the origin must see exactly one GET from each proxy, and
# the median time to first byte of both is printed.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
workers=${BENCH_WORKERS:-2}
wrk_args=${BENCH_WRK_ARGS:--t2 -c64 -d10s}
cold=${BENCH_COLD:-200}
rounds=${BENCH_ROUNDS:-3}
nginx=/usr/sbin/nginx

die() { echo "edge_vs_nginx: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" wrk curl python3 timeout cmp head; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $workers =~ ^[1-9][0-9]*$ && $cold =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] ||
  die "BENCH_WORKERS, BENCH_COLD and BENCH_ROUNDS are numbers"

work=$(mktemp -d /tmp/edge_vs_nginx.XXXXXX)
server_pid='' origin_pid='' proxy_pid=''
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_split edge_vs_nginx
cleanup() {
  local rc=$?
  stop "$proxy_pid" QUIT
  stop "$origin_pid" QUIT
  stop "$server_pid" TERM
  if ((rc != 0)); then echo "edge_vs_nginx: failed; files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r http_port origin_port proxy_port < <(free_ports 3)
fetch() { curl -sf -m 60 -o "$2" "$1"; }
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# --- the origin ---------------------------------------------------------------
mkdir -p "$work/www/x" "$work/origin/logs" "$work/origin/tmp" "$work/proxy/logs" "$work/proxy/tmp" "$work/proxy/cache"
head -c 1572864 /dev/urandom >"$work/www/x/chunk1.ts"
head -c 1572864 /dev/urandom >"$work/www/x/chunk2.ts"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2,\nchunk1.ts\n#EXTINF:2,\nchunk2.ts\n#EXT-X-ENDLIST\n' \
  >"$work/www/x/list.m3u8"
chmod -R a+rX "$work"
nginx_common() {
  printf 'worker_processes %s;\npid %s/nginx.pid;\nerror_log %s/logs/error.log warn;\ndaemon off;\n' "$workers" "$1" "$1"
  printf 'events { worker_connections 4096; }\n'
}
{
  nginx_common "$work/origin"
  cat <<NGX
http {
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  access_log $work/origin/logs/access.log;
  sendfile on;
  keepalive_requests 1000000;
$(nginx_temp_paths "$work/origin/tmp")
  server { listen 127.0.0.1:$origin_port; root $work/www; }
}
NGX
} >"$work/origin/nginx.conf"
"${load_pin[@]}" "$nginx" -p "$work/origin" -e "$work/origin/logs/error.log" -c "$work/origin/nginx.conf" >"$work/origin.out" 2>&1 &
origin_pid=$!
wait_until 20 port_open "$origin_port" || die "origin nginx did not start: $(cat "$work/origin.out")"

# --- nginx-light with proxy_cache ---------------------------------------------
{
  nginx_common "$work/proxy"
  cat <<NGX
http {
  access_log $work/proxy/logs/access.log;
  sendfile on;
  keepalive_requests 1000000;
$(nginx_temp_paths "$work/proxy/tmp")
  proxy_cache_path $work/proxy/cache keys_zone=edge:10m max_size=256m inactive=1h;
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://127.0.0.1:$origin_port;
      proxy_cache edge;
      proxy_cache_valid 200 1h;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 30s;
    }
  }
}
NGX
} >"$work/proxy/nginx.conf"
"${server_pin[@]}" "$nginx" -p "$work/proxy" -e "$work/proxy/logs/error.log" -c "$work/proxy/nginx.conf" >"$work/proxy.out" 2>&1 &
proxy_pid=$!
wait_until 20 port_open "$proxy_port" || die "proxy nginx did not start: $(cat "$work/proxy.out")"

# --- our edge -----------------------------------------------------------------
mkdir -p "$work/conf" "$work/log" "$work/cache"
cat >"$work/rules.json" <<JSON
{"SyncResponse":{"status":"success","RoutesHash":"e1","Routes":[{"path":"/edge/","origin":"127.0.0.1:$origin_port","origin_path":"/"}]}}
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
tarvex_up "$server_pid" "$work/log/tarvex.log" "$http_port" || die "our server did not start"

fetch "http://127.0.0.1:$http_port/edge/x/list.m3u8" "$work/list.m3u8" || die "edge playlist did not answer 200"
session=$(grep -o 'tarvexsessionid=[0-9]*' "$work/list.m3u8" | head -1)
[[ -n $session ]] || die "no session id in the edge playlist"
ours() { echo "http://127.0.0.1:$http_port/edge/x/$1?$session"; }
theirs() { echo "http://127.0.0.1:$proxy_port/x/$1"; }

same_bytes() { fetch "$1" "$work/check" && cmp -s "$work/check" "$2"; }
for url in "$(ours chunk1.ts)" "$(theirs chunk1.ts)"; do
  same_bytes "$url" "$work/www/x/chunk1.ts" || die "$url answers other bytes"
  same_bytes "$url" "$work/www/x/chunk1.ts" || die "$url answers other bytes when warm"
done

load() {
  local name=$1 url=$2 out
  out="$work/wrk.$name.txt"
  # shellcheck disable=SC2086
  timeout 600 "${load_pin[@]}" wrk $wrk_args "$url" >"$out" 2>&1 || die "wrk failed on $name: $(cat "$out")"
  if grep -q -e 'Non-2xx or 3xx responses' -e 'Socket errors' "$out"; then die "errors in $name: $(cat "$out")"; fi
  awk '/^Requests\/sec:/ {r = $2} END {if (r == "") exit 1; print r}' "$out" || die "no rate from wrk on $name"
}
read -r warm_ours warm_theirs warm_q warm_lo warm_hi < <(paired_medians "$rounds" load warm "$(ours chunk1.ts)" "$(theirs chunk1.ts)")
[[ -n $warm_hi ]] || die "the warm runs failed"

# Cold: parallel viewers of chunk2, which neither proxy holds yet.
cold_run() {
  "${load_pin[@]}" python3 - "$1" "$cold" <<'PY'
import concurrent.futures, statistics, sys, time, urllib.request
url, count = sys.argv[1], int(sys.argv[2])
def one(_):
    start = time.monotonic()
    with urllib.request.urlopen(url, timeout=60) as answer:
        answer.read(1)
        first = time.monotonic() - start
        answer.read()
    return first
with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
    times = list(pool.map(one, range(count)))
print("%.1f" % (statistics.median(times) * 1000))
PY
}
ttfb_ours=$(cold_run "$(ours chunk2.ts)") || die "cold requests failed on our edge"
ttfb_theirs=$(cold_run "$(theirs chunk2.ts)") || die "cold requests failed on nginx"
origin_gets=$(grep -c '"GET /x/chunk2.ts' "$work/origin/logs/access.log" || true)

echo "workers=$workers chunk=1572864 B wrk: $wrk_args cold viewers: $cold rounds: $rounds (warm: medians; ratio: median of the rounds' ratios, lowest-highest)"
printf '%-24s %14s %14s %20s\n' "" "tarvex" "nginx" "ratio (spread)"
printf '%-24s %14s %14s %20s\n' "warm chunk req/s" "$warm_ours" "$warm_theirs" "$(ratio_cell "$warm_q" "$warm_lo" "$warm_hi")"
printf '%-24s %14s %14s\n' "cold median TTFB ms" "$ttfb_ours" "$ttfb_theirs"
echo "origin GETs of the cold chunk (both proxies): $origin_gets (one each expected)"
echo "target: warm ratio >= 1.2"

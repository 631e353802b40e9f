#!/usr/bin/env bash
# Memory per idle keep-alive HTTP/1.1 connection: ours against nginx, in the
# same run.
#
# Run by hand (not part of `make test`):
#   bench/idle_keepalive.sh [path/to/tarvex]
# Environment:
#   BENCH_CONNECTIONS  keep-alive connections per round (default 2000)
#   BENCH_ROUNDS       rounds, each server once per round in turn (default 3)
#   BENCH_WORKERS      worker threads of ours and worker_processes of nginx
#                      (default 1)
#
# Fixture: a short MP4 under a temp root, served by our route "/vod/"
# (origin "file://<root>/") and by nginx (own config and prefix). Every
# connection comes from 127.0.0.1: our cap of connections per client
# address is raised above their count, as nginx has none. Each round
# starts a fresh server, asks for the file once (warm-up), reads the RSS of
# its processes, then opens BENCH_CONNECTIONS connections that each ask for
# the file once, read the whole answer and stay open; after a short settle
# the RSS is read again, and the connections still open are counted. The
# growth over the open connections is the memory per idle connection; the
# median of the rounds is printed with the ratio ours/nginx.
# Target: ours at most 2 KiB per idle connection.
#
# Cores (bench_split in bench_lib.sh): each server on the first core the
# script may use, the connecting client on the others ("taskset -c A,B,C
# bench/idle_keepalive.sh" chooses them). Neither server logs accesses.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
connections=${BENCH_CONNECTIONS:-2000}
rounds=${BENCH_ROUNDS:-3}
workers=${BENCH_WORKERS:-1}
nginx=/usr/sbin/nginx

die() { echo "idle_keepalive: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" ffmpeg curl python3 timeout; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $connections =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ && $workers =~ ^[1-9][0-9]*$ ]] ||
  die "BENCH_CONNECTIONS, BENCH_ROUNDS and BENCH_WORKERS are numbers"
# Our server checks its limit against what its sender threads may hold.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# nginx closes idle keep-alive connections as soon as fewer than a sixteenth
# of its worker_connections are free ("worker_connections are not enough,
# reusing connections"), which would shrink what is measured: it gets an
# eighth more than asked for, and room for its listener and open files.
nginx_connections=$((connections + connections / 8 + 1000))
(($(ulimit -n) >= nginx_connections + 1000)) || die "the open files limit $(ulimit -n) is too low for $connections connections"

work=$(mktemp -d /tmp/idle_keepalive.XXXXXX)
server_pid=''
# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
bench_split idle_keepalive
cleanup() {
  local rc=$?
  stop "$server_pid" TERM
  if ((rc != 0)); then echo "idle_keepalive: failed; files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

root=$work/www/vod
mkdir -p "$root"
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i sine \
  -t 2 -c:v libx264 -preset ultrafast -b:v 200k -g 50 -c:a aac "$root/movie.mp4"
chmod -R a+rX "$work"

# The client: opens the connections, one request each, reads every whole
# answer, says "READY <answered>" and waits for a line on its input; then
# says how many connections are still open and ends (closing them). A
# connection the server refuses, resets or closes early is counted, not
# fatal: the round reports the shortfall.
cat >"$work/client.py" <<'PY'
import selectors, socket, sys, time
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
request = ("GET %s HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\n\r\n" % path).encode()
selector = selectors.DefaultSelector()
state = {}
failed = 0
for i in range(count):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
    except OSError:
        failed += 1
        continue
    s.setblocking(False)
    state[s] = bytearray()
    selector.register(s, selectors.EVENT_READ)
pending = len(state)
deadline = time.monotonic() + 60
while pending and time.monotonic() < deadline:
    for key, _ in selector.select(5):
        s = key.fileobj
        try:
            data = s.recv(1 << 20)
        except OSError:
            data = b""
        buf = state[s]
        if not data:
            selector.unregister(s)
            state[s] = None
            s.close()
            pending -= 1
            failed += 1
            continue
        buf += data
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            continue
        if not buf.startswith(b"HTTP/1.1 200"):
            sys.exit("unexpected answer: %r" % bytes(buf[:60]))
        length = 0
        for line in bytes(buf[:end]).split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(buf) >= end + 4 + length:
            selector.unregister(s)
            state[s] = b""
            pending -= 1
print("READY", count - failed - pending, flush=True)
sys.stdin.readline()
still = 0
for s, buf in state.items():
    if buf != b"":
        continue
    try:
        still += s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        still += 1
    except OSError:
        pass
print("OPEN", still, flush=True)
PY

page_kb=$(($(getconf PAGESIZE) / 1024))
# rss_kb PID...: resident KiB summed over the processes.
rss_kb() { local p r=0; for p in "$@"; do r=$((r + $(awk '{print $2}' "/proc/$p/statm") * page_kb)); done; echo "$r"; }
port_open() { timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

start_ours() {  # port; sets server_pid, server_pids and url
  local dir=$work/ours
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/log" "$dir/cache"
  cat >"$dir/rules.json" <<JSON
{"SyncResponse":{"status":"success","RoutesHash":"bench","Routes":[{"path":"/vod/","origin":"file://$root/"}]}}
JSON
  cat >"$dir/conf/tarvex.conf" <<CONF
port = $1
$(loopback_conf)
cache_path = $dir/cache
logging = error
worker_threads = $workers
max_cache_size = 256
max_disk_cache_size = 256
max_http_connections_per_ip = $((connections + 100))
CONF
  "${server_pin[@]}" "$tarvex" --conf-dir="$dir/conf" --log-dir="$dir/log" --rules="$dir/rules.json" >"$dir/out" 2>&1 &
  server_pid=$!
  server_pids=("$server_pid")
  tarvex_up "$server_pid" "$dir/log/tarvex.log" "$1" || die "our server did not start"
  # The file with a session id, so that it is answered, not redirected.
  local session=''
  curl -sf -m 10 -o "$dir/playlist.m3u8" "http://127.0.0.1:$1/vod/movie.mp4/playlist.m3u8" &&
    session=$(grep -o -m 1 'tarvexsessionid=[0-9]*' "$dir/playlist.m3u8") || true
  [[ -n $session ]] || die "no session id from our playlist.m3u8"
  url="/vod/movie.mp4?$session"
}

start_nginx() {  # port; sets server_pid, server_pids and url
  local dir=$work/nginx
  rm -rf "$dir"
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<NGX
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
daemon off;
worker_rlimit_nofile $((nginx_connections + 1000));
events { worker_connections $nginx_connections; }
http {
  types { video/mp4 mp4; }
  access_log off;
  sendfile on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
$(nginx_temp_paths "$dir/tmp")
  server {
    listen 127.0.0.1:$1;
    root $work/www;
  }
}
NGX
  "${server_pin[@]}" "$nginx" -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" >"$dir/out" 2>&1 &
  server_pid=$!
  wait_until 20 port_open "$1" || die "nginx did not start: $(cat "$dir/out")"
  server_pids=("$server_pid" $(pgrep -P "$server_pid"))
  url=/vod/movie.mp4
}

# measure NAME: one round of one server; sets kib (per connection) and open.
measure() {
  local name=$1 port before after
  read -r port < <(free_ports 1)
  "start_$name" "$port"
  curl -sf -m 10 -o /dev/null "http://127.0.0.1:$port$url" || die "$name: the warm-up request failed"
  sleep 1
  before=$(rss_kb "${server_pids[@]}")
  coproc client { "${load_pin[@]}" python3 "$work/client.py" "$port" "$url" "$connections" 2>&1; }
  local line answered
  read -r -t 120 line answered <&"${client[0]}" || die "$name: the client did not finish"
  [[ $line == READY ]] || die "$name: $line $answered"
  sleep 2
  after=$(rss_kb "${server_pids[@]}")
  echo >&"${client[1]}"
  read -r -t 30 line open <&"${client[0]}" || die "$name: no count of open connections"
  wait "$client_PID" 2>/dev/null || true
  stop "$server_pid" TERM
  server_pid=''
  ((open > 0)) || die "$name: every connection was closed"
  if ((open < connections)); then
    echo "round $round: $name kept $open of $connections connections open ($answered answered): a shortfall" >&2
    [[ $name != nginx ]] || grep -m 1 'worker_connections' "$work/nginx/logs/error.log" >&2 || true
    shortfall=1
  fi
  kib=$(awk -v a="$after" -v b="$before" -v n="$open" 'BEGIN { printf "%.2f", (a - b) / n }')
}

echo "connections=$connections workers=$workers rounds=$rounds file=$(stat -c %s "$root/movie.mp4") B"
ours_all='' nginx_all='' ratios='' shortfall=0
for ((round = 1; round <= rounds; round++)); do
  measure ours
  ours=$kib ours_open=$open
  measure nginx
  theirs=$kib theirs_open=$open
  q=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print (b > 0 ? sprintf("%.2f", a / b) : "n/a") }')
  printf 'round %d: ours %s KiB (%d open), nginx %s KiB (%d open), ratio %s\n' "$round" "$ours" "$ours_open" "$theirs" "$theirs_open" "$q"
  ours_all+="$ours"$'\n' nginx_all+="$theirs"$'\n'
  [[ $q == n/a ]] || ratios+="$q"$'\n'
done
ours=$(printf '%s' "$ours_all" | median)
theirs=$(printf '%s' "$nginx_all" | median)
cell=$(spread "$ratios")
printf 'KiB per idle keep-alive connection, median of %d: ours %s, nginx %s; ratio ours/nginx (median of the rounds, lowest-highest) %s\n' \
  "$rounds" "$ours" "$theirs" "$cell"
echo "target: ours <= 2 KiB per connection"
((shortfall == 0)) || die "a server kept fewer connections open than asked in some round (above): its figures count only those"

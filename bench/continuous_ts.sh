#!/usr/bin/env bash
# Fan-out of one continuous MPEG-TS stream ("/live/s1/mpeg.2ts") against
# nginx sending the same bytes, at the same pace, to as many listeners.
#
# Run by hand (`make test` does not run it):
#   bench/continuous_ts.sh [path/to/tarvex]
# Environment:
#   BENCH_LISTENERS  listeners of each server (default 1000)
#   BENCH_SECONDS    length of each load window (default 20)
#   BENCH_WORKERS    worker threads of ours and worker_processes of nginx
#                    (default 1)
#   BENCH_ROUNDS     rounds, ours then nginx in each (default 3)
#
# A ~1 Mbit/s RTMP publish (ffmpeg) feeds the stream. An epoll load client
# (python3, below) opens the listeners, each reading its endless response
# as fast as it comes, for the window. The same client then opens as many
# listeners on a fresh nginx, which serves the stream's bytes as a file far
# longer than the window, paced with limit_rate at the rate our listeners
# got in that round (bytes per listener over the window; limit_rate_after
# 0, sendfile on): the same long-lived listeners fed the same bytes at the
# same pace, not a file fetched flat out, which costs a server far less per
# byte. For both the script reads the server's CPU time (user + system,
# every process of nginx) over its window and prints CPU seconds per
# delivered GB; it also prints our resident memory per listener (RSS during
# the load minus RSS before it, divided by the listeners).
#
# Two figures of ours, both printed:
#   whole server: everything our server did in the window, ingest of the
#     publish and its packaging into MPEG-TS included, which nginx, sending
#     a file, does not do;
#   fan-out: the same work as nginx's, sending the stream's bytes to the
#     listeners: the whole figure less the server's CPU over a quiet window
#     just before (the publish alone, no listeners), scaled to the load's
#     length.
# Target (on the same work): fan-out ratio ours/nginx <= 1.0, the median of
# the rounds' ratios (each round's ours against its nginx), printed with
# their spread. The servers run on the first BENCH_WORKERS cores this process
# may use, the publisher and the load client on the others (taskset).
#
# Everything binds 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by
# pid. A server that does not start, a listener that gets no 200, fewer
# listeners than asked for, or one whose response ended within the window
# fails the run (non-zero, with the reason), for either server.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
listeners=${BENCH_LISTENERS:-1000}
seconds=${BENCH_SECONDS:-20}
workers=${BENCH_WORKERS:-1}
rounds=${BENCH_ROUNDS:-3}
nginx=/usr/sbin/nginx

die() { echo "continuous_ts: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in "$nginx" ffmpeg curl python3 timeout; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
[[ $listeners =~ ^[1-9][0-9]*$ ]] || die "BENCH_LISTENERS must be a positive number"
[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a positive number"
[[ $workers =~ ^[1-9][0-9]*$ ]] || die "BENCH_WORKERS must be a positive number"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"
((listeners <= 20000)) || die "BENCH_LISTENERS above 20000 is not supported"
# Every listener is a socket of the server and one of the client.
if (($(ulimit -n) < listeners + 200)); then
  ulimit -n $((listeners + 200)) 2>/dev/null || die "open-file limit $(ulimit -n) is below $((listeners + 200))"
fi

work=$(mktemp -d /tmp/continuous_ts.XXXXXX)
server_pid='' publisher_pid='' nginx_pid='' load_pid=''

# shellcheck source=bench/bench_lib.sh
source "$here/bench_lib.sh"
cleanup() {
  local rc=$?
  stop "$load_pid" TERM
  stop "$publisher_pid" TERM
  stop "$nginx_pid" QUIT
  stop "$server_pid" TERM
  if ((rc != 0)); then
    echo "continuous_ts: failed; logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r http_port rtmp_port < <(free_ports 2)

# The servers' cores and the others', for the publisher and the load.
read -r -a allowed <<<"$(allowed_cpus)"
((${#allowed[@]} > workers)) || die "needs more than $workers cores (BENCH_WORKERS) to keep the load off the servers'"
server_pin=(taskset -c "$(cpu_list "${allowed[@]:0:workers}")")
load_pin=(taskset -c "$(cpu_list "${allowed[@]:workers}")")

# CPU seconds (user + system) of the given pids, from /proc.
cpu_seconds() {
  local pid total=0 ticks
  ticks=$(getconf CLK_TCK)
  for pid in "$@"; do
    # Fields 14 and 15 after the command name (which may hold spaces).
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  awk -v t="$total" -v k="$ticks" 'BEGIN { printf "%.3f", t / k }'
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }

# --- our server --------------------------------------------------------------
mkdir -p "$work/conf" "$work/log" "$work/cache"
cat >"$work/rules.json" <<EOF
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"bench","interfaces":[{"ip":"127.0.0.1","port":$rtmp_port}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[{"app":"live","duration":2,"chunk_count":6,"protocols":["HLS","MPEG2TS","RTMP"]}]}}}
EOF
cat >"$work/conf/tarvex.conf" <<EOF
port = $http_port
$(loopback_conf)
cache_path = $work/cache
logging = error
worker_threads = $workers
max_cache_size = 1024
EOF
"${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" \
  >"$work/tarvex.out" 2>&1 &
server_pid=$!
tarvex_up "$server_pid" "$work/log/tarvex.log" "$http_port" "$rtmp_port" || die "our server did not start"

# ~1 Mbit/s: 936k video (1-s GOPs) and 64k audio. Bounded at one hour; the
# trap stops it long before.
"${load_pin[@]}" ffmpeg -hide_banner -nostdin -nostats -loglevel error -re \
  -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine \
  -c:v libx264 -preset ultrafast -tune zerolatency -b:v 936k -maxrate 936k -bufsize 936k -g 25 \
  -c:a aac -b:a 64k -t 3600 -f flv "rtmp://127.0.0.1:$rtmp_port/live/s1" \
  >"$work/ffmpeg.out" 2>&1 &
publisher_pid=$!

url=http://127.0.0.1:$http_port/live/s1/mpeg.2ts
# 6 s of the stream: the bytes nginx will serve (repeated), and proof the
# stream runs.
sample_ok() {
  curl -s -m 6 -o "$work/sample.ts" "$url" || true
  [[ -s $work/sample.ts ]] && [[ $(head -c1 "$work/sample.ts" | od -An -tx1 | tr -d ' ') == 47 ]]
}
wait_until 60 sample_ok || die "$url never gave MPEG-TS"

# --- the epoll load client ----------------------------------------------------
# Opens the listeners (a few hundred connects at a time), reads everything
# for the window, prints "<listeners with 200> <bytes>". Bounded: the window
# plus 30 s for connecting, whatever the server does. Sockets keep the
# kernel's receive buffers: a smaller fixed buffer would make a server send
# the same bytes in more, smaller writes.
cat >"$work/load.py" <<'EOF'
import select, socket, sys, time

host, port, path, count, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (path, host, port)).encode()
ep = select.epoll()
conns = {}
deadline_connect = time.monotonic() + 30
opened = 0
while opened < count and time.monotonic() < deadline_connect:
    for _ in range(min(200, count - opened)):
        s = socket.socket()
        s.connect((host, port))
        s.sendall(request)
        s.setblocking(False)
        conns[s.fileno()] = [s, b"", False]
        ep.register(s.fileno(), select.EPOLLIN)
        opened += 1
    time.sleep(0.01)
ok = 0
total = 0
end = time.monotonic() + seconds
buf = bytearray(262144)
while time.monotonic() < end and conns:
    for fd, _ in ep.poll(0.2):
        entry = conns.get(fd)
        if entry is None:
            continue
        try:
            n = entry[0].recv_into(buf)
        except BlockingIOError:
            continue
        except OSError:
            n = 0
        if n == 0:
            ep.unregister(fd)
            entry[0].close()
            del conns[fd]
            continue
        if entry[2]:
            total += n
            continue
        entry[1] += bytes(buf[:n])
        head = entry[1].find(b"\r\n\r\n")
        if head < 0:
            if len(entry[1]) > 16384:
                ep.unregister(fd)
                entry[0].close()
                del conns[fd]
            continue
        if entry[1].startswith(b"HTTP/1.1 200"):
            ok += 1
        entry[2] = True
        total += len(entry[1]) - head - 4
        entry[1] = b""
alive = len(conns)
for entry in conns.values():
    entry[0].close()
print(ok, total, alive)
EOF

# load NAME PORT PATH OUT: the load client against one server, pinned off
# the servers' cores; fails the run when it does not finish.
load() {
  "${load_pin[@]}" python3 "$work/load.py" 127.0.0.1 "$2" "$3" "$listeners" "$seconds" >"$4" &
  load_pid=$!
}
await_load() {
  timeout $((seconds + 60)) tail --pid="$load_pid" -f /dev/null || die "$1 load client did not finish"
  wait "$load_pid" || die "$1 load client failed"
  load_pid=''
}

# One round: ours, then a fresh nginx paced at the rate our listeners got.
# Appends "whole fanout nginx rss_per_listener" (CPU s/GB and KiB) to
# rounds.txt and prints the round.
round() {
  local r=$1 nginx_port
  # The server's own cost without listeners (ingest, packaging, timers),
  # over a quiet window, so the fan-out's share can be told apart.
  local idle=$((seconds < 10 ? seconds : 10)) idle_start idle_cpu
  idle_start=$(cpu_seconds "$server_pid")
  sleep "$idle"
  idle_cpu=$(awk -v a="$(cpu_seconds "$server_pid")" -v b="$idle_start" -v s="$idle" 'BEGIN { print (a - b) / s }')

  local rss_before rss_during cpu_start cpu_end load_start load_took
  rss_before=$(rss_kib "$server_pid")
  cpu_start=$(cpu_seconds "$server_pid")
  load_start=$(date +%s.%N)
  load ours "$http_port" /live/s1/mpeg.2ts "$work/load-$r.out"
  # RSS in the middle of the window, with every listener connected.
  sleep $((seconds / 2 + 2))
  rss_during=$(rss_kib "$server_pid")
  await_load ours
  cpu_end=$(cpu_seconds "$server_pid")
  load_took=$(minus "$(date +%s.%N)" "$load_start")
  local ours_ok ours_bytes ours_alive
  read -r ours_ok ours_bytes ours_alive <"$work/load-$r.out"
  ((ours_ok == listeners)) || die "round $r: only $ours_ok of $listeners listeners got 200"
  ((ours_alive == listeners)) || die "round $r: only $ours_alive of $listeners listeners were still served at the end"
  ((ours_bytes > 0)) || die "round $r: no bytes delivered"

  # --- nginx with the same bytes, at the same pace -----------------------------
  # Each of our listeners got this many bytes a second over the window, the
  # first chunk's burst included: nginx's pace, so that its listeners get as
  # many bytes over as long.
  local rate=$((ours_bytes / seconds / listeners))
  ((rate > 0)) || die "round $r: our listeners got less than a byte a second"
  # The sample repeated until the file outlasts the window and the
  # connecting time at that pace, with room: a response that ends early
  # fails the run.
  local dir="$work/nginx-$r"
  mkdir -p "$dir/www/live/s1" "$dir/logs" "$dir/tmp"
  local want=$((rate * (seconds + 60))) sample_size have
  sample_size=$(stat -c %s "$work/sample.ts")
  : >"$dir/www/live/s1/stream.ts"
  for ((have = 0; have < want; have += sample_size)); do cat "$work/sample.ts" >>"$dir/www/live/s1/stream.ts"; done
  chmod -R a+rX "$work"
  read -r nginx_port < <(free_ports 1)
  cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
worker_rlimit_nofile $((listeners * 2 + 200));
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
daemon off;
events { worker_connections $((listeners * 2 + 100)); }
http {
  types { video/mp2t ts; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
$(nginx_temp_paths "$dir/tmp")
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $dir/www;
    location /live/ {
      limit_rate $rate;
      limit_rate_after 0;
    }
  }
}
EOF
  "${server_pin[@]}" "$nginx" -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" >"$dir/nginx.out" 2>&1 &
  nginx_pid=$!
  nginx_ok() { curl -sf -m 5 -r 0-0 -o /dev/null "http://127.0.0.1:$nginx_port/live/s1/stream.ts"; }
  wait_until 20 nginx_ok || die "nginx did not start: $(cat "$dir/nginx.out")"
  local nginx_cpu_start nginx_cpu_end
  nginx_cpu_start=$(cpu_seconds "$nginx_pid" $(pgrep -P "$nginx_pid" || true))
  load nginx "$nginx_port" /live/s1/stream.ts "$dir/load.out"
  await_load nginx
  nginx_cpu_end=$(cpu_seconds "$nginx_pid" $(pgrep -P "$nginx_pid" || true))
  stop "$nginx_pid" QUIT
  nginx_pid=''
  local nginx_ok_count nginx_bytes nginx_alive
  read -r nginx_ok_count nginx_bytes nginx_alive <"$dir/load.out"
  ((nginx_ok_count == listeners)) || die "round $r: only $nginx_ok_count of $listeners nginx listeners got 200"
  ((nginx_alive == listeners)) || die "round $r: only $nginx_alive of $listeners nginx listeners were still served at the end"
  ((nginx_bytes > 0)) || die "round $r: no bytes delivered by nginx"

  awk -v oc="$(minus "$cpu_end" "$cpu_start")" -v ob="$ours_bytes" -v nc="$(minus "$nginx_cpu_end" "$nginx_cpu_start")" \
      -v nb="$nginx_bytes" -v rb="$rss_before" -v rd="$rss_during" -v n="$listeners" -v s="$seconds" \
      -v idle="$idle_cpu" -v took="$load_took" -v rate="$rate" -v r="$r" -v out="$work/rounds.txt" 'BEGIN {
    gb = 1e9
    whole = oc / (ob / gb)
    fanout = (oc - idle * took) / (ob / gb)
    theirs = nb > 0 ? nc / (nb / gb) : 0
    printf "round %d: ours %.3f CPU s for %.3f GB = %.3f CPU s/GB whole server, %.3f fan-out (%.3f CPU s without listeners; %.1f Mbit/s per listener)\n",
           r, oc, ob / gb, whole, fanout, idle * took, ob * 8 / s / n / 1e6
    printf "         nginx %.3f CPU s for %.3f GB = %.3f CPU s/GB (%.1f Mbit/s per listener, limit_rate %d B/s)\n",
           nc, nb / gb, theirs, nb * 8 / s / n / 1e6, rate
    if (theirs <= 0) { print "round " r ": nginx used no measurable CPU" > "/dev/stderr"; exit 1 }
    printf "         ratio ours/nginx: %.3f fan-out (same work), %.3f whole server\n", fanout / theirs, whole / theirs
    printf "%s %s %s %s %.3f %.3f\n", whole, fanout, theirs, (rd - rb) / n, fanout / theirs, whole / theirs >> out
  }' || die "round $r: no figure to compare"
}

echo "listeners=$listeners window=${seconds}s workers=$workers rounds=$rounds; servers on ${server_pin[2]}, load on ${load_pin[2]}"
for ((r = 1; r <= rounds; r++)); do round "$r"; done

# --- figures ------------------------------------------------------------------
col() { awk -v c="$1" '{ print $c }' "$work/rounds.txt" | median; }
awk -v whole="$(col 1)" -v fanout="$(col 2)" -v theirs="$(col 3)" -v rss="$(col 4)" -v rounds="$rounds" 'BEGIN {
  printf "medians over %d rounds: ours %.3f CPU s/GB whole server, %.3f fan-out; nginx %.3f CPU s/GB\n",
         rounds, whole, fanout, theirs
  printf "RSS per listener: %.1f KiB\n", rss
}'
echo "ratio ours/nginx, same work (fan-out of the stream's bytes), median of the rounds (lowest-highest):" \
  "$(spread "$(awk '{ print $5 }' "$work/rounds.txt")") (target <= 1.0)"
echo "ratio ours/nginx, whole server (ingest and packaging too, which nginx does not do):" \
  "$(spread "$(awk '{ print $6 }' "$work/rounds.txt")")"

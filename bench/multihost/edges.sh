#!/usr/bin/env bash
# One origin, three edges of our own and one nginx proxy_cache edge, each on
# a host of its own (network namespaces this script makes and removes), and
# light HLS viewers spread over the edges.
#
# Run by hand as root (not part of `make test`; about BENCH_SECONDS + 60 s):
#   bench/multihost/edges.sh [path/to/tarvex]
# Environment:
#   BENCH_VIEWERS   viewers in all (default 1000): four fifths play the
#                   plain HLS stream, one fifth the LL-HLS one, a quarter of
#                   each on every edge
#   BENCH_SECONDS   how long the viewers play (default 60)
#   BENCH_DELAY_MS  one-way delay of the origin's link, "MS" or "MS+JITTER"
#                   (default none; needs Debian's vde2 for vde_switch and
#                   wirefilter, as this kernel has no netem)
#   BENCH_KILL_EDGE 1 (default): edge 1 is killed half-way through; its
#                   viewers move to edge 2 and the origin must not see a storm
#   BENCH_BROWSER   1: hls.js in headless Chromium plays through edge 2 for
#                   20 s as well (needs tests/browser's npm packages)
#
# The settings are those of docs/scaling.md: the origin marks its answers
# cacheable (chunk_cache_control, playlist_cache_control) and leaves
# sessions to the edges (http_origin); the nginx edge keys its cache on the
# path and the blocking-reload directives only.
#
# It prints, per edge, the viewers' segments and parts, errors, fail-overs
# and request latency (p50/p99), the delay each tier adds before a new
# segment is listed, and the origin's requests per new segment and per new
# part; it exits non-zero when a server fails to start, a viewer saw an
# error outside the edge kill, or the origin saw more than one request per
# edge and segment plus one.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tarvex=${1:-$root/build/tarvex}
viewers=${BENCH_VIEWERS:-1000}
seconds=${BENCH_SECONDS:-60}
delay=${BENCH_DELAY_MS:-}
kill_edge=${BENCH_KILL_EDGE:-1}
browser=${BENCH_BROWSER:-0}

die() { echo "multihost: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || die "needs root (it makes network namespaces)"
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in ip nginx ffmpeg python3 curl timeout; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/)"
done
[[ $viewers =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_VIEWERS and BENCH_SECONDS are numbers"
if [[ -n $delay ]]; then
  [[ $delay =~ ^[0-9]+(\+[0-9]+)?$ ]] || die "BENCH_DELAY_MS is MS or MS+JITTER"
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    die "BENCH_DELAY_MS needs vde_switch and wirefilter (apt-get install vde2)"
fi

# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

tag="tvx$$"
work=$(mktemp -d /tmp/multihost.XXXXXX)
chmod 755 "$work"
net=10.213.$((RANDOM % 200 + 20))
hosts=(origin e1 e2 e3 ng client)
declare -A addr=([origin]=$net.1 [e1]=$net.11 [e2]=$net.12 [e3]=$net.13 [ng]=$net.14 [client]=$net.100)
pids=()
viewer_pids=()

ns() { echo "$tag-$1"; }
in_ns() { local host=$1; shift; ip netns exec "$(ns "$host")" "$@"; }
# Processes left running are started with "ip netns exec" itself, which
# becomes the program: their pids are then the programs' own, to stop.

cleanup() {
  local rc=$? pid
  for pid in "${pids[@]}"; do stop "$pid" TERM; done
  for host in "${hosts[@]}" sw; do ip netns del "$(ns "$host")" 2>/dev/null || true; done
  if ((rc != 0)); then echo "multihost: failed; files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the hosts: one switch namespace with a bridge, a veth link for each ---
ip netns add "$(ns sw)"
in_ns sw ip link add br0 type bridge
in_ns sw ip link set br0 up
in_ns sw ip link set lo up
for host in "${hosts[@]}"; do
  ip netns add "$(ns "$host")"
  ip link add "$tag-$host" type veth peer name "s-$host" netns "$(ns sw)"
  ip link set "$tag-$host" netns "$(ns "$host")"
  in_ns "$host" ip link set "$tag-$host" name eth0
  in_ns "$host" ip addr add "${addr[$host]}/24" dev eth0
  in_ns "$host" ip link set eth0 up
  in_ns "$host" ip link set lo up
  in_ns sw ip link set "s-$host" master br0 up
done

# The origin's link through a vde hub whose wirefilter delays both ways:
# origin -- s-origin -- br-o -- tap a (vde hub) ~ wirefilter ~ tap b -- br0.
if [[ -n $delay ]]; then
  in_ns sw ip link set s-origin nomaster
  in_ns sw ip link add br-o type bridge
  in_ns sw ip link set br-o up
  in_ns sw ip link set s-origin master br-o up
  in_ns sw ip tuntap add dev tap-a mode tap
  in_ns sw ip tuntap add dev tap-b mode tap
  in_ns sw ip link set tap-a master br-o up
  in_ns sw ip link set tap-b master br0 up
  in_ns sw vde_switch --daemon --hub --tap tap-a --sock "$work/vde" --pidfile "$work/vde.pid" </dev/null >"$work/vde.log" 2>&1
  in_ns sw setsid -f sh -c "sleep infinity | wirefilter -v $work/vde:tap://tap-b -d $delay" </dev/null >"$work/wirefilter.log" 2>&1
  sleep 1
fi

# --- the origin and its two publishers -------------------------------------
start_tarvex() {  # HOST CONF RULES
  local host=$1 dir="$work/$1"
  mkdir -p "$dir/conf" "$dir/log" "$dir/cache"
  printf '%s\n' "$2" >"$dir/conf/tarvex.conf"
  printf '%s\n' "$3" >"$dir/rules.json"
  ip netns exec "$(ns "$host")" "$tarvex" --conf-dir="$dir/conf" --log-dir="$dir/log" --rules="$dir/rules.json" >"$dir/out" 2>&1 &
  pids+=($!)
  eval "pid_$host=$!"
  wait_until 30 in_ns "$host" curl -s -o /dev/null "http://${addr[$host]}:8081/" ||
    die "the server on $host did not start: $(tail -5 "$dir/log/tarvex.log" "$dir/out" 2>/dev/null)"
}

start_tarvex origin "port = 8081
listen_interfaces = ${addr[origin]}
cache_path = $work/origin/cache
max_cache_size = 256
log_access = true
logging = info
http_origin = true
chunk_cache_control = public, max-age=30
playlist_cache_control = public, max-age=1" \
  '{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"m1","interfaces":[{"ip":"127.0.0.1","port":1935}],
  "apps":[{"app":"live","duration":2,"chunk_count":6,"protocols":["HLS","RTMP"]},
          {"app":"ll","duration":2,"chunk_count":6,"hls_part_duration":500,"protocols":["HLS","RTMP"]}]}}}'

publish() {  # APP
  ip netns exec "$(ns origin)" timeout $((seconds + 90)) ffmpeg -hide_banner -nostdin -nostats -loglevel error -re \
    -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine -c:v libx264 -preset ultrafast -g 50 -b:v 400k \
    -c:a aac -b:a 64k -t $((seconds + 80)) -f flv "rtmp://127.0.0.1:1935/$1/s1" >"$work/publish-$1.out" 2>&1 &
  pids+=($!)
}
publish live
publish ll
origin_url="http://${addr[origin]}:8081"
wait_until 30 in_ns client curl -sf -o /dev/null "$origin_url/live/s1/chunks.m3u8" || die "the origin lists no live segments"
wait_until 30 in_ns client curl -sf -o /dev/null "$origin_url/ll/s1/chunks.m3u8" || die "the origin lists no LL-HLS segments"

# --- the edges -------------------------------------------------------------
for edge in e1 e2 e3; do
  start_tarvex "$edge" "port = 8081
listen_interfaces = ${addr[$edge]}
cache_path = $work/$edge/cache
max_cache_size = 256
logging = error" \
    "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"r1\",\"Routes\":[{\"path\":\"/\",
    \"origin\":\"${addr[origin]}:8081\",\"origin_path\":\"/\",\"playlist_caching_interval\":\"1\"}]}}"
done

mkdir -p "$work/ng/logs" "$work/ng/tmp" "$work/ng/cache"
cat >"$work/ng/nginx.conf" <<NGX
worker_processes 2;
pid $work/ng/nginx.pid;
error_log $work/ng/logs/error.log warn;
daemon off;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
$(nginx_temp_paths "$work/ng/tmp")
$(sed -n '/<!-- scaling-example: nginx-cache -->/,/^```$/p' "$root/docs/scaling.md" | sed '1,2d;$d' |
    sed "s#/var/cache/nginx/hls#$work/ng/cache#; s#http://origin.example:8081#$origin_url#")
  server {
    listen ${addr[ng]}:8081;
$(sed -n '/<!-- scaling-example: nginx-location -->/,/^```$/p' "$root/docs/scaling.md" | sed '1,2d;$d' |
    sed "s#http://origin.example:8081#$origin_url#")
  }
}
NGX
grep -q proxy_cache_path "$work/ng/nginx.conf" || die "docs/scaling.md has no nginx-cache example"
ip netns exec "$(ns ng)" nginx -p "$work/ng" -e "$work/ng/logs/error.log" -c "$work/ng/nginx.conf" >"$work/ng/out" 2>&1 &
pids+=($!)
wait_until 20 in_ns client curl -s -o /dev/null "http://${addr[ng]}:8081/" ||
  die "the nginx edge did not start: $(cat "$work/ng/out" "$work/ng/logs/error.log")"

edges=(e1 e2 e3 ng)
edge_url() { echo "http://${addr[$1]}:8081"; }
for edge in "${edges[@]}"; do
  wait_until 30 in_ns client curl -sf -o /dev/null "$(edge_url "$edge")/live/s1/playlist.m3u8" ||
    die "edge $edge does not serve the live list"
done

# --- the viewers -----------------------------------------------------------
# Each edge's viewers fail over to the next edges in turn.
failover_list() {
  local i=$1 n=${#edges[@]} k out=""
  for ((k = 0; k < n; k++)); do out+="$(edge_url "${edges[$(((i + k) % n))]}"),"; done
  echo "${out%,}"
}
per_edge=$((viewers / ${#edges[@]}))
ll_per_edge=$((per_edge / 5))
plain_per_edge=$((per_edge - ll_per_edge))
origin_log="$work/origin/log/access.log"
start_lines=$(wc -l <"$origin_log")
started=$(date +%s.%N)
for i in "${!edges[@]}"; do
  ip netns exec "$(ns client)" python3 "$here/viewers.py" --edges "$(failover_list "$i")" --path /live/s1/playlist.m3u8 \
    --count "$plain_per_edge" --seconds "$seconds" >"$work/viewers-live-$i.json" 2>"$work/viewers-live-$i.err" &
  viewer_pids+=($!)
  pids+=($!)
  ip netns exec "$(ns client)" python3 "$here/viewers.py" --edges "$(failover_list "$i")" --path /ll/s1/playlist.m3u8 \
    --count "$ll_per_edge" --seconds "$seconds" >"$work/viewers-ll-$i.json" 2>"$work/viewers-ll-$i.err" &
  viewer_pids+=($!)
  pids+=($!)
done
probe_lists="$origin_url/live/s1/chunks.m3u8"
for edge in "${edges[@]}"; do probe_lists+=",$(edge_url "$edge")/live/s1/chunks.m3u8"; done
ip netns exec "$(ns client)" python3 "$here/viewers.py" --probe --edges "$probe_lists" --seconds "$seconds" >"$work/probe.json" &
viewer_pids+=($!)
pids+=($!)
if [[ $browser == 1 ]]; then
  printf '{"cases": [{"name": "hls.js through edge 2", "player": "hls", "url": "%s", "seconds": 20, "timeout": 60}]}\n' \
    "$(edge_url e2)/live/s1/playlist.m3u8" >"$work/browser-cases.json"
  ip netns exec "$(ns client)" timeout 150 node "$root/tests/browser/play.mjs" "$work/browser-cases.json" \
    >"$work/browser.out" 2>&1 &
  viewer_pids+=($!)
  pids+=($!)
fi
kill_at=""
if [[ $kill_edge == 1 ]]; then
  sleep $((seconds / 2))
  kill_at=$(date +%s.%N)
  kill_lines=$(wc -l <"$origin_log")
  kill -KILL "$pid_e1"
  sleep 10
  after_kill_lines=$(wc -l <"$origin_log")
fi
for pid in "${viewer_pids[@]}"; do wait "$pid" || true; done
ended=$(date +%s.%N)

# --- the figures -----------------------------------------------------------
python3 - "$work" "$origin_log" "$start_lines" "${kill_lines:-0}" "${after_kill_lines:-0}" "$started" "$ended" \
  "${kill_at:-0}" "${#edges[@]}" "$browser" "${addr[e1]}" "$origin_url/live/s1/chunks.m3u8" <<'PY'
import glob, json, re, sys
work, log, start, kill_lines, after_kill, started, ended, kill_at, n_edges, browser, killed, origin_key = sys.argv[1:]
start, kill_lines, after_kill, n_edges = int(start), int(kill_lines), int(after_kill), int(n_edges)
started, ended, kill_at = float(started), float(ended), float(kill_at)
lines = open(log, errors="replace").read().splitlines()[start:]
request = re.compile(r'"GET ([^ ?]+)(\?[^ ]*)? HTTP/1\.[01]" (\d+)')
segments, parts, lists, bad = {}, {}, 0, 0
for line in lines:
    m = request.search(line)
    if not m:
        continue
    path, status = m.group(1), int(m.group(3))
    if status >= 400:
        bad += 1
    if path.endswith(".m3u8"):
        lists += 1
    elif re.search(r"_\d+_\d+_\d+_\d+\.ts$", path):
        parts[path] = parts.get(path, 0) + 1
    elif path.endswith(".ts"):
        segments[path] = segments.get(path, 0) + 1
# The first and last few were asked for while viewers joined or left.
def steady(counts):
    names_in_order = list(counts)
    return [counts[n] for n in names_in_order[3:-2]] or list(counts.values())
seg, prt = steady(segments), steady(parts)
limit = n_edges + 1
report = {"origin": {
    "segments": len(segments), "max_requests_per_segment": max(seg, default=0),
    "mean_requests_per_segment": round(sum(seg) / len(seg), 2) if seg else 0,
    "parts": len(parts), "max_requests_per_part": max(prt, default=0),
    "mean_requests_per_part": round(sum(prt) / len(prt), 2) if prt else 0,
    "list_requests_per_second": round(lists / max(1.0, ended - started), 1), "answers_4xx_5xx": bad,
    "limit_per_object": limit}}
if kill_at:
    before = kill_lines / max(1.0, kill_at - started)
    report["origin"]["requests_per_second_before_kill"] = round(before, 1)
    report["origin"]["requests_per_second_10s_after_kill"] = round((after_kill - kill_lines) / 10.0, 1)
viewers, errors_outside_kill = {}, 0
for path in sorted(glob.glob(f"{work}/viewers-*.json")):
    text = open(path).read().strip()
    if not text:
        print(f"multihost: no figures from {path}: {open(path[:-5] + '.err').read()[-500:]}", file=sys.stderr)
        sys.exit(1)
    kind = "ll" if "-ll-" in path else "live"
    group = path.rsplit("-", 1)[1].split(".")[0]
    for edge, entry in json.loads(text).items():
        key = f"{kind} viewers of edge {int(group) + 1}, on {edge}"
        viewers[key] = entry
        killed_edge = edge.split("//")[1].split(":")[0] == killed
        if not (kill_at and killed_edge):
            errors_outside_kill += entry["errors"]
report["viewers"] = viewers
probe = json.loads(open(f"{work}/probe.json").read() or "{}")
tiers = {}
if origin_key in probe:
    first = probe[origin_key]
    for url, seen in probe.items():
        if url == origin_key:
            continue
        gaps = sorted(seen[name] - first[name] for name in seen if name in first)
        if gaps:
            tiers[url] = {"p50_s": round(gaps[len(gaps) // 2], 3), "p99_s": round(gaps[min(len(gaps) - 1, int(0.99 * len(gaps)))], 3)}
report["list_delay_after_origin"] = tiers
if browser == "1":
    out = open(f"{work}/browser.out", errors="replace").read()
    results = [json.loads(l[7:]) for l in out.splitlines() if l.startswith("RESULT ")]
    report["browser"] = results or {"error": out[-500:]}
print(json.dumps(report, indent=1))
failed = []
if report["origin"]["max_requests_per_segment"] > limit:
    failed.append(f"the origin saw {report['origin']['max_requests_per_segment']} requests for one segment (limit {limit})")
if report["origin"]["max_requests_per_part"] > limit:
    failed.append(f"the origin saw {report['origin']['max_requests_per_part']} requests for one part (limit {limit})")
if errors_outside_kill:
    failed.append(f"{errors_outside_kill} viewer errors outside the killed edge")
if browser == "1" and not (results and all(r.get("ok") for r in results)):
    failed.append("hls.js did not play through edge 2")
if not segments:
    failed.append("the origin served no segment")
if failed:
    print("multihost: " + "; ".join(failed), file=sys.stderr)
    sys.exit(1)
PY

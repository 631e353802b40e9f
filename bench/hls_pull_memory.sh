#!/usr/bin/env bash
# Memory of HLS pull cameras against one ffmpeg reading the same playlist.
#
# Run by hand (not part of `make test`):
#   bench/hls_pull_memory.sh [path/to/tarvex]
# Environment:
#   BENCH_CAMERAS   HLS cameras pulling the one origin (default 20)
#   BENCH_SECONDS   how long each side pulls before its RSS is read (default 20)
#   BENCH_ROUNDS    rounds, each the server without cameras, with them and
#                   the ffmpeg reader in turn (default 3)
#
# A live ffmpeg HLS origin (1 s chunks) is served by python3's http.server.
# The server runs twice with the same settings, once without cameras and
# once with BENCH_CAMERAS cameras of protocol "hls" on that playlist, each
# mapped to a live stream of its own. Printed: the server's RSS per camera
# (with minus without, divided by the count), the RSS of one
# `ffmpeg -i <playlist> -c copy -f null -` in the same run, and their ratio,
# per round, then the medians and the median of the rounds' ratios with
# their spread. Target: a ratio of at most 0.25.
#
# Cores (bench_split in bench_lib.sh): the server and the ffmpeg reader on
# the first core the script may use, the origin (ffmpeg and python3) on the
# others ("taskset -c A,B,C bench/hls_pull_memory.sh" chooses them).
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
cameras=${BENCH_CAMERAS:-20}
seconds=${BENCH_SECONDS:-20}
rounds=${BENCH_ROUNDS:-3}
source "$here/bench_lib.sh"
die() { echo "hls_pull_memory: $*" >&2; exit 1; }
[[ $cameras =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] ||
  die "BENCH_CAMERAS, BENCH_SECONDS and BENCH_ROUNDS must be positive numbers"
bench_split hls_pull_memory

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do stop "$pid" TERM || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { free_ports 1; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

mkdir -p "$work/hls" "$work/conf" "$work/log" "$work/cache"
"${load_pin[@]}" ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=r=48000 \
  -c:v libx264 -preset ultrafast -b:v 3M -g 25 -c:a aac -f hls -hls_time 1 -hls_list_size 6 \
  -hls_flags delete_segments "$work/hls/i.m3u8" &
pids+=($!)
origin_port=$(free_port)
"${load_pin[@]}" python3 -m http.server -b 127.0.0.1 "$origin_port" -d "$work/hls" >"$work/origin.out" 2>&1 &
pids+=($!)
playlist="http://127.0.0.1:$origin_port/i.m3u8"
for _ in $(seq 1 100); do curl -sf -o /dev/null "$playlist" && break; sleep 0.2; done

# run_server COUNT: starts the server with COUNT cameras, waits, prints RSS.
run_server() {
  local count=$1 cams="" streams="" port rtmp
  for ((i = 1; i <= count; i++)); do
    [[ -n $cams ]] && cams+="," && streams+=","
    cams+="{\"id\":\"c$i\",\"protocol\":\"hls\",\"url\":\"$playlist\"}"
    streams+="{\"id\":\"s$i\",\"app\":\"live\",\"stream\":\"p$i\",\"video\":{\"cam\":\"c$i\"},\"audio\":{\"cam\":\"c$i\"}}"
  done
  port=$(free_port)
  rtmp=$(free_port)
  cat >"$work/rules.json" <<RULES
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":"127.0.0.1","port":$rtmp}],
"duration":2,"chunk_count":6,"protocols":["HLS","RTMP","MPEG2TS"]},"CamerasHash":"c$count","Cameras":[$cams],
"StreamsHash":"s$count","Streams":[$streams]}}
RULES
  { printf 'port = %s\ncache_path = %s\nmax_cache_size = 128\n' "$port" "$work/cache"; loopback_conf; } \
    >"$work/conf/tarvex.conf"
  rm -f "$work/log/tarvex.log"
  "${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/server.out" 2>&1 &
  local pid=$!
  tarvex_up "$pid" "$work/log/tarvex.log" "$port" "$rtmp" || { stop "$pid" TERM; exit 1; }
  sleep "$seconds"
  rss_kib "$pid"
  stop "$pid" TERM
}

# reader_rss: the RSS of one ffmpeg reading the playlist for the window.
reader_rss() {
  "${server_pin[@]}" ffmpeg -hide_banner -nostdin -loglevel error -i "$playlist" -c copy -f null - &
  local reader=$!
  pids+=($reader)
  sleep "$seconds"
  kill -0 "$reader" 2>/dev/null || die "the ffmpeg reader ended early"
  rss_kib "$reader"
  stop "$reader" TERM
}

echo "$cameras cameras, ${seconds}s windows, $rounds rounds"
ratios='' all_camera='' all_ffmpeg=''
for ((round = 1; round <= rounds; round++)); do
  without=$(run_server 0) || die "round $round: the server without cameras did not run"
  with=$(run_server "$cameras") || die "round $round: the server with cameras did not run"
  ffmpeg_rss=$(reader_rss) || die "round $round: no ffmpeg reference"
  [[ -n $ffmpeg_rss ]] || die "round $round: no ffmpeg reference"
  per_camera=$(((with - without) / cameras))
  q=$(awk -v a="$per_camera" -v b="$ffmpeg_rss" 'BEGIN { printf "%.3f", a / b }')
  echo "round $round: server RSS $without KiB without cameras, $with KiB with; per camera $per_camera KiB;" \
    "ffmpeg $ffmpeg_rss KiB; ratio $q"
  ratios+="$q"$'\n' all_camera+="$per_camera"$'\n' all_ffmpeg+="$ffmpeg_rss"$'\n'
done
echo "medians: per camera $(printf '%s' "$all_camera" | median) KiB; one ffmpeg reading the playlist: $(printf '%s' "$all_ffmpeg" | median) KiB"
echo "ratio per camera / ffmpeg, median of the rounds (lowest-highest): $(spread "$ratios") (target <= 0.25)"

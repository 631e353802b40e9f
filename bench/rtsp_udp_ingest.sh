#!/usr/bin/env bash
# What an RTSP publisher over RTP/UDP costs the server, against the same
# publisher sending interleaved on its RTSP connection (TCP).
#
# Run by hand (not part of `make test`):
#   bench/rtsp_udp_ingest.sh [path/to/tarvex]
# Environment:
#   BENCH_SECONDS   length of each measured window (default 20)
#   BENCH_BITRATE   video bitrate of the stream (default 8M)
#   BENCH_ROUNDS    windows per transport, alternating (default 3)
#
# One server; ffmpeg publishes the same H.264 + AAC file (-re, copy, in a
# loop) as rtsp://.../live/tcp with -rtsp_transport tcp (the reference) and
# as live/udp with -rtsp_transport udp, one at a time. The server's CPU
# time (user + system, from /proc, the kernel's receive path included) over
# each window is printed per transport with the ratio udp / tcp (medians
# over the rounds), and per round the ratio udp / tcp of that round's two
# windows with the median and spread of those. Aim: at most 1.5 (a
# datagram a packet against 64-KiB reads of the connection), and the HLS
# output of both decodes.
#
# Cores (bench_split in bench_lib.sh): the server on the first core the
# script may use, the publishers on the others ("taskset -c A,B,C
# bench/rtsp_udp_ingest.sh" chooses them). The server logs at its default
# level, as a production server does.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench_lib.sh"
tarvex=${1:-$here/../build/tarvex}
seconds=${BENCH_SECONDS:-20}
bitrate=${BENCH_BITRATE:-8M}
rounds=${BENCH_ROUNDS:-3}

die() {
  echo "rtsp_udp_ingest: $*" >&2
  [[ -f ${work:-}/log/tarvex.log ]] && grep -E "error|warn" "$work/log/tarvex.log" | tail -n 5 >&2
  exit 1
}
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in ffmpeg ffprobe curl python3; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done

bench_split rtsp_udp_ingest
work=$(mktemp -d)
pids=()
server_pid=
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid" TERM; done
  stop "$server_pid" TERM
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

echo "making 20 s of ${bitrate}bit/s h264 + aac..."
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1280x720:r=30 -f lavfi -i sine=r=48000 -t 20 \
  -c:v libx264 -preset ultrafast -b:v "$bitrate" -minrate "$bitrate" -maxrate "$bitrate" -bufsize "$bitrate" \
  -g 60 -c:a aac -f matroska "$work/in.mkv"

read -r http rtmp rtsp <<<"$(free_ports 3)"
mkdir -p "$work/conf" "$work/log" "$work/cache"
{
  loopback_conf
  printf 'port = %s\ncache_path = %s\nmax_cache_size = 512\n' "$http" "$work/cache"
} >"$work/conf/tarvex.conf"
cat >"$work/rules.json" <<RULES
{"SyncResponse":{"status":"success",
"RtmpSettings":{"hash":"s1","interfaces":[{"ip":"127.0.0.1","port":$rtmp}],"duration":2,"chunk_count":6,
"protocols":["HLS"]},
"RtspSettings":{"hash":"r1","interfaces":[{"ip":"127.0.0.1","port":$rtsp}]}}}
RULES

"${server_pin[@]}" "$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/server.out" 2>&1 &
server_pid=$!
tarvex_up "$server_pid" "$work/log/tarvex.log" "$http" "$rtmp" "$rtsp" || die "the server did not start"

quiet=(-hide_banner -nostdin -nostats -loglevel error)
# A stream that ended is no longer listed: its playlist answers 404.
gone() { [[ $(curl -s -o /dev/null -w '%{http_code}' -m 5 "$1") == 404 ]]; }
declare -A per_second round_ms
ratios=
for ((round = 1; round <= rounds; round++)); do
  for transport in tcp udp; do
    "${load_pin[@]}" ffmpeg "${quiet[@]}" -re -stream_loop -1 -i "$work/in.mkv" -c copy -f rtsp -rtsp_transport "$transport" \
      "rtsp://127.0.0.1:$rtsp/live/$transport" &
    publisher=$!
    pids+=("$publisher")
    wait_until 60 curl -sf -o /dev/null "http://127.0.0.1:$http/live/$transport/playlist.m3u8" ||
      die "live/$transport does not play"
    # The ring and the cache fill in the first chunks.
    sleep 5
    before=$(cpu_ticks "$server_pid")
    sleep "$seconds"
    after=$(cpu_ticks "$server_pid")
    ms=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v s="$seconds" 'BEGIN { printf "%.1f", 1000 * t / hz / s }')
    per_second[$transport]+="$ms "
    round_ms[$transport]=$ms
    printf 'round %d %s: server CPU %s ms per second\n' "$round" "$transport" "$ms"
    if ((round == 1)); then
      probe=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 \
        "http://127.0.0.1:$http/live/$transport/playlist.m3u8" | sort -u | tr '\n' ' ')
      [[ $probe == *aac* && $probe == *h264* ]] || die "live/$transport: HLS carries '$probe'"
    fi
    stop "$publisher" TERM
    wait_until 20 gone "http://127.0.0.1:$http/live/$transport/playlist.m3u8" || die "live/$transport did not end"
  done
  q=$(awk -v u="${round_ms[udp]}" -v t="${round_ms[tcp]}" 'BEGIN { if (t <= 0 || u <= 0) exit 1; printf "%.3f", u / t }') ||
    die "round $round: unusable CPU figures (tcp ${round_ms[tcp]}, udp ${round_ms[udp]} ms per second)"
  printf 'round %d: udp / tcp = %s\n' "$round" "$q"
  ratios+="$q"$'\n'
done
grep -q "RTP over UDP of rtsp://127.0.0.1:$rtsp/live/udp: ports" "$work/log/tarvex.log" ||
  die "the udp publish did not come over UDP"
tcp=$(tr ' ' '\n' <<<"${per_second[tcp]}" | grep . | median)
udp=$(tr ' ' '\n' <<<"${per_second[udp]}" | grep . | median)
ratio=$(spread "$ratios")
echo "server CPU per second, median of $rounds: tcp $tcp ms, udp $udp ms;" \
  "udp / tcp (median of the rounds, lowest-highest) = $ratio (aim <= 1.5)"

#!/usr/bin/env bash
# CPU cost and pacing of a server playlist playing a file, against the same
# file pushed into our own RTMP ingest by ffmpeg in real time.
#
# Run by hand (`make test` does not run it):
#   bench/playlists/vod_playout.sh [path/to/tarvex]
# Environment:
#   BENCH_SECONDS  length of the 1080p H.264 + AAC file (default 60)
#   BENCH_MEDIA    a file of that kind to play instead (repeated runs need
#                  not encode it again)
#   BENCH_THREADS  set: also prints each thread name's CPU seconds in both
#                  runs, to see where a difference lies
#   BENCH_ROUNDS   rounds, the playlist run then the ingest run in each
#                  (default 3)
#
# Two runs of the server, each with the same rules (app live: HLS, DASH,
# RTMP, so the same packaging sits behind both feeds):
#   playlist  a document with one task that plays the file once into
#             live/out, read by ffmpeg over RTMP while it plays;
#   ingest    ffmpeg -re -i <file> -c copy -f flv rtmp://.../live/in, read the
#             same way.
# Each prints the server's CPU seconds (user + system, from /proc) over the
# play, per round with the round's ratio playlist/ingest, then the median of
# the rounds' ratios with their spread; target <= 1.0. The server runs on
# the first core the script may use, the feeding and reading ffmpeg on the
# others (bench_split in bench_lib.sh). The playlist run
# also prints the largest deviation of the output's video DTS from the wall
# clock at which the reader received each frame (the spread of
# wall - DTS over the play, so the constant network delay does not count).
# That figure includes the RTMP sender pool's own pacing (a send pass when
# the ring stores the audio frame after a video frame, which the reading
# ffmpeg waits for before it writes the frame out; at least 10 ms after the
# pass before), which every ingest shares: the ingest row shows it, with
# its last frame, which the reader writes out only at the end of the
# stream. The playlist's own pacing,
# where its packets enter the stream (target <= 50 ms), is what
# bench_playlists_playout_pacing_bench measures.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../bench_lib.sh"
tarvex=${1:-$here/../../build/tarvex}
seconds=${BENCH_SECONDS:-60}
rounds=${BENCH_ROUNDS:-3}
[[ -x $tarvex ]] || { echo "server not found: $tarvex" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_ROUNDS must be a positive number" >&2; exit 1; }
bench_split vod_playout

work=$(mktemp -d)
server_pid=""
feeder_pid=""
trap 'stop "$feeder_pid" TERM; stop "$server_pid" TERM; [[ -n ${BENCH_KEEP:-} ]] || rm -rf "$work"' EXIT

if [[ -n ${BENCH_MEDIA:-} ]]; then
  [[ -f $BENCH_MEDIA ]] || { echo "no such file: $BENCH_MEDIA" >&2; exit 1; }
  ln -s "$(realpath "$BENCH_MEDIA")" "$work/media.mp4"
else
  echo "making a ${seconds}-s 1080p file..."
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=s=1920x1080:r=25:d=$seconds" \
    -f lavfi -i "sine=r=48000:d=$seconds" -c:v libx264 -preset veryfast -g 50 -b:v 6M -c:a aac -shortest \
    "$work/media.mp4"
fi

read -r http_port rtmp_port <<<"$(free_ports 2)"

# cpu_ticks PID: user + system clock ticks of the process so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# thread_ticks PID NAME: the same for the process's threads called NAME (the
# feeding thread: "splaylist" for the playlist, "rtmp" for the ingest).
thread_ticks() {
  local total=0 task
  for task in /proc/"$1"/task/*; do
    [[ $(cat "$task/comm" 2>/dev/null) == "$2" ]] && total=$((total + $(awk '{print $14 + $15}' "$task/stat")))
  done
  echo "$total"
}
# threads_by_name PID: "name ticks" per thread name (threads of one name summed).
threads_by_name() {
  local task
  for task in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(tr ' ' _ <"$task/comm" 2>/dev/null)" "$(awk '{print $14 + $15}' "$task/stat" 2>/dev/null)"
  done | awk 'NF == 2 {t[$1] += $2} END {for (n in t) print n, t[n]}'
}

# start_server DOC: a server with the rules above; DOC empty: no playlists.
start_server() {
  local doc=$1 dir=$work/run$RANDOM
  mkdir -p "$dir/conf" "$dir/log" "$dir/cache"
  cat >"$dir/rules.json" <<JSON
{"SyncResponse":{"status":"success","RtmpSettings":{"hash":"b1","interfaces":[{"ip":"127.0.0.1","port":$rtmp_port}],
"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[{"app":"live","duration":2,"chunk_count":6,
"protocols":["HLS","DASH","RTMP"]}]}}}
JSON
  {
    echo "port = $http_port"
    echo "cache_path = $dir/cache"
    echo "logging = error"
    loopback_conf
    [[ -n $doc ]] && echo "server_playlist_sync_url = $doc"
  } >"$dir/conf/tarvex.conf"
  "${server_pin[@]}" "$tarvex" --conf-dir="$dir/conf" --log-dir="$dir/log" --rules="$dir/rules.json" &
  server_pid=$!
  tarvex_up "$server_pid" "$dir/log/tarvex.log" "$http_port" "$rtmp_port" || { echo "vod_playout: our server did not start" >&2; exit 1; }
}

# read_rtmp NAME OUT: reads live/NAME until it ends, writing "wall_ms dts_ms"
# per video tag as it arrives.
read_rtmp() {
  "${load_pin[@]}" ffmpeg -hide_banner -loglevel error -nostdin -rw_timeout 5000000 -i "rtmp://127.0.0.1:$rtmp_port/live/$1" \
    -c copy -f flv pipe:1 2>/dev/null | python3 -c '
import struct, sys, time
data = sys.stdin.buffer
out = open(sys.argv[1], "w")
if data.read(13)[:3] != b"FLV":
    sys.exit(1)
while True:
    head = data.read(11)
    if len(head) < 11:
        break
    kind = head[0]
    size = int.from_bytes(head[1:4], "big")
    stamp = int.from_bytes(head[4:7], "big") | head[7] << 24
    body = data.read(size + 4)
    if kind == 9:
        out.write("%.3f %d\n" % (time.monotonic() * 1000, stamp))
' "$2"
}

# The playlist document. The block far ahead keeps the task's thread
# waiting after the play, so its CPU time can still be read when the output
# has gone.
cat >"$work/doc.json" <<JSON
{"SyncInterval":1000,"Tasks":[{"Stream":"live/out","InactivityTimeout":1,"Blocks":[{"Id":"bench",
"Start":"2020-01-01 00:00:00","Streams":[{"Type":"vod","Source":"$work/media.mp4"}]},{"Id":"later",
"Start":"2099-01-01 00:00:00","Streams":[{"Type":"vod","Source":"$work/media.mp4"}]}]}]}
JSON

# one_round R: the playlist run, then the ingest run; prints the round.
one_round() {
  local r=$1 before thread_before playlist_ticks playlist_thread_ticks ingest_ticks ingest_thread_ticks
  start_server "$work/doc.json"
  wait_until 30 ffprobe -v error -rw_timeout 2000000 "rtmp://127.0.0.1:$rtmp_port/live/out" || { echo "no playlist output" >&2; exit 1; }
  before=$(cpu_ticks "$server_pid")
  thread_before=$(thread_ticks "$server_pid" splaylist)
  threads_by_name "$server_pid" >"$work/playlist.before"
  read_rtmp out "$work/playlist.txt"
  playlist_ticks=$(($(cpu_ticks "$server_pid") - before))
  playlist_thread_ticks=$(($(thread_ticks "$server_pid" splaylist) - thread_before))
  threads_by_name "$server_pid" >"$work/playlist.after"
  stop "$server_pid" TERM
  server_pid=""

  start_server ""
  before=$(cpu_ticks "$server_pid")
  thread_before=$(thread_ticks "$server_pid" rtmp)
  threads_by_name "$server_pid" >"$work/ingest.before"
  "${load_pin[@]}" ffmpeg -hide_banner -loglevel error -nostdin -re -i "$work/media.mp4" -c copy -f flv \
    "rtmp://127.0.0.1:$rtmp_port/live/in" &
  feeder_pid=$!
  sleep 2
  read_rtmp in "$work/ingest.txt" || true
  wait "$feeder_pid" || true
  feeder_pid=""
  ingest_ticks=$(($(cpu_ticks "$server_pid") - before))
  ingest_thread_ticks=$(($(thread_ticks "$server_pid" rtmp) - thread_before))
  threads_by_name "$server_pid" >"$work/ingest.after"
  stop "$server_pid" TERM
  server_pid=""
  ((playlist_ticks > 0 && ingest_ticks > 0)) || { echo "vod_playout: round $r: no CPU measured" >&2; exit 1; }

  summary "$r" "$playlist_ticks" "$ingest_ticks" "$playlist_thread_ticks" "$ingest_thread_ticks"
}

# summary R PLAYLIST INGEST PLAYLIST_THREAD INGEST_THREAD: one round's lines;
# appends its ratio to $work/ratios.
summary() {
  python3 - "$2" "$3" "$(getconf CLK_TCK)" "$work/playlist.txt" "$work/ingest.txt" \
    "$4" "$5" "${BENCH_THREADS:-}" "$work" "$1" <<'PY'
import sys
playlist, ingest, hz = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
playlist_thread, ingest_thread = int(sys.argv[6]), int(sys.argv[7])
r = sys.argv[10]
with open(sys.argv[9] + "/ratios", "a") as out:
    out.write("%.3f\n" % (playlist / ingest))


def deviation(path):
    try:
        rows = [tuple(map(float, line.split())) for line in open(path) if line.strip()]
    except OSError:
        return 0, float("nan")
    # The reader attaches while the media already flows and first gets the
    # ring's backlog in a burst: the first 3 s of its wall time are not
    # pacing. A tag repeating the last time after the end is no frame.
    rows = [r for r in rows if r[0] - rows[0][0] >= 3000] if rows else []
    rows = [r for i, r in enumerate(rows) if i == 0 or r[1] > rows[i - 1][1]]
    offsets = [wall - dts for wall, dts in rows]
    return len(rows), (max(offsets) - min(offsets)) if offsets else float("nan")


print("round %s: playlist: %.2f s CPU, ingest: %.2f s CPU, ratio %.3f"
      % (r, playlist / hz, ingest / hz, playlist / ingest if ingest else float("inf")))
# Most of the server's CPU goes to threads both runs share (packaging
# workers, listeners waking on their timers); the feeding threads alone:
print("feeding thread: playlist (splaylist) %.2f s CPU, ingest (rtmp) %.2f s CPU, ratio %.3f"
      % (playlist_thread / hz, ingest_thread / hz, playlist_thread / ingest_thread if ingest_thread else float("inf")))
frames, spread = deviation(sys.argv[4])
reference_frames, reference = deviation(sys.argv[5])
print("output DTS against the wall clock, largest deviation: playlist %.1f ms over %d frames (target <= 50), "
      "ffmpeg -re ingest %.1f ms over %d frames (the same delivery path, for reference)"
      % (spread, frames, reference, reference_frames))
if sys.argv[8]:
    def spent(run):
        def load(path):
            try:
                return {n: int(t) for n, t in (line.split() for line in open(path) if line.strip())}
            except OSError:
                return {}
        before, after = load("%s/%s.before" % (sys.argv[9], run)), load("%s/%s.after" % (sys.argv[9], run))
        return {n: t - before.get(n, 0) for n, t in after.items()}
    p, i = spent("playlist"), spent("ingest")
    print("CPU seconds by thread name (playlist / ingest):")
    for name in sorted(set(p) | set(i), key=lambda n: -(p.get(n, 0) + i.get(n, 0))):
        if p.get(name, 0) or i.get(name, 0):
            print("  %-16s %6.2f %6.2f" % (name, p.get(name, 0) / hz, i.get(name, 0) / hz))
PY
}

: >"$work/ratios"
for ((round = 1; round <= rounds; round++)); do one_round "$round"; done
echo "ratio playlist/ingest, median of the rounds (lowest-highest): $(spread "$(cat "$work/ratios")") (target <= 1.0)"

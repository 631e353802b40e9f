#!/usr/bin/env bash
# Memory over a long run with every ingest and the usual viewers: it must
# level off, whatever the viewers do with their session ids.
#
# Run by hand (not part of `make test`):
#   bench/soak_memory.sh [path/to/tarvex]
# Environment:
#   SOAK_MINUTES         length of the run (default 60)
#   SOAK_WARMUP_MINUTES  minutes before the reference reading (default 10)
#   SOAK_HLS             HLS viewers (default 200), SOAK_LLHLS LL-HLS viewers
#                        (default 20), SOAK_RTMP RTMP viewers (default 50)
#   SOAK_DVR_MINUTES     depth of the archive (default 5: an archive that
#                        grows for the whole run grows its index with it)
#
# Ingest: RTMP (ffmpeg), SRT (a pull camera on an ffmpeg listener), RTSP
# (ffmpeg ANNOUNCE/RECORD) and Icecast (ffmpeg, MP3), each about 1 Mbit/s,
# all in application "live"/"radio" with HLS, LL-HLS parts, DASH and a DVR
# archive on. Viewers (one python3 asyncio process, keep-alive HTTP/1.1):
# - HLS: open playlist.m3u8 without an id, then reload the variant it names
#   (with the id) and fetch each new chunk, as hls.js, ffmpeg and Shaka do;
# - LL-HLS: poll chunks.m3u8 WITHOUT any session id with blocking reloads
#   (_HLS_msn/_HLS_part) and fetch each new part by the URI the list gives;
# - DASH and DVR: reload manifest.mpd and chunks_dvr.m3u8 without an id;
# - RTMP: a light player (handshake, connect, play, read and acknowledge).
# Every minute the server's RSS, open fds and threads are printed with the
# viewers' counts. Printed at the end: RSS at the warm-up mark and at the
# end, the growth and its ratio to the warm-up RSS. Exit 1 when the growth
# is 10 MB or more or any request failed.
#
# Everything runs on 127.0.0.1 with ports chosen at run time, in a temp
# directory of its own; only the processes started here are stopped, by pid.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tarvex=${1:-$here/../build/tarvex}
minutes=${SOAK_MINUTES:-60}
warmup=${SOAK_WARMUP_MINUTES:-10}
hls_viewers=${SOAK_HLS:-200}
ll_viewers=${SOAK_LLHLS:-20}
rtmp_viewers=${SOAK_RTMP:-50}
dvr_minutes=${SOAK_DVR_MINUTES:-5}
source "$here/bench_lib.sh"

die() { echo "soak_memory: $*" >&2; exit 1; }
[[ -x $tarvex ]] || die "no server binary at $tarvex (build first or pass its path)"
for tool in ffmpeg curl python3; do
  command -v "$tool" >/dev/null || die "missing $tool (see packaging/debian-packages.txt)"
done
((warmup < minutes)) || die "SOAK_WARMUP_MINUTES must be below SOAK_MINUTES"

work=$(mktemp -d /tmp/soak_memory.XXXXXX)
pids=()
server_pid=''
cleanup() {
  local rc=$? pid
  for pid in "${pids[@]}"; do stop "$pid" TERM; done
  stop "$server_pid" TERM
  if ((rc != 0)); then echo "soak_memory: files kept in $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_tcp() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_udp() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

read -r http rtmp rtsp ice <<<"$(free_ports 4)"
srt=$(free_udp)
mkdir -p "$work/conf" "$work/log" "$work/cache" "$work/dvr"

echo "making 20 s of 1 Mbit/s h264 + aac..."
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=r=48000 -t 20 \
  -c:v libx264 -preset veryfast -b:v 900k -maxrate 1M -bufsize 1M -g 50 -c:a aac -b:a 96k -f mpegts "$work/in.ts"
# RTSP needs the AAC config in its SDP, which an MPEG-TS input only gives
# with the first frame: the RTSP publisher reads the same media from MKV.
ffmpeg -hide_banner -loglevel error -y -i "$work/in.ts" -c copy -bsf:a aac_adtstoasc "$work/in.mkv"

cat >"$work/conf/tarvex.conf" <<CONF
port = $http
cache_path = $work/cache
logging = error
max_cache_size = 512
max_http_connections_per_ip = 0
icecast_chunk_duration_sec = 2
CONF
cat >"$work/rules.json" <<RULES
{"SyncResponse":{"status":"success",
"RtmpSettings":{"hash":"s1","interfaces":[{"ip":"127.0.0.1","port":$rtmp}],"duration":2,"chunk_count":6,
"protocols":["HLS","RTMP"],"apps":[
{"app":"live","duration":2,"chunk_count":6,"hls_part_duration":500,"protocols":["HLS","DASH","RTMP"]},
{"app":"radio","duration":2,"chunk_count":6,"login":"caster","password":"s3cret","protocols":["HLS","ICECAST"]}]},
"RtspSettings":{"hash":"r1","interfaces":[{"ip":"127.0.0.1","port":$rtsp}]},
"IcecastSettings":{"hash":"i1","interfaces":[{"ip":"127.0.0.1","port":$ice}]},
"CamerasHash":"c1","Cameras":[{"id":"srt1","protocol":"srt","receive_mode":"pull","ip":"127.0.0.1","port":$srt}],
"StreamsHash":"s1","Streams":[{"id":"st1","app":"live","stream":"srt","video":{"cam":"srt1"},"audio":{"cam":"srt1"}}],
"DvrSettings":{"hash":"d1","settings":[{"app":"live","path":"$work/dvr","segment_duration":2,
"max_duration":$dvr_minutes}]}}}
RULES

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
"$tarvex" --conf-dir="$work/conf" --log-dir="$work/log" --rules="$work/rules.json" >"$work/server.out" 2>&1 &
server_pid=$!
wait_until 30 curl -s -o /dev/null "http://127.0.0.1:$http/" || die "the server did not start (see $work/log)"

quiet=(-hide_banner -nostdin -nostats -loglevel error)
ffmpeg "${quiet[@]}" -re -stream_loop -1 -i "$work/in.ts" -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/rtmp" &
pids+=($!)
ffmpeg "${quiet[@]}" -re -stream_loop -1 -i "$work/in.ts" -c copy -f mpegts "srt://127.0.0.1:$srt?mode=listener" &
pids+=($!)
ffmpeg "${quiet[@]}" -re -stream_loop -1 -i "$work/in.mkv" -c copy -f rtsp -rtsp_transport tcp \
  "rtsp://127.0.0.1:$rtsp/live/rtsp" &
pids+=($!)
ffmpeg "${quiet[@]}" -re -f lavfi -i sine -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 \
  "icecast://caster:s3cret@127.0.0.1:$ice/radio/ice" &
pids+=($!)
for path in live/rtmp live/srt live/rtsp radio/ice; do
  wait_until 60 curl -sf -o /dev/null "http://127.0.0.1:$http/$path/playlist.m3u8" || die "$path does not play"
done
# The archive lists its first segment a little later than the live lists.
for path in live/rtmp live/srt live/rtsp; do
  wait_until 60 curl -sf -o /dev/null "http://127.0.0.1:$http/$path/chunks_dvr.m3u8" || die "$path has no archive list"
done
echo "all four ingests play and record; starting the viewers"

cat >"$work/viewers.py" <<'PY'
import asyncio, re, struct, sys, time

port, rtmp_port = int(sys.argv[1]), int(sys.argv[2])
hls_n, ll_n, rtmp_n = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
stats = {"lists": 0, "chunks": 0, "parts": 0, "blocking": 0, "manifests": 0, "rtmp_bytes": 0, "errors": 0}
errors = []
HLS_STREAMS = ["live/rtmp", "live/srt", "live/rtsp", "radio/ice"]
LIVE_STREAMS = ["live/rtmp", "live/srt", "live/rtsp"]


def fail(what):
    stats["errors"] += 1
    if len(errors) < 20:
        errors.append(what)


class Http:
    """One keep-alive HTTP/1.1 connection; reconnects when the server closes."""

    def __init__(self):
        self.reader = self.writer = None

    async def get(self, path, timeout=15):
        for attempt in range(2):
            try:
                if self.writer is None:
                    self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
                self.writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: soak\r\n\r\n" % path).encode())
                return await asyncio.wait_for(self.answer(), timeout)
            except (ConnectionError, asyncio.IncompleteReadError, EOFError):
                self.close()
                if attempt == 1:
                    raise
        raise EOFError

    async def answer(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                fields[name.strip().lower()] = value.strip()
        if "content-length" in fields:
            body = await self.reader.readexactly(int(fields["content-length"]))
        elif fields.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                body += await self.reader.readexactly(size + 2)
                if size == 0:
                    break
        else:
            body = b""
        if fields.get("connection", "").lower() == "close":
            self.close()
        return status, body

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


def uris(text):
    return [l for l in text.splitlines() if l and not l.startswith("#")]


def resolve(base, uri):
    return uri if uri.startswith("/") else base + uri


async def fetch_fresh(http, base, listed, seen, counter, kind):
    # What a player fetches of a reloaded list: what it has not seen, or
    # only the newest on the first load.
    fresh = [u for u in listed if u not in seen]
    if not seen:
        fresh = fresh[-1:]
    for u in fresh:
        status, data = await http.get(resolve(base, u))
        stats[counter] += 1
        if status != 200 or not data:
            fail("%s %s %d" % (u, kind, status))


async def hls_viewer(i):
    stream = HLS_STREAMS[i % len(HLS_STREAMS)]
    base = "/%s/" % stream
    http = Http()
    await asyncio.sleep(i * 0.05)
    while True:
        try:
            status, body = await http.get(base + "playlist.m3u8")
            stats["lists"] += 1
            if status != 200 or not uris(body.decode()):
                fail("%s master %d" % (stream, status))
                await asyncio.sleep(2)
                continue
            variant = resolve(base, uris(body.decode())[0])
            seen = set()
            while True:
                status, body = await http.get(variant)
                stats["lists"] += 1
                if status != 200:
                    fail("%s list %d" % (variant, status))
                    break
                chunks = uris(body.decode())
                await fetch_fresh(http, base, chunks, seen, "chunks", "chunk")
                seen = set(chunks)
                await asyncio.sleep(2)
        except Exception as e:  # noqa: BLE001 (counted, the viewer goes on)
            fail("%s %r" % (stream, e))
            http.close()
            await asyncio.sleep(2)


PART = re.compile(r'#EXT-X-PART:.*URI="([^"]+)"')


async def ll_viewer(i):
    stream = LIVE_STREAMS[i % len(LIVE_STREAMS)]
    base = "/%s/" % stream
    http = Http()
    await asyncio.sleep(i * 0.1)
    seen = set()
    query = ""
    while True:
        try:
            status, body = await http.get(base + "chunks.m3u8" + query, timeout=20)
            stats["lists"] += 1
            if query:
                stats["blocking"] += 1
            if status != 200:
                fail("%s ll list %d" % (stream, status))
                query = ""
                await asyncio.sleep(1)
                continue
            text = body.decode()
            sequence = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text).group(1))
            tail = text.rsplit("#EXTINF", 1)[-1]
            full = text.count("#EXTINF")
            trailing = len(PART.findall(tail.split("\n", 1)[1] if "\n" in tail else ""))
            parts = PART.findall(text)
            await fetch_fresh(http, base, parts, seen, "parts", "part")
            seen = set(parts)
            query = "?_HLS_msn=%d&_HLS_part=%d" % (sequence + full, trailing)
        except Exception as e:  # noqa: BLE001
            fail("%s ll %r" % (stream, e))
            http.close()
            query = ""
            await asyncio.sleep(1)


async def poller(i, path):
    http = Http()
    await asyncio.sleep(i * 0.3)
    while True:
        try:
            status, body = await http.get(path)
            stats["manifests"] += 1
            if status != 200 or not body:
                fail("%s %d" % (path, status))
        except Exception as e:  # noqa: BLE001
            fail("%s %r" % (path, e))
            http.close()
        await asyncio.sleep(2)


def amf_string(text):
    data = text.encode()
    return b"\x02" + struct.pack(">H", len(data)) + data


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


def rtmp_message(cs, mtype, body, stream_id=0):
    # Type-0 header, then the body cut at the default 128-byte chunk size.
    out = bytes([cs]) + (0).to_bytes(3, "big") + len(body).to_bytes(3, "big") + bytes([mtype]) + \
        struct.pack("<I", stream_id)
    for at in range(0, len(body), 128):
        if at:
            out += bytes([0xC0 | cs])
        out += body[at:at + 128]
    return out


async def rtmp_viewer(i):
    await asyncio.sleep(i * 0.1)
    while True:
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", rtmp_port)
            writer.write(b"\x03" + bytes(1536))
            reply = await asyncio.wait_for(reader.readexactly(3073), 10)
            writer.write(reply[1:1537])
            writer.write(rtmp_message(3, 20, amf_string("connect") + amf_number(1) + b"\x03" + b"\x00\x03app" +
                                      amf_string("live") + b"\x00\x05tcUrl" + amf_string("rtmp://127.0.0.1/live") +
                                      b"\x00\x00\x09"))
            writer.write(rtmp_message(3, 20, amf_string("createStream") + amf_number(2) + b"\x05"))
            writer.write(rtmp_message(8, 20, amf_string("play") + amf_number(4) + b"\x05" + amf_string("rtmp"), 1))
            total = acked = 0
            while True:
                data = await asyncio.wait_for(reader.read(65536), 20)
                if not data:
                    raise EOFError("closed")
                total += len(data)
                stats["rtmp_bytes"] += len(data)
                if total - acked > 1000000:
                    acked = total
                    writer.write(rtmp_message(2, 3, struct.pack(">I", total & 0xFFFFFFFF)))
        except Exception as e:  # noqa: BLE001
            fail("rtmp %r" % (e,))
            await asyncio.sleep(2)
        finally:
            if writer is not None:
                writer.close()


async def report():
    start = time.time()
    while True:
        await asyncio.sleep(60)
        print("viewers t=%d %s" % (time.time() - start, " ".join("%s=%d" % kv for kv in stats.items())),
              flush=True)
        for e in errors:
            print("  error:", e, flush=True)
        errors.clear()


async def main():
    tasks = [hls_viewer(i) for i in range(hls_n)] + [ll_viewer(i) for i in range(ll_n)]
    tasks += [rtmp_viewer(i) for i in range(rtmp_n)]
    tasks += [poller(i, "/%s/manifest.mpd" % LIVE_STREAMS[i % 3]) for i in range(6)]
    tasks += [poller(i, "/%s/chunks_dvr.m3u8" % LIVE_STREAMS[i % 3]) for i in range(3)]
    await asyncio.gather(report(), *tasks)


asyncio.run(main())
PY
python3 "$work/viewers.py" "$http" "$rtmp" "$hls_viewers" "$ll_viewers" "$rtmp_viewers" >"$work/viewers.out" 2>&1 &
viewers_pid=$!
pids+=($viewers_pid)

start_rss=''
last_errors=0
for ((minute = 1; minute <= minutes; minute++)); do
  sleep 60
  kill -0 "$server_pid" 2>/dev/null || die "the server ended (see $work/log)"
  kill -0 "$viewers_pid" 2>/dev/null || die "the viewers ended: $(tail -5 "$work/viewers.out")"
  rss=$(rss_kib "$server_pid")
  fds=$(ls "/proc/$server_pid/fd" | wc -l)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
  line=$(grep '^viewers' "$work/viewers.out" | tail -1 || true)
  echo "minute $minute: rss ${rss} KiB fds $fds threads $threads | ${line#viewers }"
  awk '/^viewers/ {errors = ""; next} /^  error/ {errors = errors $0 "\n"} END {printf "%s", errors}' \
    "$work/viewers.out" | head -5
  ((minute == warmup)) && start_rss=$rss
done
end_rss=$(rss_kib "$server_pid")
errors=$(grep '^viewers' "$work/viewers.out" | tail -1 | sed -n 's/.*errors=\([0-9]*\).*/\1/p')
growth=$((end_rss - start_rss))
echo "rss at minute $warmup: $start_rss KiB, at minute $minutes: $end_rss KiB, growth $growth KiB" \
  "over $((minutes - warmup)) minutes, errors ${errors:-?}"
awk -v g="$growth" -v s="$start_rss" 'BEGIN { printf "growth / rss at the warm-up mark: %.4f (target: growth < 10 MB)\n", g / s }'
((growth < 10 * 1000 && ${errors:-1} == 0)) || exit 1

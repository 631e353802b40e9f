#!/usr/bin/env python3
"""An Icecast listener that times its reads.

  icecast_pacing_reader.py URL SECONDS METADATA AUDIO_OUT SINCE

Reads URL for SECONDS (METADATA 1 sends "Icy-MetaData: 1"), takes the ICY
metadata blocks out of the audio as they come, every icy-metaint audio
bytes (a block must be a length byte L and 16 x L bytes of
"StreamTitle='...';..." text, or L = 0), and writes the audio to
AUDIO_OUT. SINCE is a wall-clock time (seconds since the epoch) the times
are counted from. Prints one line of key=value pairs: status, metaint,
first (first audio byte, seconds after SINCE), gap (longest wait between
two reads after the first audio), audio (bytes), first_second (audio bytes
in the first second after the first one), blocks, titled, end (seconds
after SINCE when reading stopped) and bad (what was wrong, or "-").
"""
import socket
import sys
import time
import urllib.parse

url, seconds, metadata, out, since = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "1", sys.argv[4], float(sys.argv[5])
parts = urllib.parse.urlsplit(url)
sock = socket.create_connection((parts.hostname, parts.port or 80), timeout=10)
request = "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: pacing-reader\r\n" % (parts.path, parts.netloc)
if metadata:
    request += "Icy-MetaData: 1\r\n"
sock.sendall((request + "\r\n").encode())
started = time.time()
deadline = started + seconds

head = b""
while b"\r\n\r\n" not in head and time.time() < deadline:
    sock.settimeout(max(0.01, deadline - time.time()))
    try:
        got = sock.recv(4096)
    except socket.timeout:
        break
    if not got:
        break
    head += got
header, _, rest = head.partition(b"\r\n\r\n")
lines = header.decode("latin-1").split("\r\n")
status = lines[0].split(" ")[1] if lines and " " in lines[0] else "0"
metaint = 0
for line in lines[1:]:
    name, _, value = line.partition(":")
    if name.strip().lower() == "icy-metaint":
        metaint = int(value.strip())

audio = bytearray()
blocks = titled = 0
bad = "-"
first = None
last_read = None
gap = 0.0
first_second = 0
# ICY framing state: audio bytes left before the next block, then the
# block's length byte and text.
to_block = metaint
block_left = -1
block = bytearray()


def take(data, now):
    global to_block, block_left, block, blocks, titled, bad, first, first_second
    i = 0
    while i < len(data):
        if metaint == 0 or block_left < 0 and to_block > 0:
            n = len(data) - i if metaint == 0 else min(to_block, len(data) - i)
            if first is None:
                first = now
            if now - first <= 1.0:
                first_second += n
            audio.extend(data[i:i + n])
            i += n
            if metaint:
                to_block -= n
            continue
        if block_left < 0:
            block_left = data[i] * 16
            block = bytearray()
            i += 1
        n = min(block_left, len(data) - i)
        block.extend(data[i:i + n])
        i += n
        block_left -= n
        if block_left == 0:
            if block:
                text = bytes(block).rstrip(b"\0")
                if not text.startswith(b"StreamTitle='") or not text.endswith(b";"):
                    if bad == "-":
                        bad = "block %d after audio byte %d is %r" % (blocks, len(audio), bytes(block[:40]))
                else:
                    titled += 1
            blocks += 1
            block_left = -1
            to_block = metaint


if rest:
    take(rest, time.time())
    last_read = time.time()
while time.time() < deadline:
    sock.settimeout(max(0.01, deadline - time.time()))
    try:
        got = sock.recv(65536)
    except socket.timeout:
        break
    now = time.time()
    if not got:
        break
    if first is not None and last_read is not None:
        gap = max(gap, now - last_read)
    last_read = now
    take(got, now)
end = time.time()
sock.close()
open(out, "wb").write(audio)
print("status=%s metaint=%d first=%.3f gap=%.3f audio=%d first_second=%d blocks=%d titled=%d end=%.3f bad=%s" % (
    status, metaint, (first - since) if first is not None else -1.0, gap, len(audio), first_second, blocks, titled,
    end - since, bad.replace(" ", "_")))

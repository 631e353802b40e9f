#!/usr/bin/env python3
"""Light HLS viewers for the origin/edge run (bench/multihost/edges.sh).

Each viewer is a coroutine on one keep-alive HTTP/1.1 connection that plays
a live list as a player's loader does: the master list, its first variant,
then the media list again every target duration (or, for an LL-HLS list, a
blocking reload of the next part), fetching every segment (or part) that is
new since it joined. A viewer whose edge fails (refused, reset, time-out or
an answer >= 500) moves to the next edge of its list and starts again from
the master list, as players with several CDN addresses do.

--probe instead polls each given list every 100 ms and prints, per list,
when each segment name first appeared (the latency a tier adds).

Prints one JSON object on stdout: per edge, segments fetched, errors,
fail-overs and the segment latency percentiles (request to last byte).
Everything is bounded by --seconds; nothing runs past it.
"""
import argparse
import asyncio
import json
import re
import sys
import time
from urllib.parse import urljoin, urlsplit

TIMEOUT = 10.0
MAX_BODY = 64 << 20


class HttpError(Exception):
    pass


class Connection:
    """One keep-alive connection to one host:port (reopened when needed)."""

    def __init__(self):
        self.key = None
        self.reader = None
        self.writer = None

    async def close(self):
        if self.writer is not None:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except Exception:
                pass
        self.reader = self.writer = self.key = None

    async def get(self, url):
        parts = urlsplit(url)
        key = (parts.hostname, parts.port or 80)
        if key != self.key:
            await self.close()
        for attempt in (0, 1):
            if self.writer is None:
                self.reader, self.writer = await asyncio.wait_for(asyncio.open_connection(*key), TIMEOUT)
                self.key = key
                attempt = 1  # a fresh connection gets no second try
            target = parts.path + ("?" + parts.query if parts.query else "")
            self.writer.write(f"GET {target} HTTP/1.1\r\nHost: {parts.netloc}\r\n\r\n".encode())
            try:
                return await asyncio.wait_for(self._read(), TIMEOUT)
            except (ConnectionError, asyncio.IncompleteReadError) as error:
                await self.close()
                if attempt == 1:
                    raise HttpError(str(error) or type(error).__name__)
            except asyncio.TimeoutError:
                await self.close()
                raise HttpError("time-out")
        raise HttpError("unreachable")

    async def _read(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                fields[name.strip().lower()] = value.strip()
        if "content-length" in fields:
            length = int(fields["content-length"])
            if length > MAX_BODY:
                raise HttpError("body too large")
            body = await self.reader.readexactly(length)
        elif fields.get("transfer-encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    await self.reader.readuntil(b"\r\n")
                    break
                body += await self.reader.readexactly(size + 2)
                del body[-2:]
                if len(body) > MAX_BODY:
                    raise HttpError("body too large")
            body = bytes(body)
        else:
            body = await self.reader.read(MAX_BODY)
            await self.close()
        if fields.get("connection", "").lower() == "close":
            await self.close()
        return status, body


def parse_list(text, base):
    """(target, media sequence, [(sequence, url)], [(msn, part, url)], ll)."""
    target = 2.0
    sequence = 0
    segments = []
    parts = []
    next_is_segment = False
    msn = None
    part_index = 0
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("#EXT-X-TARGETDURATION:"):
            target = float(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            sequence = int(line.split(":", 1)[1])
            msn = sequence
        elif line.startswith("#EXTINF:"):
            next_is_segment = True
        elif line.startswith("#EXT-X-PART:"):
            match = re.search(r'URI="([^"]+)"', line)
            if match and msn is not None:
                parts.append((msn, part_index, urljoin(base, match.group(1))))
                part_index += 1
        elif line and not line.startswith("#") and next_is_segment:
            segments.append((sequence + len(segments), urljoin(base, line)))
            next_is_segment = False
            msn = sequence + len(segments)
            part_index = 0
    return target, sequence, segments, parts, "#EXT-X-PART-INF" in text


def add_query(url, query):
    return url + ("&" if "?" in url else "?") + query


class Stats:
    def __init__(self):
        self.by_edge = {}

    def edge(self, name):
        return self.by_edge.setdefault(
            name, {"viewers": 0, "segments": 0, "parts": 0, "lists": 0, "errors": 0, "failovers": 0,
                   "latencies": [], "error_texts": {}})

    def error(self, name, text):
        entry = self.edge(name)
        entry["errors"] += 1
        entry["error_texts"][text] = entry["error_texts"].get(text, 0) + 1


async def viewer(edges, first, path, stats, deadline):
    index = first
    connection = Connection()
    stats.edge(edges[index])["viewers"] += 1
    seen = set()
    while time.monotonic() < deadline:
        edge = edges[index]
        entry = stats.edge(edge)
        try:
            status, body = await connection.get(edge + path)
            if status != 200:
                raise HttpError(f"master {status}")
            master = body.decode("utf-8", "replace")
            variant = next((l.strip() for l in master.splitlines() if l.strip() and not l.startswith("#")), None)
            media_url = urljoin(edge + path, variant) if variant and "#EXTINF" not in master else edge + path
            reload_url = media_url
            while time.monotonic() < deadline:
                status, body = await connection.get(reload_url)
                entry["lists"] += 1
                if status != 200:
                    raise HttpError(f"list {status}")
                target, sequence, segments, parts, ll = parse_list(body.decode("utf-8", "replace"), media_url)
                fresh = not seen
                wanted = parts if ll else segments
                if fresh:
                    # A player starts near the live edge: the last few only.
                    for item in wanted[:-2 if ll else -1]:
                        seen.add(item[-1].split("?")[0])
                for item in wanted:
                    name = item[-1].split("?")[0]
                    if name in seen:
                        continue
                    seen.add(name)
                    started = time.monotonic()
                    status, body = await connection.get(item[-1])
                    if status != 200 or not body:
                        raise HttpError(f"{'part' if ll else 'segment'} {status}")
                    entry["latencies"].append(time.monotonic() - started)
                    entry["parts" if ll else "segments"] += 1
                if len(seen) > 4096:
                    seen = set(list(seen)[-512:])
                if ll and parts:
                    last_msn, last_part, _ = parts[-1]
                    # The next part, as hls.js asks for it: part 0 of the next
                    # segment once the last part's segment is listed whole.
                    # The server holds the reload until that part exists.
                    if last_msn < sequence + len(segments):
                        last_msn, last_part = sequence + len(segments), -1
                    reload_url = add_query(media_url, f"_HLS_msn={last_msn}&_HLS_part={last_part + 1}")
                else:
                    await asyncio.sleep(target)
        except (HttpError, OSError, ValueError, IndexError, asyncio.TimeoutError) as error:
            if time.monotonic() >= deadline:
                break
            stats.error(edge, str(error) or type(error).__name__)
            await connection.close()
            if len(edges) > 1:
                stats.edge(edge)["failovers"] += 1
                index = (index + 1) % len(edges)
                stats.edge(edges[index])["viewers"] += 1
            await asyncio.sleep(0.5)
    await connection.close()


async def probe(lists, deadline):
    first_seen = {url: {} for url in lists}
    connections = {url: Connection() for url in lists}

    async def poll(url):
        while time.monotonic() < deadline:
            try:
                status, body = await connections[url].get(url)
                if status == 200:
                    _, _, segments, _, _ = parse_list(body.decode("utf-8", "replace"), url)
                    now = time.time()
                    for _, segment in segments:
                        name = urlsplit(segment).path.rsplit("/", 1)[-1]
                        first_seen[url].setdefault(name, now)
            except (HttpError, OSError, ValueError):
                pass
            await asyncio.sleep(0.1)

    await asyncio.gather(*(poll(url) for url in lists))
    return first_seen


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return round(ordered[min(len(ordered) - 1, int(fraction * len(ordered)))], 4)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", required=True, help="comma-separated base URLs, in fail-over order")
    parser.add_argument("--path", default="/live/s1/playlist.m3u8")
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--ramp", type=float, default=5, help="seconds over which viewers join")
    parser.add_argument("--probe", action="store_true", help="the lists are --edges; print first sightings")
    args = parser.parse_args()
    edges = [e.rstrip("/") for e in args.edges.split(",") if e]
    deadline = time.monotonic() + args.seconds
    if args.probe:
        print(json.dumps(await probe(edges, deadline)))
        return
    stats = Stats()

    async def joined(i):
        await asyncio.sleep(args.ramp * i / max(1, args.count))
        await viewer(edges, 0, args.path, stats, deadline)

    await asyncio.gather(*(joined(i) for i in range(args.count)))
    out = {}
    for name, entry in stats.by_edge.items():
        latencies = entry.pop("latencies")
        entry["p50"] = percentile(latencies, 0.5)
        entry["p99"] = percentile(latencies, 0.99)
        out[name] = entry
    print(json.dumps(out))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)

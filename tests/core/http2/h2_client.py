#!/usr/bin/python3
"""Raw-frame HTTP/2 client of the HTTP/2 connection tests.

Connects over TLS with ALPN "h2" (hyperframe frames, hpack header blocks),
plays one named scenario and prints, one JSON line each, every frame it
receives ({"type", "flags", "stream", and "error", "increment", "settings"
or "data" where the frame has them}) and finally how the connection ended
({"close": "eof" | "reset" | "open" | "timeout"}). Flood scenarios first
print {"written": bytes, "stopped": "error" | "limit" | "timeout"}.

"open" means the scenario's closing probe, a PING with payload "probe!!!",
was answered: the connection is still served.

Window scenarios (window_stream, window_connection, window_shrink) fetch
--path and print, after each step, the DATA bytes each stream has received
({"step", "s1", "s3", "ended"}): they show a reply held by a spent window and
resumed by exactly what the updates allow.

Usage: h2_client.py PORT SCENARIO [--rcvbuf BYTES] [--sndbuf BYTES]
                                [--read-timeout SECONDS] [--path PATH]
"""
import json
import socket
import ssl
import sys
import time

import hpack
from hyperframe.frame import Frame, GoAwayFrame, PingFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PROBE = b"probe!!!"
FLOOD_LIMIT = 8 * 1024 * 1024
READ_TIMEOUT = 10.0
FLOOD_SEND_TIMEOUT = 5.0


def raw(frame_type, flags, stream, payload=b"", length=None):
    """A frame as bytes, with any length field the scenario wants."""
    if length is None:
        length = len(payload)
    return (length.to_bytes(3, "big") + bytes([frame_type, flags]) + (stream & 0xffffffff).to_bytes(4, "big") +
            payload)


def settings(**values):
    frame = SettingsFrame(0)
    for key, value in values.items():
        frame.settings[getattr(SettingsFrame, key)] = value
    return frame.serialize()


def settings_ack():
    return raw(4, 1, 0)


def ping(payload=PROBE, flags=0, stream=0):
    return raw(6, flags, stream, payload)


def window_update(stream, increment):
    return raw(8, 0, stream, increment.to_bytes(4, "big"))


def rst(stream, code=8):
    return raw(3, 0, stream, code.to_bytes(4, "big"))


ENCODER = hpack.Encoder()


def request_block(method="GET", path="/crossdomain.xml", extra=()):
    fields = [(":method", method), (":scheme", "https"), (":path", path), (":authority", "localhost")]
    fields.extend(extra)
    return ENCODER.encode(fields)


# A block that never touches the dynamic table: the same bytes serve every
# stream of a flood.
STATIC_BLOCK = bytes([0x82, 0x87, 0x84, 0x01, 0x09]) + b"localhost"


def headers(stream, block=None, end_stream=True, end_headers=True, flags=None):
    if block is None:
        block = request_block()
    if flags is None:
        flags = (0x1 if end_stream else 0) | (0x4 if end_headers else 0)
    return raw(1, flags, stream, block)


def data(stream, payload, end_stream=False):
    return raw(0, 0x1 if end_stream else 0, stream, payload)


def whip_post(stream):
    return headers(stream, request_block("POST", "/live/whip", [("content-type", "application/sdp")]),
                   end_stream=False)


def whip_body(stream, size, chunk):
    out = b""
    sent = 0
    while sent < size:
        part = min(chunk, size - sent)
        sent += part
        out += data(stream, b"v" * part, end_stream=sent == size)
    return out


def hello():
    return PREFACE + settings()


# Scenarios: the bytes to send after connecting (a list: each item is one
# send, with a short pause between them), and whether a probe follows.
def scenario_steps(name):
    probe = [ping()]
    unrecognised = [("x-filler-%02d" % i, "f" * 188) for i in range(50)]
    recognised = [("referer", "r" * 1000), ("user-agent", "u" * 1000), ("origin", "o" * 1000),
                  ("x-forwarded-for", "x" * 1000), ("range", "b" * 200)]
    table = {
        "unknown_16384": lambda: [hello() + raw(0x20, 0, 0, b"u" * 16384)] + probe,
        "frame_16385": lambda: [hello() + raw(0x20, 0, 0, b"", length=16385)],
        "push_promise": lambda: [hello() + raw(5, 0x4, 1, b"\0\0\0\2" + request_block())],
        "headers_stream_0": lambda: [hello() + headers(0)],
        "headers_stream_2": lambda: [hello() + headers(2)],
        "stream_3_after_5": lambda: [hello() + headers(5) + headers(3)],
        "same_stream_twice": lambda: [hello() + headers(1) + headers(1)],
        "headers_without_end_headers": lambda: [hello() + headers(1, end_headers=False)],
        "undecodable_hpack": lambda: [hello() + headers(1, block=b"\xff\xff\xff\xff\xff")],
        "recognised_over_4096": lambda: [hello() + headers(1, block=request_block(extra=recognised))] + probe,
        "fifty_unrecognised": lambda: [hello() + headers(1, block=request_block(extra=unrecognised))] + probe,
        "settings_length_5": lambda: [hello() + raw(4, 0, 0, b"\0\0\0\0\0")],
        "second_settings_ack": lambda: [hello() + settings_ack() + settings_ack()],
        "initial_window_2_31": lambda: [hello() + raw(4, 0, 0, b"\0\4\x80\0\0\0")],
        "window_update_0_stream_0": lambda: [hello() + window_update(0, 0)],
        "window_overflow": lambda: [hello() + window_update(0, 0x7fffffff)],
        "priority_length_4": lambda: [hello() + raw(2, 0, 1, b"\0\0\0\0")],
        "ping_length_7": lambda: [hello() + raw(6, 0, 0, b"1234567")],
        "ping_with_ack": lambda: [hello() + ping(b"12345678", flags=1)],
        "ping_on_stream_1": lambda: [hello() + ping(b"12345678", stream=1)],
        "rst_never_opened": lambda: [hello() + rst(1)],
        "rst_closed_100": lambda: [hello() + headers(1) + rst(1) * 100] + probe,
        "rst_closed_101": lambda: [hello() + headers(1) + rst(1) * 101],
        "data_whip_off": lambda: [hello() + data(1, b"body", end_stream=True)],
        "client_goaway": lambda: [hello() + raw(7, 0, 0, b"\0\0\0\0\0\0\0\0")],
        "bad_preface": lambda: [b"PRX * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings()],
        "preface_bytewise": lambda: [bytes([b]) for b in PREFACE] + [settings()] + probe,
        "later_settings_acknowledged": lambda: [hello(), settings_ack() + settings(INITIAL_WINDOW_SIZE=1000)] + probe,
        # Nothing after the handshake: the server's inactivity sweep ends it.
        "idle": lambda: [hello()],
        "continuation_skipped": lambda: [hello() + raw(9, 0x4, 1, b"\x82")] + probe,
        # WHIP on.
        "whip_33_streams": lambda: [hello() + b"".join(whip_post(1 + 2 * i) for i in range(33))],
        "whip_32_streams": lambda: [hello() + b"".join(whip_post(1 + 2 * i) for i in range(32))] + probe,
        "whip_bodies": lambda: [hello() + b"".join(whip_post(s) + whip_body(s, 12000, 1000) for s in (1, 3, 5))] + probe,
        "whip_body_16385": lambda: [hello() + whip_post(1) + data(1, b"v" * 16384) + data(1, b"v", end_stream=True)],
        "get_with_body": lambda: [hello() + headers(1, end_stream=False)],
        # The tail of a 16384-byte frame shares one TLS record with a PING.
        "ping_in_record_tail": lambda: ["ping_in_record_tail"],
    }
    return table[name]()


# Floods: one block of frames, written again and again without reading.
def flood_block(name):
    if name == "flood_ping":
        return ping(b"12345678") * 1024
    if name == "flood_settings":
        return raw(4, 0, 0) * 1024
    if name == "flood_window_update_0":
        return window_update(1, 0) * 1024
    if name == "flood_skipped":
        return (raw(2, 0, 1, b"\0\0\0\0\x10") + raw(0x20, 0, 0, b"z" * 1000)) * 16
    return None


class Client:
    def __init__(self, port, rcvbuf, sndbuf):
        raw_socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            raw_socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if sndbuf:
            raw_socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        raw_socket.settimeout(READ_TIMEOUT)
        raw_socket.connect(("127.0.0.1", port))
        self.sock = context.wrap_socket(raw_socket, server_hostname="localhost")
        self.buffer = b""

    def emit(self, record):
        print(json.dumps(record), flush=True)

    def send(self, payload):
        self.sock.sendall(payload)

    def read_frames(self, stop_at_probe, summary=False):
        """Prints frames until the probe's answer, the end, or the time-out.

        With summary (floods, whose answers run into the thousands) only
        the count and the last three frames are printed."""
        deadline = time.monotonic() + READ_TIMEOUT
        count = 0
        last = []
        at = 0

        def finish(how):
            if summary:
                self.emit({"frames": count})
                for record in last:
                    self.emit(record)
            self.emit({"close": how})

        while True:
            while len(self.buffer) - at >= 9:
                length = int.from_bytes(self.buffer[at:at + 3], "big")
                if len(self.buffer) - at < 9 + length:
                    break
                header, body = self.buffer[at:at + 9], self.buffer[at + 9:at + 9 + length]
                at += 9 + length
                count += 1
                record = describe(header, body)
                if summary:
                    last = (last + [record])[-3:]
                else:
                    self.emit(record)
                if stop_at_probe and record["type"] == "PING" and record.get("data") == PROBE.decode():
                    finish("open")
                    return
            self.buffer = self.buffer[at:]
            at = 0
            if time.monotonic() > deadline:
                finish("timeout")
                return
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                finish("timeout")
                return
            except (ConnectionError, ssl.SSLError, OSError):
                finish("reset")
                return
            if not chunk:
                finish("eof")
                return
            self.buffer += chunk


TYPE_NAMES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS", 5: "PUSH_PROMISE", 6: "PING",
              7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}


def describe(header, body):
    frame, length = Frame.parse_frame_header(memoryview(header))
    record = {"type": TYPE_NAMES.get(header[3], "UNKNOWN"), "flags": header[4],
              "stream": frame.stream_id, "length": length}
    try:
        frame.parse_body(memoryview(body))
    except Exception:  # a malformed frame is still reported, by its header
        record["malformed"] = True
        return record
    if isinstance(frame, (GoAwayFrame, RstStreamFrame)):
        record["error"] = frame.error_code
    if isinstance(frame, WindowUpdateFrame):
        record["increment"] = frame.window_increment
    if isinstance(frame, SettingsFrame):
        record["settings"] = {str(k): v for k, v in frame.settings.items()}
    if isinstance(frame, PingFrame):
        record["data"] = bytes(frame.opaque_data).decode("latin-1")
    return record


def run_flood(client, name):
    block = flood_block(name)
    prefix = b""
    if name == "flood_rst_closed":
        prefix = headers(1, block=STATIC_BLOCK)
        block = rst(1) * 1024
    client.send(hello() + prefix)
    time.sleep(0.2)
    # A server that stops reading without ending the connection blocks the
    # writes: that shows as "timeout".
    client.sock.settimeout(FLOOD_SEND_TIMEOUT)
    written = 0
    stopped = "limit"
    stream = 1
    try:
        while written < FLOOD_LIMIT:
            if name == "flood_headers_rst":
                pairs = []
                for _ in range(256):
                    pairs.append(headers(stream, block=STATIC_BLOCK) + rst(stream))
                    stream += 2
                payload = b"".join(pairs)
            else:
                payload = block
            client.sock.sendall(payload)
            written += len(payload)
    except socket.timeout:
        stopped = "timeout"
    except (ConnectionError, ssl.SSLError, OSError):
        stopped = "error"
    client.emit({"written": written, "stopped": stopped})
    client.sock.settimeout(READ_TIMEOUT)
    client.read_frames(stop_at_probe=False, summary=True)


def run_record_tail(client):
    client.send(hello())
    frame = raw(0x20, 0, 0, b"t" * 16384)
    client.send(frame[:100])
    time.sleep(0.3)
    client.send(frame[100:] + ping())
    client.read_frames(stop_at_probe=True)


def run_many_records(client, count):
    """count requests, each in a TLS record of its own, and a PING, all in
    one TCP send (corked): the server may read them all at once. Prints
    {"answered": streams ended, "probe": PING answered}."""
    client.send(hello())
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    for i in range(count):
        client.send(headers(1 + 2 * i))
    client.send(ping())
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
    ended = set()
    kinds = {}
    probe = False
    buffer = b""
    deadline = time.monotonic() + READ_TIMEOUT
    while (len(ended) < count or not probe) and time.monotonic() < deadline:
        try:
            chunk = client.sock.recv(65536)
        except (socket.timeout, ConnectionError, ssl.SSLError, OSError):
            break
        if not chunk:
            break
        buffer += chunk
        while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
            length = int.from_bytes(buffer[:3], "big")
            frame_type, flags = buffer[3], buffer[4]
            stream = int.from_bytes(buffer[5:9], "big") & 0x7fffffff
            body = buffer[9:9 + length]
            buffer = buffer[9 + length:]
            kinds[TYPE_NAMES.get(frame_type, "UNKNOWN")] = kinds.get(TYPE_NAMES.get(frame_type, "UNKNOWN"), 0) + 1
            if (frame_type in (0, 1) and flags & 0x1) or frame_type == 3:
                ended.add(stream)
            if frame_type == 6 and flags & 0x1 and body == PROBE:
                probe = True
    client.emit({"answered": len(ended), "probe": probe, "frames": kinds})


class WindowReader:
    """DATA bytes per stream, read until a target is met or time runs out;
    then a short settle, so that bytes sent past a window show up too."""

    def __init__(self, client):
        self.client = client
        self.received = {}
        self.ended = set()

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            buffer = self.client.buffer
            at = 0
            while len(buffer) - at >= 9:
                length = int.from_bytes(buffer[at:at + 3], "big")
                if len(buffer) - at < 9 + length:
                    break
                frame_type, flags = buffer[at + 3], buffer[at + 4]
                stream = int.from_bytes(buffer[at + 5:at + 9], "big") & 0x7fffffff
                if frame_type == 0:
                    self.received[stream] = self.received.get(stream, 0) + length
                    if flags & 0x1:
                        self.ended.add(stream)
                elif frame_type == 1 and flags & 0x1:
                    self.ended.add(stream)
                elif frame_type in (3, 7):
                    self.client.emit(describe(buffer[at:at + 9], buffer[at + 9:at + 9 + length]))
                at += 9 + length
            self.client.buffer = buffer[at:]
            if getattr(self, "target", None) is not None and self.target():
                return
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.client.sock.settimeout(min(left, 0.2))
            try:
                chunk = self.client.sock.recv(65536)
            except socket.timeout:
                continue
            except (ConnectionError, ssl.SSLError, OSError):
                return
            if not chunk:
                return
            self.client.buffer += chunk

    def step(self, name, until=None, seconds=10.0, settle=0.4):
        self.target = until
        self.pump(seconds)
        self.target = None
        self.pump(settle)
        self.client.emit({"step": name, "s1": self.received.get(1, 0), "s3": self.received.get(3, 0),
                          "ended": sorted(self.ended)})


def run_window(client, name, path):
    reader = WindowReader(client)
    get = lambda stream: headers(stream, block=request_block(path=path))
    if name == "window_stream":
        # A stream window of 1024: the reply stops there until updated.
        client.send(PREFACE + settings(INITIAL_WINDOW_SIZE=1024) + window_update(0, 1 << 24) + get(1))
        reader.step("initial", lambda: reader.received.get(1, 0) >= 1024)
        client.send(window_update(1, 4096))
        reader.step("updated", lambda: reader.received.get(1, 0) >= 1024 + 4096)
        client.send(window_update(1, 1 << 24))
        reader.step("opened", lambda: 1 in reader.ended, seconds=30.0)
    elif name == "window_connection":
        # Wide stream windows, the default connection window of 65535: two
        # replies share it, then one connection update lets both finish.
        client.send(PREFACE + settings(INITIAL_WINDOW_SIZE=1 << 24) + get(1) + get(3))
        reader.step("initial", lambda: reader.received.get(1, 0) + reader.received.get(3, 0) >= 65535)
        client.send(window_update(0, 1 << 24))
        reader.step("opened", lambda: {1, 3} <= reader.ended, seconds=30.0)
    elif name == "window_shrink":
        # The client lowers INITIAL_WINDOW_SIZE while the reply waits on its
        # window, then raises it: the server adds the difference each time.
        client.send(PREFACE + settings(INITIAL_WINDOW_SIZE=16384) + window_update(0, 1 << 24) + get(1))
        reader.step("initial", lambda: reader.received.get(1, 0) >= 16384)
        client.send(settings(INITIAL_WINDOW_SIZE=4096) + window_update(1, 8192))
        reader.step("lowered", None, seconds=0.2)
        client.send(settings(INITIAL_WINDOW_SIZE=65535))
        reader.step("raised", lambda: reader.received.get(1, 0) >= 16384 + 57343)
        client.send(window_update(1, 1 << 24))
        reader.step("opened", lambda: 1 in reader.ended, seconds=30.0)
    client.sock.settimeout(READ_TIMEOUT)


def run_skipped_volume(client, total):
    block = flood_block("flood_skipped")
    client.send(hello())
    written = 0
    while written < total:
        client.sock.sendall(block)
        written += len(block)
    client.emit({"written": written, "stopped": "limit"})
    client.send(ping())
    client.read_frames(stop_at_probe=True)


def main():
    port = int(sys.argv[1])
    name = sys.argv[2]
    global READ_TIMEOUT
    rcvbuf = sndbuf = 0
    if "--rcvbuf" in sys.argv:
        rcvbuf = int(sys.argv[sys.argv.index("--rcvbuf") + 1])
    if "--sndbuf" in sys.argv:
        sndbuf = int(sys.argv[sys.argv.index("--sndbuf") + 1])
    if "--read-timeout" in sys.argv:
        READ_TIMEOUT = float(sys.argv[sys.argv.index("--read-timeout") + 1])
    try:
        client = Client(port, rcvbuf, sndbuf)
    except (ConnectionError, ssl.SSLError, OSError) as error:
        print(json.dumps({"connect": str(error)}), flush=True)
        return 2
    if client.sock.selected_alpn_protocol() != "h2":
        client.emit({"alpn": client.sock.selected_alpn_protocol()})
        return 2
    if name.startswith("flood_"):
        run_flood(client, name)
        return 0
    if name in ("window_stream", "window_connection", "window_shrink"):
        path = sys.argv[sys.argv.index("--path") + 1] if "--path" in sys.argv else "/"
        run_window(client, name, path)
        return 0
    if name == "skip_20mb":
        run_skipped_volume(client, 20 * 1024 * 1024)
        return 0
    if name == "records_40":
        run_many_records(client, 40)
        return 0
    steps = scenario_steps(name)
    if steps == ["ping_in_record_tail"]:
        run_record_tail(client)
        return 0
    probe = steps[-1] == ping()
    try:
        for i, step in enumerate(steps):
            if i > 0:
                time.sleep(0.02 if len(steps) > 5 else 0.1)
            client.send(step)
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    client.read_frames(stop_at_probe=probe)
    return 0


if __name__ == "__main__":
    sys.exit(main())

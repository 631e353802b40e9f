#!/usr/bin/env python3
"""An RTMP fixture player for the play tests.

usage: rtmp_play_client.py MODE PORT STREAM [ARG]
  order     the play replies in order (ARG: 1 when "|RtmpSampleAccess" carries true), then metadata, the
            video header right before the first key frame and the audio header before the first audio frame
  notfound  the StreamNotFound status naming the stream, then the close at the next data (ARG: the app,
            "live" when not given)
  noreply   no status at all, and the close
  pause     "closeStream": StreamEOF and no media; "play" again: the replies, metadata, headers, key frame
            first; "pause" (ARG: 1 when it is ignored) closes
  slow      a player with a small receive buffer stops reading for ARG seconds: afterwards metadata, the
            video header and a key frame come again
  buflen    SetBufferLength ARG ms before "play": prints "START <first key frame ms> <newest ms>"
  chunks    messages longer than the 1 MiB chunk size: a 0xC5 header at every 1048576-byte boundary
  metadata  listens ARG seconds (10 when not given) and prints "META <s since play> <StreamTitle>" for every
            onMetaData that carries a StreamTitle, then "END <media messages seen>"
  ads       an advertisement break of a ARG-pixel wide content (ARG: the width, 320 when not given): onMetaData
            with that width, the content's video header and frames continuing the live timeline, then live
            onMetaData, the live headers and a key frame first
Prints "OK <what>" per check passed and "FAIL <what>" otherwise; every wait is bounded.
"""
import socket
import struct
import sys
import time


def say(ok, what):
    print(("OK " if ok else "FAIL ") + what, flush=True)


def amf_string(text):
    data = text.encode()
    return b"\x02" + struct.pack(">H", len(data)) + data


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


AMF_NULL = b"\x05"


def message(cs, mtype, body, stream_id=0):
    return bytes([cs]) + (0).to_bytes(3, "big") + len(body).to_bytes(3, "big") + bytes([mtype]) + \
        struct.pack("<I", stream_id) + body


class Player:
    """Reads whole messages off the wire, whatever header forms are used."""

    def __init__(self, port, rcvbuf=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.data = b""
        self.chunk_size = 128
        self.streams = {}
        self.closed = False

    def need(self, count, deadline):
        while len(self.data) < count:
            if time.time() > deadline:
                raise TimeoutError
            self.sock.settimeout(max(0.05, deadline - time.time()))
            part = self.sock.recv(65536)
            if not part:
                self.closed = True
                raise EOFError
            self.data += part

    def take(self, count, deadline):
        self.need(count, deadline)
        out, self.data = self.data[:count], self.data[count:]
        return out

    def handshake(self):
        self.sock.sendall(b"\x03" + bytes(1536))
        deadline = time.time() + 10
        reply = self.take(3073, deadline)
        self.sock.sendall(reply[1:1537])

    def read(self, timeout=10.0):
        """The next message as a dict, None at the deadline; EOFError when closed."""
        deadline = time.time() + timeout
        try:
            while True:
                first = self.take(1, deadline)[0]
                form, cs = first >> 6, first & 0x3F
                if cs == 0:
                    cs = 64 + self.take(1, deadline)[0]
                elif cs == 1:
                    b = self.take(2, deadline)
                    cs = 64 + b[0] + 256 * b[1]
                st = self.streams.setdefault(cs, {"ts": 0, "delta": 0, "len": 0, "type": 0, "sid": 0,
                                                  "ext": False, "body": None, "cont": []})
                field = 0
                if form <= 2:
                    field = int.from_bytes(self.take(3, deadline), "big")
                if form <= 1:
                    st["len"] = int.from_bytes(self.take(3, deadline), "big")
                    st["type"] = self.take(1, deadline)[0]
                if form == 0:
                    st["sid"] = struct.unpack("<I", self.take(4, deadline))[0]
                if form <= 2:
                    st["ext"] = field == 0xFFFFFF
                if st["ext"]:
                    value = int.from_bytes(self.take(4, deadline), "big")
                    if form <= 2:
                        field = value
                if st["body"] is None:
                    if form == 0:
                        st["ts"] = field
                        st["delta"] = field
                    elif form <= 2:
                        st["delta"] = field
                        st["ts"] += field
                    else:
                        st["ts"] += st["delta"]
                    st["body"] = b""
                    st["cont"] = []
                    st["form"] = form
                else:
                    st["cont"].append((len(st["body"]), first))
                size = min(self.chunk_size, st["len"] - len(st["body"]))
                st["body"] += self.take(size, deadline)
                if len(st["body"]) == st["len"]:
                    msg = {"cs": cs, "type": st["type"], "ts": st["ts"], "sid": st["sid"], "body": st["body"],
                           "cont": st["cont"], "form": st["form"]}
                    st["body"] = None
                    if cs == 2 and msg["type"] == 1:
                        self.chunk_size = struct.unpack(">I", msg["body"][:4])[0] & 0x7FFFFFFF
                    return msg
        except TimeoutError:
            return None

    def command(self, body, stream_id=0):
        self.sock.sendall(message(3, 20, body, stream_id))

    def connect(self, app, stream_id_wanted=True):
        self.handshake()
        self.command(amf_string("connect") + amf_number(1) + b"\x03" + b"\x00\x03app" + amf_string(app) +
                     b"\x00\x08flashVer" + amf_string("LNX 9,0,124,2") + b"\x00\x05tcUrl" +
                     amf_string("rtmp://127.0.0.1/" + app) + b"\x00\x00\x09")
        self.until(lambda m: m["type"] == 20 and b"_result" in m["body"], "connect result")
        self.command(amf_string("createStream") + amf_number(2) + AMF_NULL)
        self.until(lambda m: m["type"] == 20 and b"_result" in m["body"], "createStream result")

    def play(self, stream):
        self.command(amf_string("play") + amf_number(4) + AMF_NULL + amf_string(stream), 1)

    def set_buffer_length(self, ms):
        self.sock.sendall(message(2, 4, struct.pack(">HII", 3, 1, ms)))

    def until(self, match, what, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            msg = self.read(deadline - time.time())
            if msg is None:
                break
            if match(msg):
                return msg
        say(False, "no " + what)
        sys.exit(1)


def is_media(m):
    return m["type"] in (8, 9, 18)


def check_replies(player, sample_access, what):
    got = []
    while len(got) < 4:
        m = player.read()
        if m is None:
            break
        if m["cs"] == 2 and m["type"] in (1, 5, 6):
            continue
        got.append(m)
    sample = amf_string("|RtmpSampleAccess") + (b"\x01\x01" if sample_access else b"\x01\x00") * 2
    ok = (len(got) == 4 and got[0]["type"] == 4 and got[0]["body"] == bytes.fromhex("000000000001") and
          got[1]["type"] == 20 and b"NetStream.Play.Start" in got[1]["body"] and b"Start live" in got[1]["body"] and
          got[2]["type"] == 18 and got[2]["body"] == sample and
          got[3]["type"] == 4 and got[3]["body"] == bytes.fromhex("002000000001"))
    say(ok, what + " replies " + " ".join(m["body"].hex()[:40] for m in got))


def check_start(player, what, count=400):
    """Metadata first, the video header right before the first key frame (no inter frame before it), the
    audio header before the first audio frame."""
    first_media = None
    video = []
    audio = []
    deadline = time.time() + 15
    for _ in range(count):
        m = player.read(10)
        if m is None:
            break
        if not is_media(m):
            continue
        if len(video) >= 2 and len(audio) >= 2 or time.time() > deadline:
            break
        if first_media is None:
            first_media = m
        if m["type"] == 9:
            video.append(m["body"][:2])
        elif m["type"] == 8:
            audio.append(m["body"][:2])
    say(first_media is not None and first_media["type"] == 18 and b"onMetaData" in first_media["body"],
        what + " metadata first")
    say(len(video) >= 2 and video[0] == b"\x17\x00" and video[1] == b"\x17\x01",
        what + " video header, then key frame: " + " ".join(v.hex() for v in video[:3]))
    say(len(audio) >= 2 and audio[0] == b"\xaf\x00" and audio[1] == b"\xaf\x01",
        what + " audio header, then audio: " + " ".join(a.hex() for a in audio[:3]))


def mode_order(port, stream, arg):
    player = Player(port)
    player.connect("live")
    player.play(stream)
    check_replies(player, arg == "1", "play")
    check_start(player, "play")


def mode_notfound(port, stream, arg):
    player = Player(port)
    player.connect(arg or "live")
    player.play(stream)
    m = player.until(lambda m: m["type"] == 20, "status")
    say(b"NetStream.Play.StreamNotFound" in m["body"] and b"details" in m["body"] and
        amf_string(stream) in m["body"], "not found status " + m["body"].hex())
    say(("Failed to play %s; stream not found." % stream).encode() in m["body"], "not found description")
    # Closed at the next data.
    player.sock.sendall(message(2, 4, bytes.fromhex("000600000001")))
    try:
        extra = player.read(10)
        say(extra is None and False, "closed, got %r" % extra)
    except EOFError:
        say(True, "closed at the next data")


def mode_noreply(port, stream, arg):
    player = Player(port)
    player.handshake()
    app = arg or "live"
    player.command(amf_string("connect") + amf_number(1) + b"\x03" + b"\x00\x03app" + amf_string(app) +
                   b"\x00\x08flashVer" + amf_string("LNX 9,0,124,2") + b"\x00\x00\x09")
    player.until(lambda m: m["type"] == 20 and b"_result" in m["body"], "connect result")
    player.command(amf_string("createStream") + amf_number(2) + AMF_NULL)
    player.until(lambda m: m["type"] == 20 and b"_result" in m["body"], "createStream result")
    player.play(stream)
    try:
        while True:
            m = player.read(10)
            if m is None:
                say(False, "not closed")
                return
            say(False, "message after play: %d %s" % (m["type"], m["body"][:40].hex()))
    except EOFError:
        say(True, "closed without a status")


def mode_pause(port, stream, arg):
    player = Player(port)
    player.connect("live")
    player.play(stream)
    check_replies(player, False, "play")
    check_start(player, "play")
    player.command(amf_string("closeStream") + amf_number(0) + AMF_NULL, 1)
    eof = player.until(lambda m: m["type"] == 4 and m["body"][:2] == b"\x00\x01", "StreamEOF")
    say(eof["body"] == bytes.fromhex("000100000001"), "StreamEOF " + eof["body"].hex())
    # Media still in flight may follow at once; then nothing.
    deadline = time.time() + 1.0
    while time.time() < deadline:
        player.read(0.2)
    quiet = [m for m in iter(lambda: player.read(2.5), None) if is_media(m)]
    say(not quiet, "no media while paused (%d)" % len(quiet))
    player.play(stream)
    check_replies(player, False, "resume")
    check_start(player, "resume")
    player.command(amf_string("pause") + amf_number(0) + AMF_NULL + b"\x01\x01" + amf_number(0), 1)
    try:
        deadline = time.time() + 5
        while time.time() < deadline:
            player.read(0.5)
        say(arg == "1", "still open after pause")
    except EOFError:
        say(arg != "1", "closed after pause")


def mode_slow(port, stream, arg):
    player = Player(port, rcvbuf=4096)
    player.connect("live")
    player.play(stream)
    check_replies(player, False, "play")
    for _ in range(20):
        player.read()
    time.sleep(float(arg))
    # The bytes still on their way, then the new start.
    meta = player.until(lambda m: m["type"] == 18 and b"onMetaData" in m["body"], "metadata again", 30)
    say(meta is not None, "metadata again")
    check_start_after_metadata = []
    while len(check_start_after_metadata) < 2:
        m = player.read()
        if m is None:
            break
        if m["type"] == 9:
            check_start_after_metadata.append(m["body"][:2])
    say(check_start_after_metadata == [b"\x17\x00", b"\x17\x01"],
        "video header, then key frame again: " + " ".join(v.hex() for v in check_start_after_metadata))


def mode_buflen(port, stream, arg):
    player = Player(port)
    player.connect("live")
    player.set_buffer_length(int(arg))
    player.play(stream)
    check_replies(player, False, "play")
    first_key = None
    newest = 0
    # The start burst arrives at once (well within 300 ms of the key frame);
    # the rest at the publisher's pace.
    deadline = time.time() + 10
    while time.time() < deadline:
        m = player.read(max(0.01, deadline - time.time()))
        if m is None:
            break
        if m["type"] != 9:
            continue
        if first_key is None:
            if m["body"][:2] == b"\x17\x01":
                first_key = m["ts"]
                deadline = time.time() + 0.3
            elif m["body"][:2] != b"\x17\x00":
                say(False, "video before the key frame " + m["body"][:2].hex())
        newest = max(newest, m["ts"])
    print("START %s %d" % (first_key, newest), flush=True)


def mode_chunks(port, stream, arg):
    player = Player(port)
    player.connect("live")
    player.play(stream)
    checked = 0
    deadline = time.time() + 20
    while checked < 3 and time.time() < deadline:
        m = player.read(10)
        if m is None:
            break
        if m["type"] != 9 or len(m["body"]) <= 1048576:
            continue
        expected = [(n * 1048576, 0xC5) for n in range(1, (len(m["body"]) - 1) // 1048576 + 1)]
        say(player.chunk_size == 1048576 and m["cont"] == expected,
            "%d-byte message: continuations %s" % (len(m["body"]), m["cont"]))
        checked += 1
    say(checked == 3, "large messages seen: %d" % checked)


def amf_read_value(body, pos):
    """One AMF0 value at pos: (value, next pos); objects and ECMA arrays as dicts."""
    kind = body[pos]
    pos += 1
    if kind == 0:
        return struct.unpack(">d", body[pos:pos + 8])[0], pos + 8
    if kind == 1:
        return body[pos] != 0, pos + 1
    if kind == 2:
        length = struct.unpack(">H", body[pos:pos + 2])[0]
        return body[pos + 2:pos + 2 + length].decode("utf-8", "replace"), pos + 2 + length
    if kind in (3, 8):
        if kind == 8:
            pos += 4
        out = {}
        while pos + 3 <= len(body):
            length = struct.unpack(">H", body[pos:pos + 2])[0]
            pos += 2
            if length == 0 and body[pos] == 9:
                return out, pos + 1
            key = body[pos:pos + length].decode("utf-8", "replace")
            out[key], pos = amf_read_value(body, pos + length)
        raise ValueError("object without its end")
    if kind in (5, 6):
        return None, pos
    raise ValueError("AMF0 type %d" % kind)


def metadata_title(body):
    """The StreamTitle of an onMetaData body (with or without @setDataFrame), None when it has none."""
    try:
        values = []
        pos = 0
        while pos < len(body) and len(values) < 3:
            value, pos = amf_read_value(body, pos)
            values.append(value)
    except (ValueError, IndexError, struct.error):
        return None
    if "onMetaData" not in values:
        return None
    for value in values:
        if isinstance(value, dict) and "StreamTitle" in value:
            return str(value["StreamTitle"])
    return None


def mode_metadata(port, stream, arg):
    player = Player(port)
    player.connect("live")
    player.play(stream)
    start = time.time()
    deadline = start + float(arg or 10)
    media = 0
    while time.time() < deadline:
        try:
            m = player.read(max(0.01, deadline - time.time()))
        except EOFError:
            break
        if m is None:
            break
        if m["type"] in (8, 9):
            media += 1
        elif m["type"] == 18:
            title = metadata_title(m["body"])
            if title is not None:
                print("META %.3f %s" % (time.time() - start, title), flush=True)
    print("END %d" % media, flush=True)


def metadata_values(body):
    """The object or ECMA array of an onMetaData body (with or without @setDataFrame), None when it has none."""
    try:
        values = []
        pos = 0
        while pos < len(body) and len(values) < 3:
            value, pos = amf_read_value(body, pos)
            values.append(value)
    except (ValueError, IndexError, struct.error):
        return None
    if "onMetaData" not in values:
        return None
    for value in values:
        if isinstance(value, dict):
            return value
    return None


def mode_ads(port, stream, arg):
    width = int(arg or 320)
    player = Player(port)
    player.connect("live")
    player.play(stream)
    deadline = time.time() + 40
    phase = "live"  # live, ad, back
    last_live = None  # newest live media timestamp before the break
    ad_video = []  # (timestamp, first two bytes) of the content's video
    back = []  # video first bytes after the live metadata came back
    back_audio_header = False
    while time.time() < deadline and phase != "done":
        try:
            m = player.read(max(0.05, deadline - time.time()))
        except EOFError:
            say(False, "closed in phase " + phase)
            return
        if m is None:
            break
        if m["type"] == 18:
            values = metadata_values(m["body"])
            if values is None:
                continue
            if phase == "live" and int(values.get("width", 0)) == width:
                say(True, "content metadata width %d" % width)
                phase = "ad"
            elif phase == "ad" and int(values.get("width", 0)) != width:
                say(len(ad_video) > 10, "content frames before live came back: %d" % len(ad_video))
                phase = "back"
            continue
        if m["type"] not in (8, 9):
            continue
        if phase == "live":
            last_live = m["ts"] if last_live is None else max(last_live, m["ts"])
        elif phase == "ad":
            if m["type"] == 9:
                ad_video.append((m["ts"], m["body"][:2]))
        elif phase == "back":
            if m["type"] == 8 and m["body"][:2] == b"\xaf\x00":
                back_audio_header = True
            if m["type"] == 9 and len(back) < 2:
                back.append(m["body"][:2])
            if len(back) >= 2 and back_audio_header:
                phase = "done"
    if phase == "back" and len(back) >= 2:
        phase = "done"
    if phase != "done":
        say(False, "break not seen through, phase " + phase)
        return
    say(ad_video[0][1] == b"\x17\x00", "content video header first: " + ad_video[0][1].hex())
    say(ad_video[1][1] == b"\x17\x01", "content key frame next: " + ad_video[1][1].hex())
    first_ad = ad_video[1][0]
    say(last_live is not None and last_live - 200 <= first_ad <= last_live + 1000,
        "content continues the live timeline: live %s, content %d" % (last_live, first_ad))
    stamps = [t for t, _ in ad_video[1:]]
    say(all(b >= a for a, b in zip(stamps, stamps[1:])) and stamps[-1] - stamps[0] >= 3000,
        "content frames in order over %d ms" % (stamps[-1] - stamps[0]))
    say(back == [b"\x17\x00", b"\x17\x01"], "live video header, then a key frame: " + " ".join(b.hex() for b in back))
    say(back_audio_header, "live audio header again")


if __name__ == "__main__":
    modes = {"order": mode_order, "notfound": mode_notfound, "noreply": mode_noreply, "pause": mode_pause,
             "slow": mode_slow, "buflen": mode_buflen, "chunks": mode_chunks, "metadata": mode_metadata,
             "ads": mode_ads}
    modes[sys.argv[1]](int(sys.argv[2]), sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")

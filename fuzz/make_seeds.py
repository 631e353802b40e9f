#!/usr/bin/env python3
"""Regenerates the seed corpora of fuzz/corpus/ from streams the Debian
ffmpeg makes and from the repository's own files. Seeds are small (a few
KB): libFuzzer starts from their shapes, not their length.

    fuzz/make_seeds.py [TARGET...]   (all targets when none is named)
"""
import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")
MAX_SEED = 4096


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def find_box(data, fourcc):
    """The payload of the first box named fourcc (searched as bytes)."""
    at = data.find(fourcc)
    if at < 4:
        raise RuntimeError("no %r box" % fourcc)
    size = struct.unpack(">I", data[at - 4:at])[0]
    return data[at + 4:at - 4 + size]


def video_record(tmp, codec, fourcc, extra=()):
    path = os.path.join(tmp, fourcc.decode() + ".mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "3", "-c:v", codec, *extra, path)
    with open(path, "rb") as f:
        return find_box(f.read(), fourcc)


def seeds_video_records(tmp):
    write("avc_config", "x264-baseline.avcC",
          video_record(tmp, "libx264", b"avcC", ("-pix_fmt", "yuv420p", "-profile:v", "baseline")))
    write("avc_config", "x264-high.avcC", video_record(tmp, "libx264", b"avcC", ("-pix_fmt", "yuv420p", "-profile:v", "high")))
    write("avc_config", "x264-high422-interlaced.avcC",
          video_record(tmp, "libx264", b"avcC", ("-pix_fmt", "yuv422p", "-flags", "+ildct+ilme")))
    write("hevc_config", "x265-main.hvcC",
          video_record(tmp, "libx265", b"hvcC", ("-pix_fmt", "yuv420p", "-x265-params", "log-level=none")))
    write("hevc_config", "x265-main10.hvcC",
          video_record(tmp, "libx265", b"hvcC", ("-pix_fmt", "yuv420p10le", "-x265-params", "log-level=none")))
    write("av1_config", "aom.av1C",
          video_record(tmp, "libaom-av1", b"av1C", ("-cpu-used", "8", "-b:v", "100k")))


def audio_stream(tmp, name, fmt, codec, extra=()):
    path = os.path.join(tmp, name)
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5", *extra, "-c:a", codec,
           "-f", fmt, path)
    with open(path, "rb") as f:
        return f.read()


def seeds_audio(tmp):
    write("adts", "aac-lc-stereo.adts", audio_stream(tmp, "a.aac", "adts", "aac", ("-ac", "2"))[:MAX_SEED])
    write("adts", "aac-lc-mono-22k.adts",
          audio_stream(tmp, "b.aac", "adts", "aac", ("-ac", "1", "-ar", "22050"))[:MAX_SEED])
    write("mpeg_audio", "mp3-48k.mp3",
          audio_stream(tmp, "a.mp3", "mp3", "libmp3lame", ("-write_xing", "0", "-id3v2_version", "0"))[:MAX_SEED])
    write("mpeg_audio", "mp2-44k.mp2", audio_stream(tmp, "a.mp2", "mp2", "mp2", ("-ar", "44100"))[:MAX_SEED])
    write("mpeg_audio", "mp3-8k-mono.mp3",
          audio_stream(tmp, "b.mp3", "mp3", "libmp3lame",
                       ("-ar", "8000", "-ac", "1", "-write_xing", "0", "-id3v2_version", "0"))[:MAX_SEED])
    write("ac3", "ac3-stereo.ac3", audio_stream(tmp, "a.ac3", "ac3", "ac3", ("-ac", "2", "-b:a", "96k"))[:MAX_SEED])
    write("ac3", "ac3-5.1.ac3",
          audio_stream(tmp, "b.ac3", "ac3", "ac3", ("-af", "aformat=channel_layouts=5.1", "-b:a", "192k"))[:MAX_SEED])
    write("ac3", "eac3-stereo.eac3", audio_stream(tmp, "a.eac3", "eac3", "eac3", ("-ac", "2", "-b:a", "96k"))[:MAX_SEED])
    # LATM: LOAS frames (sync 0x2B7, 13-bit length) from ffmpeg's muxer, the
    # AudioMuxElements cut out and framed for the target (mode 0: in-band
    # configuration; fragments of 2-byte length and bytes).
    loas = audio_stream(tmp, "a.latm", "latm", "aac", ("-ac", "2"))
    fragments, at = [], 0
    while at + 3 <= len(loas) and len(fragments) < 6:
        length = ((loas[at + 1] & 0x1F) << 8) | loas[at + 2]
        fragments.append(loas[at + 3:at + 3 + length])
        at += 3 + length
    write("latm", "loas-aac-stereo.latm",
          b"\x00" + b"".join(struct.pack(">H", len(p)) + p for p in fragments))


def seeds_video_headers(tmp):
    m2v = os.path.join(tmp, "a.m2v")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "2", "-c:v", "mpeg2video", "-f",
           "mpeg2video", m2v)
    with open(m2v, "rb") as f:
        write("video_headers", "mpeg2-sequence.m2v", f.read()[:MAX_SEED])
    h264 = os.path.join(tmp, "a.h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bsf:v",
           "h264_mp4toannexb", "-f", "h264", h264)
    with open(h264, "rb") as f:
        write("video_headers", "x264-annexb.h264", f.read()[:MAX_SEED])
    for codec, name in (("libvpx", "vp8"), ("libvpx-vp9", "vp9")):
        ivf = os.path.join(tmp, name + ".ivf")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "1", "-c:v", codec, "-b:v", "100k",
               "-f", "ivf", ivf)
        with open(ivf, "rb") as f:
            data = f.read()
        # IVF: 32-byte file header, then a 12-byte header per frame.
        frame_size = struct.unpack("<I", data[32:36])[0]
        write("video_headers", name + "-key.frame", data[44:44 + min(frame_size, MAX_SEED)])


# Published example sections: splice_insert (out, with break duration),
# time_signal with a segmentation descriptor, splice_insert immediate, and a
# splice_null.
SCTE35_SECTIONS = {
    "splice-insert-out.bin": "/DAvAAAAAAAA///wFAVIAACPf+/+c2nALv4AUsz1AAAAAAAKAAhDVUVJAAABNWLbowo=",
    "time-signal-segmentation.bin":
        "/DA0AAAAAAAA///wBQb+cr0AUAAeAhxDVUVJSAAAjn/PAAGlmbAICAAAAAAsoKGKNAIAmsnRfg==",
    "splice-insert-immediate.bin": "/DAgAAAAAAAAAP/wDwUAAAABf//+AA27oAAAAAAAAJZEVCI=",
    "splice-null.bin": "/DARAAAAAAAAAP/wAAAAAHpPv/8=",
}


def splice_section(command_type, command, section_length=None):
    """A splice_info_section of one command with its CRC; section_length,
    when given, is written instead of the true one."""
    out = bytearray([0xFC, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xF0, len(command), command_type])
    out += command + b"\x00\x00"
    length = len(out) + 4 - 3 if section_length is None else section_length
    out[1] = 0x30 | (length >> 8)
    out[2] = length & 0xFF
    crc = 0xFFFFFFFF
    for byte in out:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return bytes(out) + crc.to_bytes(4, "big")


def splice_insert(event_id, out_of_network=True, duration=None, cancel=False):
    command = event_id.to_bytes(4, "big")
    if cancel:
        return splice_section(5, command + b"\xff")
    flags = 0x40 | (0x80 if out_of_network else 0) | (0x20 if duration is not None else 0) | 0x10 | 0x0F
    command += b"\x7f" + bytes([flags])
    if duration is not None:
        command += (0xFE00000000 | duration).to_bytes(5, "big")
    command += b"\x00\x00\x00\x00"  # unique_program_id, avail_num, avails_expected
    return splice_section(5, command)


def time_signal(pts):
    return splice_section(6, (0xFE00000000 | pts).to_bytes(5, "big"))


def seeds_scte35(_tmp):
    for name, text in SCTE35_SECTIONS.items():
        write("scte35", name, base64.b64decode(text))
    write("scte35", "insert-repeated-then-cancelled.bin",
          splice_insert(7, duration=2700000) + splice_insert(7, duration=2700000) + splice_insert(7, cancel=True))
    write("scte35", "insert-out-in-time-signal.bin",
          splice_insert(8) + splice_insert(8, out_of_network=False) + time_signal(900000))
    write("scte35", "section-length-past-the-end.bin", splice_insert(9, duration=90000)[:-6])


def seeds_config_file(_tmp):
    shutil.copy(os.path.join(ROOT, "conf", "tarvex.conf"), os.path.join(CORPUS, "config_file", "tarvex.conf"))


def capture_requests(client_commands):
    """The bytes each client command sends to a loopback listener that
    answers nothing and closes after the request head (and any body)."""
    import socket
    import threading
    captured = []
    for command in client_commands:
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        port = server.getsockname()[1]
        got = []

        def serve():
            conn, _ = server.accept()
            server.close()  # a client that tries again fails at once
            conn.settimeout(2)
            data = b""
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            got.append(data)
            conn.close()

        thread = threading.Thread(target=serve)
        thread.start()
        subprocess.run([part.replace("PORT", str(port)) for part in command], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20)
        thread.join()
        captured.append(got[0])
    return captured


def seeds_http(tmp):
    body = os.path.join(tmp, "body.json")
    with open(body, "w") as f:
        f.write('{"stream":"a","bitrate":[1,2,3]}')
    commands = {
        "curl-get.http": ["curl", "-s", "-m", "3", "http://127.0.0.1:PORT/live/stream1/playlist.m3u8?token=abc&x=1"],
        "curl-range.http": ["curl", "-s", "-m", "3", "-r", "100-199", "-H", "If-Modified-Since: Sun, 06 Nov 1994 "
                            "08:49:37 GMT", "-H", "X-Forwarded-For: 203.0.113.9, 10.0.0.1",
                            "http://127.0.0.1:PORT/vod/mp4:movie.mp4/media_0.ts"],
        "curl-head.http": ["curl", "-s", "-m", "3", "-I", "http://127.0.0.1:PORT/crossdomain.xml"],
        "curl-options.http": ["curl", "-s", "-m", "3", "-X", "OPTIONS", "-H", "Origin: https://player.example",
                              "http://127.0.0.1:PORT/live/stream1/manifest.mpd"],
        "curl-post.http": ["curl", "-s", "-m", "3", "-H", "Content-Type: application/sdp", "--data-binary",
                           "@" + body, "http://127.0.0.1:PORT/whip/live/stream1"],
        "curl-chunked.http": ["curl", "-s", "-m", "3", "-H", "Transfer-Encoding: chunked", "--data-binary",
                              "@" + body, "http://127.0.0.1:PORT/api/v1/streams"],
        "curl-websocket.http": ["curl", "-s", "-m", "3", "--http1.1", "-H", "Connection: Upgrade", "-H",
                                "Upgrade: websocket", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                "-H", "Sec-WebSocket-Version: 13", "http://127.0.0.1:PORT/live/stream1.ws"],
        "ffmpeg-get.http": ["ffmpeg", "-hide_banner", "-loglevel", "quiet", "-rw_timeout", "2000000", "-i",
                            "http://127.0.0.1:PORT/live/stream1/chunklist.m3u8", "-f", "null", "-"],
    }
    captured = capture_requests(list(commands.values()))
    for name, data in zip(commands, captured):
        # The target's first byte picks the cut of the first read.
        write("http_request", name, b"\x40" + data[:MAX_SEED])
    # An Icecast source client's request (as ffmpeg's icecast output sends it).
    write("http_request", "icecast-put.http",
          b"\x40PUT /radio HTTP/1.1\r\nTransfer-Encoding: chunked\r\nUser-Agent: Lavf/59.27.100\r\n"
          b"Accept: */*\r\nConnection: close\r\nHost: 127.0.0.1:8000\r\nIcy-MetaData: 1\r\n"
          b"Authorization: Basic c291cmNlOnB3\r\nContent-Type: audio/mpeg\r\nIce-Public: 1\r\n"
          b"Ice-Name: Radio\r\nIce-Genre: Talk\r\nExpect: 100-continue\r\n\r\n")
    # Two requests in one read.
    write("http_request", "pipelined.http", b"\x00" + captured[0] + captured[2])
    # A WHIP resource ended, and an offer with its credentials in the query.
    write("http_request", "whip-delete.http",
          b"\x40DELETE /live/w1?whipsign=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          b"Origin: https://publisher.example\r\n\r\n")
    write("http_request", "whip-offer.http",
          b"\x40POST /live/w1?whipauth=u:p&publishsign=s&videocodecs=h264 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          b"Content-Type: application/sdp\r\nContent-Length: 10\r\n\r\nv=0\r\ns=-\r\n")

    responses = {
        "plain.http": b"HTTP/1.1 200 OK\r\nServer: origin\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                      b"Content-Length: 23\r\nConnection: keep-alive\r\n\r\n#EXTM3U\n#EXT-X-VERSION:3\n",
        "chunked.http": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/xml\r\n\r\n"
                        b"5\r\nhello\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\n",
        "partial.http": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-109/1000\r\n"
                        b"Content-Length: 10\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n0123456789",
        "redirect.http": b"HTTP/1.1 302 Found\r\nLocation: /live/other/playlist.m3u8?x=1\r\nContent-Length: 0\r\n\r\n",
        "icy.http": b"ICY 200 OK\r\nicy-name: Radio\r\nicy-genre: Talk\r\nicy-br: 128\r\nicy-pub: 1\r\n"
                    b"icy-metaint: 16000\r\nContent-Type: audio/mpeg\r\n\r\n\xff\xfb\x90\x64",
        "close-delimited.http": b"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n\x47\x40\x00\x10",
    }
    for name, data in responses.items():
        write("http_response", name, b"\x4f" + data)


def seeds_settings_json(_tmp):
    folder = os.path.join(CORPUS, "settings_json")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.path.join(ROOT, "tests", "panel", "fixtures", "sync_response.json"), folder)
    shutil.copy(os.path.join(ROOT, "conf", "default-rules.conf"), folder)
    # MPEG-TS "Cameras" and "Streams": every camera form, then wrong types
    # and hostile strings (quotes, backslashes, control bytes, huge numbers).
    cameras = [
        {"id": "c1", "protocol": "udp", "ip": "239.255.1.1", "port": 5000, "miface": "127.0.0.1",
         "sourceaddr": "127.0.0.1", "reuse": "false"},
        {"id": "h", "protocol": "hls", "url": "http://127.0.0.1/a.m3u8", "probe_interval": 60,
         "fallback_urls": ["http://127.0.0.1/b.ts", {"url": "http://127.0.0.1/c.m3u8", "protocol": "hls"}]},
        {"id": "s", "rid": "r1", "protocol": "srt", "receive_mode": "rendezvous", "ip": "10.0.0.1", "port": 9000,
         "rendezvous_ip": "10.0.0.2", "rendezvous_port": 9001,
         "parameters": [{"name": "passphrase", "value": "0123456789"}, {"name": "latency", "value": "200"}],
         "redundancy_addresses": [{"address": "10.0.0.3", "port": 9002}]},
    ]
    streams = [
        {"id": "s1", "app": "live", "stream": "u1", "video": {"cam": "c1", "pid": 256, "index": 0},
         "audio": {"cam": "c1", "pid": 257}},
        {"id": "r1", "app": "live", "stream": "raw", "cam": "c1"},
    ]
    hostile_cameras = [
        {"id": "q\"\\\u0001/", "ip": "a\"b", "port": "70000", "reuse": {"x": 1}, "protocol": 5,
         "probe_interval": -1e300, "parameters": "x", "fallback_urls": [7, None, {"url": ["x"]}],
         "redundancy_addresses": [1, {"port": "p"}]},
        5, None, "cam", [],
    ]
    hostile_streams = [
        {"id": ["x"], "app": None, "stream": 1.5, "video": "c1", "audio": {"cam": {"a": 1}, "pid": 1e20,
                                                                        "index": "-7"}, "cam": True},
        "s", 0,
    ]
    sections = {
        "mpegts_sections.json": {"CamerasHash": "c1", "Cameras": cameras, "StreamsHash": "s1", "Streams": streams},
        "mpegts_hostile.json": {"CamerasHash": "c\"2", "Cameras": hostile_cameras, "StreamsHash": "s\\2",
                                "Streams": hostile_streams},
        "mpegts_wrong_types.json": {"CamerasHash": 7, "Cameras": {"id": "x"}, "StreamsHash": ["s"],
                                    "Streams": "none"},
        # The panel's own members: its endpoint list and its log buffer.
        "panel_sync.json": {"PanelSyncSettings": {"hash": "5", "SyncDomains": [
            {"domain": "a.example"}, {"domain": "b.example", "port": 8443}, {"port": 0}, {"domain": ""}, {},
            {"domain": "q\"\\\u0001", "port": 70000}, 7, "x", None]},
            "LogDetails": {"LogLevel": "all", "LogKind": "qorauth", "LogInterval": 3600, "LogMaxLines": 5000}},
        "panel_wrong_types.json": {"PanelSyncSettings": [{"domain": "a"}], "LogDetails": "all",
                                   "LogRequested": "yes", "DvrTimelineRequested": [1, None, "live/a"]},
        # Ingest, delivery and re-publishing: listen interfaces, pulls, push
        # rules and the Icecast headers, then hostile and wrong-typed forms.
        "delivery_sections.json": {
            "RtspSettings": {"hash": "r1", "interfaces": [{"ip": "127.0.0.1", "port": 8554}, {"ip": "", "port": 1},
                                                          {"ip": "*", "port": 65535}]},
            "IcecastSettings": {"hash": "i1", "interfaces": [{"ip": "*", "port": 8000, "ssl": True}]},
            "RtmpSettings": {"hash": "m1", "interfaces": [{"ip": "*", "port": 1935, "ssl": True}],
                             "chunk_count": 2000, "dash_template": "number", "protocols": ["HLS", "DASH", "FOO"],
                             "InterleavedCompensation": 5,
                             "abr": [{"app": "live", "streams": [{"app": "live"}, {"app": "live", "stream": "a"}]},
                                     {"stream": "x"}]},
            "RtmpPublishSettings": {"hash": "p1", "settings": [
                {"id": "a", "src_app": "live", "dest_addr": "127.0.0.1", "dest_port": 1935},
                {"id": "a", "src_app": "live", "dest_addr": "127.0.0.1", "dest_port": 1935},
                {"id": "b", "src_app": "live", "dest_addr": "127.0.0.1", "dest_port": 65535}, None, 5]},
            "RtspPublishSettings": {"hash": "p2", "settings": []},
            "HlsPublishSettings": {"hash": "h1", "settings": [
                {"id": "h", "app": "live", "stream": "s", "url": "http://127.0.0.1/push"},
                {"id": "n", "app": "live", "stream": "s"}, None, "x"]},
            "LivePullSettings": {"hash": "l1", "streams": [
                {"id": "p", "protocol": "RTSP", "url": "rtsp://127.0.0.1/a", "urls": ["rtsp://b", "rtsp://c"],
                 "RtspSettings": {"mode": "TCP", "http_proxy": "127.0.0.1:3128"}},
                {"id": "q", "protocol": "rtmp", "url": "rtmp://127.0.0.1/a"}, {"id": "r", "RtspSettings": 3}]},
            "ManagedTasks": [{"id": "t"}],
            "IcecastStreamSettings": {"hash": "s1", "settings": [
                {"stream_name": "live/radio", "params": [
                    {"name": "icy-name", "value": "Radio \"One\""}, {"name": "icy-pub", "value": "1"},
                    {"name": "icy-private", "value": "x"}, {"name": "ICY-GENRE", "value": "jazz"},
                    {"name": "icy-genre", "value": "a\r\nX-Injected: 1"}, {"name": "icy-url", "value": ""}]},
                {"stream_name": "", "params": []}, None, 7]},
        },
        "delivery_wrong_types.json": {
            "RtspSettings": "x", "IcecastSettings": [1], "HlsPublishSettings": {"hash": 5, "settings": {"id": 1}},
            "LivePullSettings": {"streams": "none"}, "IcecastStreamSettings": {"settings": "x"},
            "RtmpPublishSettings": 1, "ManagedTasks": None},
    }
    for name, members in sections.items():
        body = {"SyncResponse": dict({"status": "success"}, **members)}
        write("settings_json", name, json.dumps(body).encode())
    seeds_settings_json_outputs(_tmp)


def seeds_settings_json_outputs(_tmp):
    # Aliases, data slices, user actions, DVR, MPEG-TS outputs and the four
    # transcoder sections: each well formed, then with wrong types and
    # hostile texts (quotes, backslashes, bad patterns).
    element = {"id": "e", "hash": "h", "scenario_id": "s", "filterchain": "split",
               "inputs": [{"id": "i", "app": "live", "stream": "cam", "decoder": "NVENC", "gpu": "0",
                           "forward_scte35": True, "params": [{"name": "a", "value": "1"}],
                           "filter": {"width": 1280, "height": 720, "mode": "GE"}},
                          {"id": "f", "file_name": "/m.mp4", "stream_id": "0", "origin_fps": "25"}],
               "outputs": [{"id": "o", "stream": "{STREAM}_1", "codec": "h264", "encoder": "libx264",
                            "key_frame_alignment": "interval", "key_frame_alignment_value": 2000},
                           {"id": "o2", "stream": "b", "codec": "aac", "encoder": "aac", "sync_stream": "video_to_audio"}]}
    sections = {
        "aliases.json": {"Aliases": {"hash": "a\"1", "settings": [
            {"app": "live", "protocols": ["HTTP", "RTMP", "rtsp"],
             "mappings": [{"app": "live2", "type": "string"}, {"app": "^cam\\d+", "type": "regexp"},
                          {"app": "(", "type": "regexp"}, 5]}, None, 3]}},
        "data_slices.json": {"DataSlicesInfo": {"hash": "d1", "data_slices": [
            {"id": "all", "tz": 60}, {"id": "none", "rules": []},
            {"id": "r", "rules": [{"incl": True, "app": "^live$"}, {"incl": False, "strm": "^test"},
                                  {"incl": "yes", "app": "("}, 7]}, {"tz": 1}, "x"]}},
        "user_actions.json": {"UserActions": [{"id": "1", "action": "deleteDvrArchive", "stream": "live/t"},
                                              {"action": "other"}, None, 1]},
        "dvr.json": {"DvrSettings": {"hash": "v", "full_dvr_report": True, "settings": [
            {"app": "live", "stream": "t", "path": "/tmp/dvr", "max_size": 10, "min_free_space_percents": 150,
             "cleanup_older_than": 2}, {"stream": "noapp"}, {"app": "x", "min_free_space_percents": -5}]}},
        "udp_senders.json": {"UDPSenderSettings": {"hash": "u", "settings": [
            {"id": "o1", "ip": "127.0.0.1", "port": 5000, "ttl": 300, "protocol": "srt",
             "src": [{"app": "live", "stream": "t", "pmt_pid": 4096, "v_pid": 256, "a_pid": 257,
                      "program_number": 1}]},
            {"id": "o2", "ip": "127.0.0.1", "port": 5001, "cam": "c1", "src": [], "mux_rate": "0"},
            {"id": "o3", "ip": "127.0.0.1", "port": 5002, "max_cbr_buffer": "1000", "mux_rate": "5000000",
             "start_cbr_buffer": "1000"}]}},
        "transcoder.json": {
            "VideoEncodersInfo": {"hash": "v1", "encoders": [element, {"id": "p", "passthrough": True,
                                                                      "inputs": [{"app": "a", "stream": "s"}],
                                                                      "outputs": [{"id": "o", "stream": "x"}]}]},
            "AudioEncodersInfo": {"hash": "a1", "encoders": [element, 5, None]},
            "EncoderScenariosInfo": {"hash": "s1", "settings": [{"id": "1", "name": "n\"", "description": "d"},
                                                               {"name": "no id"}]},
            "StreamOverrideSettings": {"hash": "o1", "settings": [
                {"stream": "s"}, {"app": "a", "stream": "s"},
                {"over_app": "x", "over_stream": "y", "emergency": True, "params": [{"name": "p", "value": "1"}]}]}},
        "transcoder_types.json": {"VideoEncodersInfo": [1], "AudioEncodersInfo": {"encoders": {"a": 1}},
                                  "EncoderScenariosInfo": "x", "StreamOverrideSettings": {"settings": [None, 2]},
                                  "Aliases": [], "DataSlicesInfo": 5, "UserActions": {"action": "x"}},
    }
    for name, members in sections.items():
        body = {"SyncResponse": dict({"status": "success"}, **members)}
        write("settings_json", name, json.dumps(body).encode())


def seeds_panel_replies(_tmp):
    # The recovery reply and the logger reply (see panel_replies.cc).
    replies = {
        "unknown.json": {"status": "unknown"},
        "success.json": {"result": 1, "status": "success"},
        "other_status.json": {"status": ["x"], "token": "t"},
        "logger.json": {"LogLevel": "error", "LogKind": "all", "LogInterval": 5, "LogMaxLines": -1, "x": [1]},
        "logger_types.json": {"LogLevel": 7, "LogKind": None, "LogInterval": "40", "LogMaxLines": 1e300},
    }
    for name, body in replies.items():
        write("panel_replies", name, json.dumps(body).encode())
    write("panel_replies", "not_json.txt", b"{not json")
    write("panel_replies", "array.json", b"[1,2]")


def seeds_publish_sign(_tmp):
    # The first byte picks the form (see publish_sign.cc): 0 a service
    # answer, odd a decoded signature text, even the raw URL parameter.
    import base64
    import hashlib
    import urllib.parse

    def signed(id_, path, password, ip=""):
        digest = base64.b64encode(hashlib.md5((id_ + path + password + ip).encode()).digest()).decode()
        return "id=" + id_ + "&sign=" + digest + ("&ip=" + ip if ip else "")

    texts = {
        "valid.txt": signed("cam1", "/live/t", "secret"),
        "valid_ip.txt": signed("cam1", "/live/t", "secret", "127.0.0.1"),
        "other_ip.txt": signed("cam1", "/live/t", "secret", "10.0.0.1"),
        "other_stream.txt": signed("cam1", "/live/cam2", "secret"),
        "one_member.txt": "id=cam1",
        "four_members.txt": signed("cam1", "/live/t", "secret", "1") + "&x=2",
        "empty_values.txt": "id=&sign=&ip=",
    }
    for name, text in texts.items():
        write("publish_sign", name, b"\x01" + text.encode())
    raw = urllib.parse.quote(base64.b64encode(signed("cam1", "/live/t", "secret").encode()).decode(), safe="")
    write("publish_sign", "raw_valid.txt", b"\x02" + raw.encode())
    write("publish_sign", "raw_bad_escape.txt", b"\x02abc%zz")
    write("publish_sign", "raw_long.txt", b"\x02" + b"QUFB" * 200)
    answers = {
        "answer.json": {"PublishAuthResponse": [{"seq": 0, "status": "success"}, {"seq": "7", "status": "no"}]},
        "answer_extra.json": {"PublishAuthResponse": [], "status": "x"},
        "answer_types.json": {"PublishAuthResponse": [None, 5, {"seq": -1, "status": ""}, {"seq": 14}]},
        "answer_object.json": {"PublishAuthResponse": {"seq": 0}},
    }
    for name, body in answers.items():
        write("publish_sign", name, b"\x00" + json.dumps(body).encode())
    write("publish_sign", "answer_not_json.txt", b"\x00nope")


def flv_records(path, max_bytes):
    """An FLV from ffmpeg as live_packager records (see live_packager.cc)."""
    with open(path, "rb") as f:
        data = f.read()
    out = bytearray()
    mp3_announced = False
    at = 13
    while at + 11 <= len(data) and len(out) < max_bytes:
        tag_type = data[at]
        size = int.from_bytes(data[at + 1:at + 4], "big")
        timestamp = int.from_bytes(data[at + 4:at + 7], "big") | (data[at + 7] << 24)
        body = data[at + 11:at + 11 + size]
        at += 11 + size + 4
        kind, composition, payload = None, 0, b""
        if tag_type == 9 and len(body) >= 5 and body[0] & 0x0F == 7:
            key = 0x80 if body[0] >> 4 == 1 else 0
            composition = int.from_bytes(body[2:5], "big")
            payload = body[5:]
            kind = {0: 0, 1: 1 | key}.get(body[1])
        elif tag_type == 8 and len(body) >= 2 and body[0] >> 4 == 10:
            kind, payload = (2 if body[1] == 0 else 3), body[2:]
        elif tag_type == 8 and len(body) >= 1 and body[0] >> 4 == 2:
            if not mp3_announced:
                out += bytes([8]) + bytes(9)  # the MP3 setter, no bytes
                mp3_announced = True
            kind, payload = 3, body[1:]
        if kind is None:
            continue
        out += bytes([kind]) + timestamp.to_bytes(4, "big") + composition.to_bytes(3, "big")
        out += len(payload).to_bytes(2, "big") + payload
    return bytes(out)


def seeds_live_packager(tmp):
    flv = os.path.join(tmp, "a.flv")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=160x120:r=10", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", "2.5", "-c:v", "libx264", "-g", "10", "-b:v", "40k",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k", "-f", "flv", flv)
    write("live_packager", "ffmpeg-h264-aac.rec", b"\x00" + flv_records(flv, 32768))
    write("live_packager", "ffmpeg-h264-aac-fmp4.rec", b"\x02" + flv_records(flv, 16384))
    mp3 = os.path.join(tmp, "b.flv")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:a", "libmp3lame", "-b:a",
           "32k", "-f", "flv", mp3)
    write("live_packager", "ffmpeg-mp3.rec", b"\x01" + flv_records(mp3, 8192))
    write("live_packager", "ffmpeg-h264-aac-side-data.rec", b"\x09" + side_data_records(flv, 24576))


def seeds_dvr_writer(tmp):
    """live_packager's records behind a settings byte (see dvr_writer.cc):
    H.264 and AAC cut on 1-s slots with markers and subtitles recorded, the
    same with the period rules on, and MP3."""
    flv = os.path.join(tmp, "dvr.flv")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=160x120:r=10", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", "3.5", "-c:v", "libx264", "-g", "10", "-b:v", "40k",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k", "-f", "flv", flv)
    write("dvr_writer", "ffmpeg-h264-aac-side-data.rec", bytes([1 << 5 | 4 | 8 | 16]) + side_data_records(flv, 24576))
    write("dvr_writer", "ffmpeg-h264-aac-rules.rec", bytes([2 << 5 | 1 | 2]) + flv_records(flv, 16384))
    mp3 = os.path.join(tmp, "dvr.mp3.flv")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2.5", "-c:a", "libmp3lame", "-b:a",
           "32k", "-f", "flv", mp3)
    write("dvr_writer", "ffmpeg-mp3.rec", bytes([1 << 5]) + flv_records(mp3, 8192))


def side_record(kind, timestamp, payload):
    return bytes([kind]) + timestamp.to_bytes(4, "big") + bytes(3) + len(payload).to_bytes(2, "big") + payload


def side_data_records(flv, max_bytes):
    """The FLV's records with side data between them: titles, ICY blocks,
    SCTE-35 sections, a DVB subtitle and KLV (kinds 11 to 15)."""
    title = amf_string("onMetaData") + b"\x08" + (2).to_bytes(4, "big")
    title += amf_key("StreamTitle") + amf_string("Artist - Song") + amf_key("StreamUrl") + amf_string("")
    title += b"\x00\x00\x09"
    icy = b"StreamTitle='Raw';".ljust(32, b"\x00")
    subtitle = bytes([10, 0x59, 0x08]) + b"eng" + bytes([0x10, 0x00, 0x01, 0x00, 0x01])
    subtitle += bytes([0x20, 0x00, 0x0F, 0x10, 0x00, 0x01, 0x00, 0x02, 0x05, 0x00, 0x0F, 0x80, 0x00, 0x01, 0x00,
                       0x00, 0xFF])
    klv = bytes([3]) + bytes.fromhex("060e2b34020b01010e01030101000000") + b"\x04\x01\x02\x03\x04"
    side = [side_record(11, 0, title), side_record(12, 0, icy), side_record(12, 0, b"x" * 20),
            side_record(13, 500, splice_insert(2, duration=2700000)), side_record(14, 600, subtitle),
            side_record(15, 700, klv), side_record(13, 900, time_signal(90000)),
            side_record(13, 1000, splice_insert(2, out_of_network=False)),
            side_record(13, 1100, splice_insert(3)[:-4] + bytes(150)), side_record(11, 1200, title)]
    return b"".join(side) + flv_records(flv, max_bytes)


def rtmp_chunk_flood():
    """For rtmp_camera: after the handshake, 1 MB of type-0 chunk headers,
    each announcing a 10 MB video message on a chunk stream of its own, with
    one 128-byte chunk of body each. The connection must stay within its
    caps on chunk streams and partly received bodies (no gigabytes held)."""
    out = bytearray(b"\x3f\x03")  # reads of 256 bytes
    out += b"\x03" + bytes(4) + bytes(4) + bytes((i * 7) & 0xFF for i in range(1528))  # C0 C1
    out += bytes(1536)  # C2
    chunk_stream = 3
    while len(out) < 1048576:
        if chunk_stream < 64:
            basic = bytes([chunk_stream])
        elif chunk_stream < 320:
            basic = bytes([0, chunk_stream - 64])
        else:
            basic = bytes([1]) + (chunk_stream - 64).to_bytes(2, "little")
        out += basic + bytes(3) + (10485760).to_bytes(3, "big")[-3:] + b"\x09" + (1).to_bytes(4, "little")
        out += bytes(128)
        chunk_stream = chunk_stream + 1 if chunk_stream < 65599 else 3
    return bytes(out)


def amf_string(text):
    data = text.encode()
    return b"\x02" + len(data).to_bytes(2, "big") + data


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


def amf_key(name):
    return len(name).to_bytes(2, "big") + name.encode()


def rtmp_message(chunk_stream, message_type, body, stream_id=0, timestamp=0):
    """One message in 128-byte chunks: a type-0 header, then type-3 ones."""
    out = bytearray([chunk_stream]) + timestamp.to_bytes(3, "big") + len(body).to_bytes(3, "big")
    out += bytes([message_type]) + stream_id.to_bytes(4, "little")
    for at in range(0, len(body), 128):
        if at:
            out += bytes([0xC0 | chunk_stream])
        out += body[at:at + 128]
    return bytes(out)


def rtmp_metadata_numbers():
    """For rtmp_camera: a publish whose onMetaData messages give every
    number the packager turns into an integer (width, height, the data
    rates, sample rate, channels) as 1e300, -1e300, infinities and NaN, as
    numbers and as numeric text. None may reach a conversion to integer."""
    out = bytearray(b"\x00\xff")  # reads of 256 bytes
    out += b"\x03" + bytes(4) + bytes(4) + bytes((i * 7) & 0xFF for i in range(1528))  # C0 C1
    out += bytes(1536)  # C2
    connect = amf_string("connect") + amf_number(1) + b"\x03" + amf_key("app") + amf_string("live")
    connect += amf_key("tcUrl") + amf_string("rtmp://127.0.0.1/live") + b"\x00\x00\x09"
    out += rtmp_message(3, 20, connect)
    out += rtmp_message(3, 20, amf_string("createStream") + amf_number(2) + b"\x05")
    out += rtmp_message(4, 20, amf_string("publish") + amf_number(3) + b"\x05" + amf_string("n") +
                        amf_string("live"), stream_id=1)
    keys = ["width", "height", "videodatarate", "audiodatarate", "audiosamplerate", "audiochannels"]
    bad = [amf_number(v) for v in (1e300, -1e300, float("inf"), float("-inf"), float("nan"))]
    bad += [amf_string(t) for t in ("1e300", "1.7e308", "-1.7e308")]
    for value in bad:
        body = amf_string("@setDataFrame") + amf_string("onMetaData") + b"\x08" + len(keys).to_bytes(4, "big")
        for key in keys:
            body += amf_key(key) + value
        out += rtmp_message(5, 18, body + b"\x00\x00\x09", stream_id=1)
        # The same numbers beside good ones: each rate alone.
        for key in keys:
            body = amf_string("onMetaData") + b"\x03" + amf_key("width") + amf_number(1280)
            body += amf_key("height") + amf_number(720) + amf_key(key) + value
            out += rtmp_message(5, 18, body + b"\x00\x00\x09", stream_id=1)
    return bytes(out)


def seeds_rtmp_probes(_tmp):
    folder = os.path.join(HERE, "regressions", "rtmp_camera")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "memory-bound-chunk-stream-flood"), "wb") as f:
        f.write(rtmp_chunk_flood())
    with open(os.path.join(folder, "ub-metadata-numbers-out-of-range"), "wb") as f:
        f.write(rtmp_metadata_numbers())


# RFC 7541 Appendix C, in order within each group.
HPACK_EXAMPLES = {
    "c2": (4096, ["400a637573746f6d2d6b65790d637573746f6d2d686561646572", "040c2f73616d706c652f70617468",
                  "100870617373776f726406736563726574", "82"]),
    "c3": (4096, ["828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
                  "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"]),
    "c4": (4096, ["828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
                  "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"]),
    "c5": (256, ["4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e"
                 "1768747470733a2f2f7777772e6578616d706c652e636f6d", "4803333037c1c0bf",
                 "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d"
                 "4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273"
                 "696f6e3d31"]),
    "c6": (256, ["488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97"
                 "c8e9ae82ae43d3", "4883640effc1c0bf",
                 "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd"
                 "5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"]),
}


def hpack_input(capacity, blocks):
    """The hpack target's input: a capacity byte, then length-prefixed blocks
    (a length byte of 255 is followed by a two-byte length)."""
    out = bytearray([255 if capacity >= 4096 else capacity // 16])
    for block in blocks:
        if len(block) < 255:
            out += bytes([len(block)]) + block
        else:
            out += b"\xff" + len(block).to_bytes(2, "big") + block
    return bytes(out)


def seeds_hpack(_tmp):
    # The Debian package installs into the system interpreter.
    sys.path.append("/usr/lib/python3/dist-packages")
    import hpack  # pylint: disable=import-outside-toplevel

    for name, (capacity, blocks) in HPACK_EXAMPLES.items():
        write("hpack", "rfc7541-%s.bin" % name, hpack_input(capacity, [bytes.fromhex(b) for b in blocks]))

    def requests(msn):
        path = "/live/camera1/chunklist_w1234.m3u8?_HLS_msn=%d&_HLS_part=%d" % (msn, msn % 4)
        curl = [(":method", "GET"), (":path", path), (":scheme", "https"), (":authority", "stream.example.com:8443"),
                ("user-agent", "curl/7.88.1"), ("accept", "*/*")]
        nghttp = [(":method", "GET"), (":path", path), (":scheme", "https"), (":authority", "stream.example.com"),
                  ("accept", "*/*"), ("accept-encoding", "gzip, deflate"), ("user-agent", "nghttp2/1.52.0")]
        browser = [(":method", "GET"), (":authority", "stream.example.com"), (":scheme", "https"),
                   (":path", path + "&tarvexsessionid=8812734"),
                   ("sec-ch-ua", '"Chromium";v="120", "Not?A_Brand";v="24"'), ("sec-ch-ua-mobile", "?0"),
                   ("user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                  "Chrome/120.0.0.0 Safari/537.36"),
                   ("sec-ch-ua-platform", '"Linux"'), ("accept", "*/*"), ("origin", "https://player.example.com"),
                   ("sec-fetch-site", "same-site"), ("sec-fetch-mode", "cors"), ("sec-fetch-dest", "empty"),
                   ("referer", "https://player.example.com/"), ("accept-encoding", "gzip, deflate, br"),
                   ("accept-language", "en-US,en;q=0.9")]
        return {"curl": curl, "nghttp": nghttp, "browser": browser}

    for client in ("curl", "nghttp", "browser"):
        encoder = hpack.Encoder()
        blocks = [encoder.encode(requests(msn)[client], huffman=True) for msn in range(100, 104)]
        write("hpack", "%s-requests.bin" % client, hpack_input(4096, blocks))


def seeds_hpack_probes(_tmp):
    folder = os.path.join(HERE, "regressions", "hpack")
    os.makedirs(folder, exist_ok=True)

    def probe(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    # 1 MB of size updates (to 4096 and to 0), in blocks of 64 KB that each
    # end with a field: every Decode call walks 16384 of them.
    block = b"\x3f\xe1\x1f\x20" * 16383 + b"\x82"
    probe("size-update-flood", hpack_input(4096, [block] * 16))
    # 5000 indexed fields in one block: the 4096-byte output fills up.
    probe("indexed-5000", hpack_input(4096, [b"\x82" * 2500 + b"\xbe" * 2500]))
    # Integers with long continuation runs in an index, a size update, a
    # string length and a name index, then a 60 KB run.
    runs = [b"\xff" + b"\x80" * 200 + b"\x00", b"\x3f" + b"\xff" * 200 + b"\x01",
            b"\x00\x7f" + b"\x80" * 200 + b"\x00", b"\x4f" + b"\xff" * 100 + b"\x7f",
            b"\x00\xff" + b"\x81" * 4 + b"\x0f", b"\xff" + b"\xff" * 60000]
    probe("integer-continuation-runs", hpack_input(4096, runs))


def seeds_cache_meta(_tmp):
    """Metadata files as the cache writes them (line order and forms of its
    writer): a whole object with its attributes, a generated live object, a
    fragmented remote file with a mask and fragment times, and the older
    date forms the reader still accepts."""
    files = {
        "whole": "Key: /vod/a/seg1.ts?x=1\nContent-Type: video/mp2t\nSize: 10000\nCapacity: 10000\n"
                 "Cached-Time: 1700000000\nLast-Access-Time: 1700000005\nWidth: 1280\nHeight: 720\n",
        "generated": "Key: /gen/s/index.m3u8\nContent-Type: application/vnd.apple.mpegurl\nSize: 500\n"
                     "Capacity: 500\nCached-Time: 1700000000\nExpiration-Timeout: 45\n"
                     "Last-Access-Time: 1700000000\nSyncedToFmp4AudioChunks: 1\n",
        "fragmented": "Key: /remote/f.mp4\nSize: 8092\nCapacity: 12188\nCached-Time: 1700000000\n"
                      "Last-Access-Time: 1700000000\nAvailabilityMask: 05\nF-0-CT: 1700000000\n"
                      "F-0-LAT: 1700000001\nF-2-CT: 1700000000\nF-2-LAT: 1700000002\nGranularity: 4096\n",
        "older-forms": "Key: /old\r\nSize: 3145728\r\nCapacity: 3145728\r\nCached-Time: 2023-05-01 10:00:00\r\n"
                       "Expiration-Time: 2023-05-02 10:00:00\r\nLast-Access-Time: 2023-05-01 11:00:00\r\n",
        "older-fragments": "Key: /oldf\nSize: 1048576\nCapacity: 3145728\nCached-Time: 1700000000\n"
                           "AvailabilityMask: 01\nFragment-0-Cached-Time: 2023-05-01 10:00:00\n"
                           "Fragment-0-Last-Access-Time: 2023-05-01 10:00:01\n",
    }
    for name, text in files.items():
        write("cache_meta", name, text.encode())
def seeds_mp4_loader(tmp):
    """Whole small files of a few codecs and layouts, and one media segment
    of the server's fragmenter when its build is at hand."""
    video = ("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=8000")
    cases = [
        ("h264-aac-faststart.mp4", ("-t", "0.12", "-c:v", "libx264", "-g", "2", "-c:a", "aac", "-b:a", "8k",
                                    "-movflags", "+faststart")),
        ("h264-aac-moov-last.mp4", ("-t", "0.12", "-c:v", "libx264", "-g", "2", "-c:a", "aac", "-b:a", "8k")),
        ("hevc-ac3.mp4", ("-t", "0.08", "-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v", "hvc1",
                          "-c:a", "ac3", "-b:a", "32k", "-movflags", "+faststart")),
        ("h264-aac.mov", ("-t", "0.12", "-c:v", "libx264", "-c:a", "aac", "-b:a", "8k", "-movflags", "+faststart")),
        ("fragmented.mp4", ("-t", "0.12", "-c:v", "libx264", "-g", "2", "-c:a", "aac", "-b:a", "8k",
                            "-movflags", "+frag_keyframe+empty_moov")),
    ]
    for name, extra in cases:
        path = os.path.join(tmp, name)
        ffmpeg(*video, *extra, path)
        with open(path, "rb") as f:
            data = f.read()
        # A cut file still carries its moov when that comes first.
        write("mp4_loader", name, data[:MAX_SEED])
    tool = os.path.join(os.environ.get("TARVEX_TOOLS_DIR", os.path.join(ROOT, "build", "tests", "tools")),
                        "fmp4_segmenter")
    if os.path.exists(tool):
        flv = os.path.join(tmp, "seg.flv")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x32:rate=4", "-f", "lavfi", "-i", "sine=sample_rate=8000",
               "-t", "2.5", "-c:v", "libx264", "-g", "4", "-crf", "45", "-c:a", "aac", "-b:a", "8k", "-f", "flv", flv)
        out = os.path.join(tmp, "seg")
        os.makedirs(out, exist_ok=True)
        subprocess.run([tool, "flv", flv, out], check=True, stdout=subprocess.DEVNULL)
        for name in ("v_1.m4s", "a_1.m4s", "v_init.mp4"):
            with open(os.path.join(out, name), "rb") as f:
                write("mp4_loader", "fragmenter-" + name, f.read()[:MAX_SEED])


def h2_client_module():
    """python3-h2 of Debian (the interpreter running this may be another)."""
    try:
        import h2.config
        import h2.connection
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        import h2.config
        import h2.connection
    return h2


def h2_frame(frame_type, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([frame_type, flags]) + stream.to_bytes(4, "big") + payload


def seeds_h2_frames(_tmp):
    """For h2_frames: client byte streams as python3-h2 writes them in client
    mode (two control bytes first: cut size and WHIP, then how writes go),
    and in regressions/h2_frames 1 MB floods of frames that each ask the
    server for an answer or are skipped."""
    h2 = h2_client_module()

    def client():
        connection = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        connection.initiate_connection()
        return connection

    def get(connection, stream, path, agent):
        connection.send_headers(stream, [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1:8443"),
                                         (":path", path), ("user-agent", agent), ("accept", "*/*")],
                                end_stream=True)

    seeds = {}
    c = client()
    get(c, 1, "/live/stream/playlist.m3u8", "curl/7.88.1")
    seeds["curl-get"] = (0x07, 0x00, c.data_to_send())
    c = client()
    for stream, weight in ((3, 201), (5, 101), (7, 1), (9, 1), (11, 1)):
        c.prioritize(stream, weight=weight)
    get(c, 13, "/vod/sample.mp4/index.m3u8", "nghttp2/1.52.0")
    c.prioritize(13, weight=16, depends_on=11)
    get(c, 15, "/live/stream/chunks.m3u8?tarvexsessionid=1", "nghttp2/1.52.0")
    seeds["nghttp-gets"] = (0x04, 0x00, c.data_to_send())
    c = client()
    c.send_headers(1, [(":method", "POST"), (":scheme", "https"), (":authority", "127.0.0.1:8443"),
                       (":path", "/live/whip"), ("content-type", "application/sdp"), ("origin", "https://a.test")])
    c.send_data(1, b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" * 20)
    c.send_data(1, b"m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", end_stream=True)
    seeds["whip-post"] = (0x85, 0x00, c.data_to_send())
    c = client()
    get(c, 1, "/a/b/manifest.mpd", "curl/7.88.1")
    c.ping(b"12345678")
    c.ping(b"abcdefgh")
    c.increment_flow_control_window(100000)
    get(c, 3, "/a/b/playlist.m3u8", "curl/7.88.1")
    c.reset_stream(3)
    seeds["ping-window-rst"] = (0x02, 0x23, c.data_to_send())
    seeds["settings-later"] = (0x01, 0x31, client().data_to_send() + h2_frame(4, 0, 0, b"\0\4\0\0\x10\0") +
                               h2_frame(4, 1, 0))
    for name, (cut, writes, data) in seeds.items():
        write("h2_frames", name, bytes([cut, writes]) + data)

    floods = {
        "settings-flood": h2_frame(4, 0, 0),
        "ping-flood": h2_frame(6, 0, 0, b"12345678"),
        "window-update-0-flood": h2_frame(8, 0, 1, bytes(4)),
        "rst-stream-flood": h2_frame(3, 0, 1, b"\0\0\0\x08"),
        "continuation-flood": h2_frame(9, 0, 1, b"c" * 100),
    }
    folder = os.path.join(HERE, "regressions", "h2_frames")
    os.makedirs(folder, exist_ok=True)
    hello = client().data_to_send()
    c = client()
    get(c, 1, "/x", "curl/7.88.1")
    opened = c.data_to_send()
    for name, frame in floods.items():
        # Whole reads, and a transport that takes 5 bytes a write and
        # refuses every third: the output turns busy at once.
        out = bytearray([0x07, 0x21]) + (opened if name == "rst-stream-flood" else hello)
        while len(out) < 1048576:
            out += frame
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes(out))


def record_rtmp_client(port, app, stream, publish, seconds=2.0):
    """What an RTMP server sends a client after S0S1S2: the replies to
    connect, createStream and play (or publish) and, for a play, the media
    that follows, read for a while."""
    import socket
    import time
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(b"\x03" + bytes(1536))
    need = 1 + 2 * 1536
    got = b""
    while len(got) < need:
        part = sock.recv(need - len(got))
        if not part:
            return b""
        got += part
    sock.sendall(got[1:1537])
    connect = amf_string("connect") + amf_number(1) + b"\x03" + amf_key("app") + amf_string(app)
    connect += amf_key("tcUrl") + amf_string("rtmp://127.0.0.1:%d/%s" % (port, app)) + b"\x00\x00\x09"
    sock.sendall(rtmp_message(3, 20, connect))
    sock.sendall(rtmp_message(3, 20, amf_string("createStream") + amf_number(2) + b"\x05"))
    command = amf_string("publish" if publish else "play") + amf_number(0 if publish else 3) + b"\x05"
    command += amf_string(stream) + (amf_string("live") if publish else b"")
    time.sleep(0.5)
    sock.sendall(rtmp_message(8, 20, command, stream_id=1))
    out = b""
    end = time.time() + seconds
    sock.settimeout(0.2)
    while time.time() < end and len(out) < 65536:
        try:
            part = sock.recv(65536)
        except socket.timeout:
            continue
        if not part:
            break
        out += part
    sock.close()
    return out[:65536]


def seeds_rtmp_client(tmp):
    """For rtmp_client: nginx with the RTMP module (when installed) answering
    a pull of what ffmpeg publishes to it, and a push; the first byte picks
    the client (bit 0 set: the push client), the next two the read size."""
    module = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
    if not os.path.exists(module) or not os.path.exists("/usr/sbin/nginx"):
        print("rtmp_client: nginx with the RTMP module not installed, no seeds")
        return
    import socket
    import time
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    prefix = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    with open(os.path.join(prefix, "nginx.conf"), "w") as conf:
        conf.write("load_module %s;\nworker_processes 1;\nerror_log %s/logs/error.log;\npid %s/nginx.pid;\n"
                   "events { worker_connections 64; }\n"
                   "rtmp { server { listen 127.0.0.1:%d; application live { live on; } } }\n"
                   % (module, prefix, prefix, port))
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"), "-g",
                              "daemon off;"])
    source = None
    try:
        time.sleep(1)
        source = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   "testsrc2=s=160x120:r=10", "-f", "lavfi", "-i", "sine=r=44100", "-c:v", "libx264",
                                   "-g", "10", "-b:v", "40k", "-c:a", "aac", "-b:a", "32k", "-t", "10", "-f", "flv",
                                   "rtmp://127.0.0.1:%d/live/t" % port])
        time.sleep(2)
        pull = record_rtmp_client(port, "live", "t", False)
        if pull:
            write("rtmp_client", "nginx-pull-large-reads", b"\x00\x10\x00" + pull)
            write("rtmp_client", "nginx-pull-registered-small-reads", b"\x02\x00\x07" + pull[:8192])
        push = record_rtmp_client(port, "live", "p", True, 1.0)
        if push:
            write("rtmp_client", "nginx-push", b"\x01\x10\x00" + push)
    finally:
        if source:
            source.kill()
            source.wait()
        nginx.terminate()
        nginx.wait()


def record_rtsp_publish(codec_args, seconds="0.6"):
    """What ffmpeg sends when it publishes over RTSP (TCP interleaved) to a
    loopback stand-in that answers 200 to every request: the requests with
    the ANNOUNCE's SDP, then the interleaved RTP and RTCP frames."""
    import socket
    import threading
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    received = bytearray()

    def serve():
        conn, _ = listener.accept()
        conn.settimeout(10)
        pending = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            received.extend(chunk)
            pending += chunk
            while True:
                if pending.startswith(b"$"):
                    if len(pending) < 4:
                        break
                    length = struct.unpack(">H", pending[2:4])[0]
                    if len(pending) < 4 + length:
                        break
                    pending = pending[4 + length:]
                    continue
                end = pending.find(b"\r\n\r\n")
                if end < 0:
                    break
                head = pending[:end].decode("latin-1")
                body_length = 0
                cseq = ""
                transport = ""
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.lower() == "content-length":
                        body_length = int(value)
                    elif name.lower() == "cseq":
                        cseq = value.strip()
                    elif name.lower() == "transport":
                        transport = value.strip()
                if len(pending) < end + 4 + body_length:
                    break
                pending = pending[end + 4 + body_length:]
                reply = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % cseq
                if transport:
                    reply += "Transport: %s\r\n" % transport
                reply += "Session: 0123456789abcdefghijklmnopqrstuv\r\n\r\n"
                conn.sendall(reply.encode())
        conn.close()

    thread = threading.Thread(target=serve)
    thread.start()
    ffmpeg(*codec_args, "-t", seconds, "-f", "rtsp", "-rtsp_transport", "tcp",
           "rtsp://127.0.0.1:%d/live/cam" % port)
    thread.join()
    listener.close()
    return bytes(received)


def interleaved_frames(recording, channel):
    """The payloads of the recording's interleaved frames on channel."""
    out = []
    at = recording.find(b"$")
    while 0 <= at and at + 4 <= len(recording):
        if recording[at:at + 1] != b"$":
            at = recording.find(b"$", at + 1)
            continue
        length = struct.unpack(">H", recording[at + 2:at + 4])[0]
        if recording[at + 1] == channel:
            out.append(recording[at + 4:at + 4 + length])
        at += 4 + length
    return out


# name: (ffmpeg inputs and codecs, [(fuzz track kind, interleaved channel)])
RTSP_PUBLISHES = {
    "h264-aac": (("-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-f", "lavfi", "-i", "sine=r=48000",
                  "-c:v", "libx264", "-bf", "2", "-g", "10", "-c:a", "aac"), [(0, 0), (1, 2)]),
    "hevc": (("-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-c:v", "libx265",
              "-x265-params", "log-level=none"), [(3, 0)]),
    "vp8": (("-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-c:v", "libvpx"), [(6, 0)]),
    "vp9": (("-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-c:v", "libvpx-vp9", "-strict", "experimental",
             "-deadline", "realtime"), [(7, 0)]),
    "mp2": (("-f", "lavfi", "-i", "sine=r=48000", "-c:a", "mp2"), [(2, 0)]),
    "latm": (("-f", "lavfi", "-i", "sine=r=48000", "-c:a", "aac", "-rtpflags", "latm"), [(4, 0)]),
    "pcmu": (("-f", "lavfi", "-i", "sine=r=8000", "-c:a", "pcm_mulaw"), [(10, 0)]),
}


def seeds_rtsp(_tmp):
    """For rtsp_parser, sdp and rtp_depacketizer: ffmpeg's RTSP publishes of
    several codecs, recorded on loopback."""
    for name, (args, tracks) in RTSP_PUBLISHES.items():
        recording = record_rtsp_publish(args)
        write("rtsp_parser", name + ".strict", b"\x00" + recording[:MAX_SEED - 1])
        write("rtsp_parser", name + ".lenient-pieces", b"\x1f" + recording[:MAX_SEED - 1])
        sdp_at = recording.find(b"v=0")
        sdp_end = recording.find(b"SETUP ", sdp_at)
        write("sdp", name + ".sdp", recording[sdp_at:sdp_end])
        for kind, channel in tracks:
            packets = bytearray([kind])
            for packet in interleaved_frames(recording, channel) + interleaved_frames(recording, channel + 1):
                if len(packets) + 2 + len(packet) > MAX_SEED:
                    continue
                flag = 0x8000 if packet[1:2] and 200 <= packet[1] <= 204 else 0
                packets += struct.pack(">H", flag | len(packet)) + packet
            write("rtp_depacketizer", "%s-%d" % (name, channel), bytes(packets))


def seeds_nal_forms(tmp):
    """x264 (with HRD, so pic_timing SEI are in it) and x265 Annex B streams
    and an avcC record, each behind the three bytes of SPS facts the target
    reads first (x264's HRD delays are 24 bits)."""
    h264 = os.path.join(tmp, "hrd.h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "3", "-c:v", "libx264", "-pix_fmt",
           "yuv420p", "-b:v", "100k", "-x264-params", "nal-hrd=vbr:vbv-maxrate=200:vbv-bufsize=400", "-f", "h264", h264)
    with open(h264, "rb") as f:
        write("nal_forms", "x264-hrd.h264", b"\x18\x18\x18" + f.read()[:MAX_SEED])
    h265 = os.path.join(tmp, "a.h265")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "2", "-c:v", "libx265", "-x265-params",
           "log-level=none", "-f", "hevc", h265)
    with open(h265, "rb") as f:
        write("nal_forms", "x265.h265", b"\x00\x00\x00" + f.read()[:MAX_SEED])
    write("nal_forms", "x264-main.avcC",
          b"\x00\x00\x00" + video_record(tmp, "libx264", b"avcC", ("-pix_fmt", "yuv420p", "-profile:v", "main")))


def seeds_management_request(_tmp):
    """The requests of the management API's checks as curl sends them; the
    first byte picks the token (bit 7) and the slice size, the second the
    owners' answers (see management_request.cc)."""
    salted = "?salt=abc&hash=" + base64.b64encode(hashlib.md5(b"abc/s3cret").digest()).decode()
    commands = {
        "status.http": (0x7f, ["curl", "-s", "-m", "3", "http://127.0.0.1:PORT/manage/server_status"]),
        "status-salted.http": (0xff, ["curl", "-s", "-m", "3", "http://127.0.0.1:PORT/manage/server_status" + salted]),
        "status-http10.http": (0x7f, ["curl", "-s", "-m", "3", "-0", "http://127.0.0.1:PORT/manage/rtmp_status"]),
        "dvr-status.http": (0x01, ["curl", "-s", "-m", "3",
                                   "http://127.0.0.1:PORT/manage/dvr_status/live/t?timeline=TRUE"]),
        "sessions.http": (0x7f, ["curl", "-s", "-m", "3",
                                 "http://127.0.0.1:PORT/manage/sessions?state=inactive&app=live"]),
        "sessions-delete.http": (0x7f, ["curl", "-s", "-m", "3", "--data-binary", "[5, 4294967301, -1]",
                                        "http://127.0.0.1:PORT/manage/sessions/delete"]),
        "icecast-metadata.http": (0x02, ["curl", "-s", "-m", "3", "--data-binary", '{"streamtitle":"x","streamurl":1}',
                                         "http://127.0.0.1:PORT/manage/icecast_metadata/live/t"]),
        "scte35-out.http": (0x7f, ["curl", "-s", "-m", "3", "-X", "POST",
                                   "http://127.0.0.1:PORT/manage/advertizer/scte35_out/live/t?duration=30.5"
                                   "&timestamp=900000"]),
        "cleanup.http": (0x7f, ["curl", "-s", "-m", "3", "-X", "POST",
                                "http://127.0.0.1:PORT/manage/dvr/cleanup_archive/live/t?to=100&from=-1"]),
        "cleanup-depth.http": (0x7f, ["curl", "-s", "-m", "3", "-X", "POST",
                                      "http://127.0.0.1:PORT/manage/dvr/cleanup_archive/live/t?target_depth=5"]),
        "reload.http": (0x7f, ["curl", "-s", "-m", "3", "-X", "POST",
                               "http://127.0.0.1:PORT/manage/reload_config?drm=true"]),
        "put.http": (0x7f, ["curl", "-s", "-m", "3", "-X", "PUT", "http://127.0.0.1:PORT/manage/server_status"]),
    }
    captured = capture_requests([command for _, command in commands.values()])
    answers = {"cleanup.http": 0xff, "cleanup-depth.http": 0x81}
    for (name, (first, _)), data in zip(commands.items(), captured):
        write("management_request", name, bytes([first, answers.get(name, 0x7f)]) + data[:MAX_SEED])
    keep_alive = captured[0] + captured[4]
    write("management_request", "keep-alive.http", b"\x7f\x7f" + keep_alive)


def seeds_drm_conf(_tmp):
    """One group of every key-server type, and a file with the id blocks."""
    groups = {
        "hls_aes128": "type = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\nkey_url = https://keys.test/k1\n",
        "vcas_vei": "type = vcas_vei\nkeyserver = http://vcas.test\nkey_rotation_interval = 60\nkey_count = 3\n",
        "vcas": "type = vcas\nkeyserver = http://vcas.test\nvcas_site_id = 7\nvcas_encoder_token = t\n",
        "vcas_cpix": "type = vcas_cpix\nkeyserver = https://vcas.test/\nstream_name_to_content_id = false\n",
        "widevine": "type = widevine\nwidevine_signer = s\nwidevine_aes_signing_key = 00ff\n"
                    "widevine_aes_signing_iv = 0f\nkey_rotation_interval = 30\nkey_count = 2\n",
        "ezdrm": "type = ezdrm\nuser = u\npassword = p\ncenc_scheme_type = cbcs\n",
        "pallycon": "type = pallycon\npallycon_kms_token = t\n",
        "keyos": "type = keyos\nkeyos_user_certificate_file = uc.pem\nkeyos_user_key_file = uk.pem\n"
                 "keyos_partner_certificate_file = pc.pem\nkeyos_partner_key_file = pk.pem\n"
                 "keyos_validate_cpix_response = false\n",
        "sigma_drm": "type = sigma_drm\nsigma_drm_token = t\nsigma_drm_merchant_id = m\nsigma_drm_app_id = a\n",
    }
    for name, body in groups.items():
        write("drm_conf", name + ".conf", ("# " + name + "\ndrm {\napp = a1 a2\n" + body + "}\n").encode())
    write("drm_conf", "id-blocks.conf",
          b"drm {\napp = live\ntype = ezdrm\nuser = u\npassword = p\ncontent_ids {\n s1 = c1\n}\n"
          b"key_ids {\n s1 = k1\n}\n}\nkey_ids {\n s2 = k2\n}\n")


GENERATORS = {
    "hpack": seeds_hpack,
    "hpack_probes": seeds_hpack_probes,
    "rtmp_probes": seeds_rtmp_probes,
    "rtmp_client": seeds_rtmp_client,
    "live_packager": seeds_live_packager,
    "dvr_writer": seeds_dvr_writer,
    "settings_json": seeds_settings_json,
    "panel_replies": seeds_panel_replies,
    "publish_sign": seeds_publish_sign,
    "management_request": seeds_management_request,
    "http": seeds_http,
    "video_records": seeds_video_records,
    "audio": seeds_audio,
    "video_headers": seeds_video_headers,
    "scte35": seeds_scte35,
    "config_file": seeds_config_file,
    "cache_meta": seeds_cache_meta,
    "mp4_loader": seeds_mp4_loader,
    "h2_frames": seeds_h2_frames,
    "rtsp": seeds_rtsp,
    "nal_forms": seeds_nal_forms,
    "drm_conf": seeds_drm_conf,
}


def seeds_vod_hls(tmp):
    """Two-second 64x64 files of each codec the VOD HLS makers take, whole:
    a cut one would lose the samples the chunk makers read."""
    sources = ("-f", "lavfi", "-i", "testsrc2=size=64x64:rate=5", "-f", "lavfi", "-i", "sine=sample_rate=8000")
    h264 = ("-c:v", "libx264", "-g", "5", "-bf", "2", "-crf", "50")
    cases = [
        ("h264-aac.mp4", (*h264, "-c:a", "aac", "-b:a", "8k")),
        ("hevc-mp3.mp4", ("-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v", "hvc1", "-crf", "50",
                          "-c:a", "libmp3lame", "-ar", "16000", "-b:a", "8k")),
        ("h264-ac3.mp4", (*h264, "-c:a", "ac3", "-b:a", "32k")),
        ("aac-only.mp4", ("-vn", "-c:a", "aac", "-b:a", "8k")),
        ("h264-only.mp4", (*h264, "-an")),
    ]
    for name, extra in cases:
        path = os.path.join(tmp, name)
        ffmpeg(*sources, "-t", "2", *extra, "-movflags", "+faststart", path)
        with open(path, "rb") as f:
            write("vod_hls", name, f.read())


GENERATORS["vod_hls"] = seeds_vod_hls


SUBTITLE_SRT = (b"1\n00:00:01,000 --> 00:00:04,000\nfirst line\nsecond line\n\n"
                b"2\n00:00:05,500 --> 00:00:07,000\nthird\n\n3\n00:00:20,000 --> 00:00:21,000\nlate\n\n")


def seeds_subtitles(tmp):
    """The reader fixtures: an SRT file and ffmpeg's WebVTT and TTML of it,
    header and BOM cases, a TTML with languages, br and span, and the
    hostile ones (entities, an external DTD, ill-formed XML). The first byte
    picks the reader (0 SRT, 1 WebVTT, 2 TTML), +4 aligned, +8 three chunks."""
    srt = os.path.join(tmp, "s.srt")
    with open(srt, "wb") as f:
        f.write(SUBTITLE_SRT)
    ffmpeg("-i", srt, os.path.join(tmp, "s.vtt"))
    ffmpeg("-i", srt, "-f", "ttml", os.path.join(tmp, "s.ttml"))
    with open(os.path.join(tmp, "s.vtt"), "rb") as f:
        vtt = f.read()
    with open(os.path.join(tmp, "s.ttml"), "rb") as f:
        ttml = f.read()
    own_ttml = (b'<?xml version="1.0"?><tt xmlns="http://www.w3.org/ns/ttml"><body>'
                b'<div xml:lang="fre"><p begin="00:00:01.000" end="00:00:02.000">un<br/>deux<span>x</span>trois</p>'
                b'</div><div><p begin="00:00:08.000" end="00:00:09.5">default</p></div></body></tt>')
    laughs = b'<?xml version="1.0"?><!DOCTYPE tt [<!ENTITY a "lollollollol">'
    for name, previous in zip(b"bcdefg", b"abcdef"):
        laughs += b'<!ENTITY ' + bytes([name]) + b' "' + (b"&" + bytes([previous]) + b";") * 10 + b'">'
    laughs += b']><tt><body><div><p begin="00:00:01.000" end="00:00:02.000">&g;</p></div></body></tt>'
    external = (b'<?xml version="1.0"?><!DOCTYPE tt [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                b'<tt><body><div><p begin="00:00:01.000" end="00:00:02.000">a&x;b</p></div></body></tt>')
    seeds = {
        "srt": b"\x00" + SUBTITLE_SRT,
        "srt-aligned-chunks": b"\x0c" + SUBTITLE_SRT,
        "srt-bom": b"\x00\xef\xbb\xbf" + SUBTITLE_SRT,
        "webvtt-ffmpeg": b"\x01" + vtt,
        "webvtt-bom-settings": b"\x05\xef\xbb\xbfWEBVTT\n\nNOTE n\n\n00:01.000 --> 00:04.000 align:start\nhi\n\n",
        "webvtt-title": b"\x01WEBVTT title\n\n00:01.000 --> 00:02.000\nhi\n\n",
        "ttml-ffmpeg": b"\x02" + ttml,
        "ttml-languages-chunks": b"\x0a" + own_ttml,
        "ttml-laughs": b"\x02" + laughs,
        "ttml-external-entity": b"\x02" + external,
        "ttml-ill-formed": b"\x02<tt><body><div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">a</div>",
        "times": b"\x00123:00:00.000 --> 123456789012345678901234567890:00:00.000\nx\n\n00:60.000 --> 1:02:03.5\ny\n\n",
    }
    for name, data in seeds.items():
        write("subtitles", name, data)


GENERATORS["subtitles"] = seeds_subtitles


def seeds_dash_vod(tmp):
    """The VOD HLS files: the DASH cut, manifests and segments read the same
    tables and samples."""
    seeds_vod_hls(tmp)
    folder = os.path.join(CORPUS, "vod_hls")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            write("dash_vod", name, f.read())


GENERATORS["dash_vod"] = seeds_dash_vod


def seeds_audio_loaders(tmp):
    """Stored audio files for the loaders and readers, cut to a few KB: the
    first byte also picks the chunk target, so the cuts keep the sync."""
    def adts(name, rate, channels):
        return audio_stream(tmp, name, "adts", "aac", ("-ar", str(rate), "-ac", str(channels)))

    def with_crc(data):
        out, at = bytearray(), 0
        while at + 7 <= len(data):
            length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
            if data[at] != 0xFF or length < 7 or at + length > len(data):
                break
            header = bytearray(data[at:at + 7])
            grown = length + 2
            header[1] &= 0xFE
            header[3] = (header[3] & 0xFC) | ((grown >> 11) & 3)
            header[4] = (grown >> 3) & 0xFF
            header[5] = (header[5] & 0x1F) | ((grown & 7) << 5)
            out += header + b"\x5a\xa5" + data[at + 7:at + length]
            at += length
        return bytes(out)

    def syncsafe(value):
        return bytes([(value >> 21) & 0x7F, (value >> 14) & 0x7F, (value >> 7) & 0x7F, value & 0x7F])

    def id3v2(size):
        frame = b"TIT2" + syncsafe(8) + b"\x00\x00\x03Stored\x00"
        return (b"ID3\x04\x00\x00" + syncsafe(size) + frame).ljust(10 + size, b"\x00")

    trailer = b"TAG" + b"Stored".ljust(125, b"\x00")
    mono48 = adts("l48.aac", 48000, 1)
    write("aac_loader", "adts-48k-mono.aac", mono48[:MAX_SEED])
    write("aac_loader", "adts-44k-stereo-crc.aac", with_crc(adts("l44.aac", 44100, 2))[:MAX_SEED])
    write("aac_loader", "adts-48k-to-22k.aac", mono48[:MAX_SEED // 2] + adts("l22.aac", 22050, 1)[:MAX_SEED // 2])
    mp3 = audio_stream(tmp, "l.mp3", "mp3", "libmp3lame", ("-ar", "44100", "-write_xing", "0", "-id3v2_version", "0"))
    write("mp3_loader", "id3v2-mp3-id3v1.mp3", id3v2(1000) + mp3[:MAX_SEED - 1010 - 128] + trailer)
    broken = bytearray(id3v2(1000) + mp3[:1500])
    broken[6:10] = b"\x00\x7f\x7f\x7f"
    write("mp3_loader", "id3v2-past-the-end.mp3", bytes(broken))
    write("mp3_loader", "mpeg2-layer3-22k.mp3",
          audio_stream(tmp, "l22.mp3", "mp3", "libmp3lame",
                       ("-ar", "22050", "-b:a", "32k", "-write_xing", "0", "-id3v2_version", "0"))[:MAX_SEED])
    ac3 = audio_stream(tmp, "l.ac3", "ac3", "ac3", ("-ac", "2", "-b:a", "96k"))[:MAX_SEED]
    write("aac_loader", "ac3.ac3", ac3)
    write("mp3_loader", "ac3.ac3", ac3)


GENERATORS["audio_loaders"] = seeds_audio_loaders


AVC_SYNTAX_KINDS = {
    "baseline": ("-pix_fmt", "yuv420p", "-profile:v", "baseline"),
    "main": ("-pix_fmt", "yuv420p", "-profile:v", "main"),
    "high-jvt": ("-pix_fmt", "yuv420p", "-profile:v", "high", "-x264-params", "cqm=jvt"),
    "high-cqm4iy": ("-pix_fmt", "yuv420p", "-profile:v", "high", "-x264-params",
                    "cqm4iy=6,12,18,24,9,15,21,27,40,33,26,19,60,1,255,7"),
    "weighted-slices": ("-pix_fmt", "yuv420p", "-x264-params", "slices=4:weightp=2:bframes=3"),
    "mbaff": ("-pix_fmt", "yuv420p", "-x264-params", "interlaced=1"),
    "open-gop": ("-pix_fmt", "yuv420p", "-x264-params", "open-gop=1:keyint=2"),
    "yuv444": ("-pix_fmt", "yuv444p",),
    "high10": ("-pix_fmt", "yuv420p10le",),
    "hrd": ("-pix_fmt", "yuv420p", "-x264-params",
            "nal-hrd=cbr:vbv-bufsize=500:vbv-maxrate=500:bitrate=500:sar=4/3:colorprim=bt709:"
            "transfer=bt709:colormatrix=bt709"),
}


def seeds_avc_syntax(tmp):
    """Three 64x64 frames of each libx264 stream kind, as Annex B."""
    for name, extra in AVC_SYNTAX_KINDS.items():
        path = os.path.join(tmp, "avc-" + name + ".h264")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-frames:v", "3", "-c:v", "libx264",
               *extra, path)
        with open(path, "rb") as f:
            write("avc_syntax", "x264-" + name + ".h264", f.read()[:MAX_SEED * 4])


GENERATORS["avc_syntax"] = seeds_avc_syntax


HEVC_SYNTAX_KINDS = {
    "defaults": ("yuv420p", ""),
    "slices-b-weighted": ("yuv420p", "slices=4:bframes=3:ref=4:weightp=1:weightb=1"),
    "no-wpp": ("yuv420p", "wpp=0"),
    "scaling-list": ("yuv420p", "sao=0:scaling-list=default"),
    "open-gop": ("yuv420p", "open-gop=1:keyint=2"),
    "lossless": ("yuv420p", "lossless=1"),
    "hrd-sar": ("yuv420p", "hrd=1:vbv-bufsize=500:vbv-maxrate=500:bitrate=500:sar=4\\:3"),
    "main10": ("yuv420p10le", ""),
    "rext422-tskip": ("yuv422p10le", "tskip=1"),
    "rext444-tskip": ("yuv444p", "tskip=1"),
}


class Bits:
    """Most-significant-bit-first bit string with Exp-Golomb codes."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> i) & 1 for i in range(count - 1, -1, -1)]
        return self

    def flag(self, value):
        return self.put(1 if value else 0, 1)

    def ue(self, value):
        coded = value + 1
        length = coded.bit_length() - 1
        return self.put(0, length).put(coded, length + 1)

    def se(self, value):
        return self.ue(-2 * value if value <= 0 else 2 * value - 1)

    def align(self, first):
        self.bits.append(first)
        while len(self.bits) % 8:
            self.bits.append(0)
        return self

    def data(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def hevc_nal(nal_type, payload_bits):
    """Start code, the two header bytes and the escaped payload."""
    raw = payload_bits.data()
    out = bytearray()
    zeros = 0
    for b in raw:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return b"\0\0\0\1" + bytes([nal_type << 1, 1]) + bytes(out)


def hevc_vps():
    b = Bits().put(0, 4).flag(True).flag(True).put(0, 6).put(0, 3).flag(True).put(0xFFFF, 16)
    b.put(1, 8).put(0x60000000, 32).put(0x90, 8).put(0, 40).put(123, 8)  # profile_tier_level
    b.flag(True).ue(4).ue(2).ue(0).put(0, 6).ue(0).flag(False).flag(False)
    return hevc_nal(32, b.align(1))


def hevc_sps(long_term):
    b = Bits().put(0, 4).put(0, 3).flag(True)
    b.put(1, 8).put(0x60000000, 32).put(0x90, 8).put(0, 40).put(123, 8)  # profile_tier_level
    b.ue(0).ue(1).ue(1920).ue(1080).flag(False).ue(0).ue(0).ue(4).flag(True).ue(4).ue(2).ue(0)
    b.ue(0).ue(3).ue(0).ue(3).ue(1).ue(2).flag(False).flag(False).flag(True).flag(False)  # SAO on
    b.ue(1).ue(2).ue(0).ue(0).flag(True).ue(0).flag(True)  # one set: -1, -2
    b.flag(long_term)
    if long_term:
        b.ue(3)
        for lsb, used in ((5, True), (9, False), (12, True)):
            b.put(lsb, 8).flag(used)
    b.flag(True).flag(True).flag(False).flag(False)  # temporal mvp, strong intra, no VUI, no extension
    return hevc_nal(33, b.align(1))


def hevc_pps(tiles, lists_modification):
    b = Bits().ue(0).ue(0).flag(False).flag(False).put(0, 3).flag(True).flag(False).ue(0).ue(0).se(0)
    b.flag(False).flag(False).flag(False).se(0).se(0).flag(False).flag(False).flag(False).flag(False)
    b.flag(tiles).flag(False)
    if tiles:
        b.ue(2).ue(1).flag(False).ue(9).ue(9).ue(7).flag(True)  # 3 x 2 tiles, not uniform
    b.flag(True).flag(False).flag(False).flag(lists_modification).ue(0).flag(False).flag(False)
    return hevc_nal(34, b.align(1))


def hevc_slice(nal_type, header):
    return hevc_nal(nal_type, header.align(1).put(0x9ABCDE80, 32))


def seeds_hevc_syntax(tmp):
    """Three 64x64 frames of each libx265 stream kind, as Annex B, and
    crafted streams with tiles and with long-term pictures."""
    for name, (pix_fmt, params) in HEVC_SYNTAX_KINDS.items():
        path = os.path.join(tmp, "hevc-" + name + ".hevc")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-frames:v", "3", "-c:v", "libx265",
               "-pix_fmt", pix_fmt, "-x265-params", "log-level=error" + (":" + params if params else ""), path)
        with open(path, "rb") as f:
            write("hevc_syntax", "x265-" + name + ".hevc", f.read()[:MAX_SEED * 4])
    # Tiles: an IDR slice whose five entry points follow the tile grid.
    idr = Bits().flag(True).flag(False).ue(0).ue(2).flag(True).flag(False).se(0).flag(True).ue(5).ue(7)
    for offset in (10, 20, 30, 40, 50):
        idr.put(offset, 8)
    write("hevc_syntax", "crafted-tiles.hevc", hevc_vps() + hevc_sps(False) + hevc_pps(True, False) + hevc_slice(19, idr))
    # Long-term pictures: entries from the SPS and of the slice's own, with
    # list 0 modified over the three current pictures.
    idr = Bits().flag(True).flag(False).ue(0).ue(2).flag(True).flag(False).se(0).flag(True)
    trail = Bits().flag(True).ue(0).ue(1).put(7, 8).flag(True)  # the SPS's set 0
    trail.ue(1).ue(1).put(2, 2).flag(True).ue(3).put(17, 8).flag(True).flag(False)
    trail.flag(True).flag(True).flag(False).flag(False)  # temporal mvp, SAO luma and chroma, no override
    trail.flag(True).put(3, 2)  # list 0 modified: NumPicTotalCurr 2 + 2 = 4
    trail.ue(0).se(1).flag(True)  # merge, qp, loop filter (one list 0 entry: no collocated_ref_idx)
    write("hevc_syntax", "crafted-long-term.hevc",
          hevc_vps() + hevc_sps(True) + hevc_pps(False, True) + hevc_slice(19, idr) + hevc_slice(1, trail))


GENERATORS["hevc_syntax"] = seeds_hevc_syntax

def seeds_dvr_segment_db(_tmp):
    """Segment databases in the writer's line format: storage format 1 with
    init props, SCTE-35 commands (Base64 with escaped slashes), ID3
    positions, subtitles and a thumbnail; the same with CR LF; storage
    format 2 records of containers followed by zero filler; deleted records,
    a record cut by a crash and damage."""
    splice = base64.b64decode("/DAvAAAAAAAA///wFAVIAACPf+/+c2nALv4AUsz1AAAAAAAKAAhDVUVJAAABNWLbowo=")
    data = base64.b64encode(splice).decode().replace("/", "\\/")
    records = [
        '{"file": "1000.m4mv", "time": 1000, "size": 685, "period": 0, "type": ".m4mv", "props": {"timescale": '
        '1000, "width": 160, "height": 90, "object_type": 1, "avc_profile_indication": 100, '
        '"avc_profile_compatibility": 0, "avc_level_indication": 30, "codec": "avc1.64001e"}}',
        '{"file": "1000.m4ma", "time": 1000, "size": 615, "period": 0, "type": ".m4ma", "props": {"object_type": '
        '1, "aac_object_type": 2, "timescale": 48000, "sampling_rate": 48000, "channels": 2, "codec": "mp4a.40.2"}}',
        '{"file": "2000.m4v", "time": 2000, "size": 9085, "period": 0, "type": ".m4v", "start_time": 0, '
        '"duration": 6000, "proto_start_time": 77, "cc": 5, "scte35_commands": [{"data": "%s"},{"data": "%s",'
        '"duration": 2700000}]}' % (data, data),
        '{"file": "2001.m4a", "time": 2001, "size": 1000, "period": 0, "type": ".m4a", "start_time": 0, '
        '"duration": 288000, "id3_offset": 1000, "id3_size": 10}',
        '{"file": "2002.sub", "time": 2002, "size": 13, "period": 0, "type": ".sub", "start_time": 900, '
        '"duration": 0}',
        '{"file": "2000.jpg", "time": 2000, "size": 3, "period": 0, "type": ".jpg", "start_time": 0}',
    ]
    lf = "".join("    " + r + ",\n" for r in records)
    write("dvr_segment_db", "format1.db", lf.encode())
    write("dvr_segment_db", "format1-crlf.db", lf.replace("\n", "\r\n").encode())
    container = [r.replace('"file": "1000.m4mv"', '"file": "1000.dat"').replace('"file": "1000.m4ma"', '"file": "1000.dat", "offset": 685')
                 .replace('"file": "2000.m4v"', '"file": "1000.dat", "offset": 1300')
                 .replace('"file": "2001.m4a"', '"file": "1000.dat", "offset": 10385') for r in records[:4]]
    f2 = "".join("    " + r + ",\n" for r in container).encode()
    write("dvr_segment_db", "format2-filler.db", f2 + b"\0" * (MAX_SEED - len(f2)))
    deleted = "//" + ("    " + records[2] + ",\n")[2:]
    write("dvr_segment_db", "deleted-and-cut.db", (deleted + "    " + records[3] + ",\n" + "    " + records[5][:40]).encode())
    write("dvr_segment_db", "damaged.db", ("    {x},\n" + "    " + records[0] + ", {\"file\": \"5.m4v\"},\n").encode())


GENERATORS["dvr_segment_db"] = seeds_dvr_segment_db


def seeds_dvr_names(_tmp):
    """DVR request names: masters and media lists with every window form,
    manifests, chunks, segments, init segments and thumbnails, and names
    whose numbers do not fit 64 bits."""
    names = [
        "playlist_dvr.m3u8", "playlist_fmp4_dvr_timeshift-60.m3u8", "playlist_fmp4_dvr_range-1600000000-3600_offset-0.m3u8",
        "chunks_dvr_range-1600000000-now_offset-0.m3u8", "chunks_dvr_timeshift-120-30.m3u8", "video_fmp4_dvr.m3u8",
        "audio_fmp4_dvr_range-1600000000-60.m3u8", "chunks_i_dvr.m3u8", "chunks_i_fmp4_dvr.m3u8",
        "manifest_dvr_timeshift-3600-600.mpd", "dvr_v_p3_720000.ts", "dvr_s_p3_720000.aac", "dvr_s_p3_720000.m4s",
        "dvr_v_p4_12000.fmp4", "dvr_i_p3.m4ma", "dvr_i_p3.m4mv", "dvr_iv_p3.fmp4", "dvr_ia_p3.fmp4",
        "dvr_v_p1_0_thumbnail.fmp4", "dvr_thumbnail.mp4", "dvr_thumbnail_1600000123.jpg",
        "dvr_v_p1_99999999999999999999.fmp4", "chunks_dvr_range-99999999999999999999-10.m3u8",
        "chunks_dvr_timeshift-9223372036854775807.m3u8", "dvrx.ts",
    ]
    for i, name in enumerate(names):
        write("dvr_names", "name-%02d.txt" % i, name.encode())


GENERATORS["dvr_names"] = seeds_dvr_names


def seeds_vod_rewriters(tmp):
    """Playlists and manifests as ffmpeg writes them, for the per-viewer
    rewriters (flag byte first), and hand-made edge cases."""
    src = os.path.join(tmp, "vodsrc.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine", "-t", "4",
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-shortest", src)
    hls = os.path.join(tmp, "hls")
    os.makedirs(hls, exist_ok=True)
    ffmpeg("-i", src, "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
           os.path.join(hls, "playlist.m3u8"))
    ffmpeg("-i", src, "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_segment_type", "fmp4",
           "-master_pl_name", "master.m3u8", os.path.join(hls, "fmp4.m3u8"))
    for name in ("playlist.m3u8", "fmp4.m3u8", "master.m3u8"):
        with open(os.path.join(hls, name), "rb") as f:
            text = f.read()[:MAX_SEED]
        for flags in (0, 7):
            write("m3u8_rewrite", "%s-%d.bin" % (name, flags), bytes([flags]) + text)
    hand = {
        "crlf": b"#EXTM3U\r\nseg1.ts?a=b\r\n#EXT-X-ENDLIST",
        "key": b'#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI="key?a=b&x=y"\n#EXT-X-KEY:URI="skd://k"\nseg.ts\n',
        "tags": b"#EXTM3U\n#EXT-X-SCTE35:CUE=1\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:VOD\n\n\nx.ts\n",
    }
    for name, text in hand.items():
        write("m3u8_rewrite", name + ".bin", b"\x03" + text)
    dash = os.path.join(tmp, "dash")
    os.makedirs(dash, exist_ok=True)
    ffmpeg("-i", src, "-c", "copy", "-f", "dash", "-seg_duration", "1", os.path.join(dash, "manifest.mpd"))
    with open(os.path.join(dash, "manifest.mpd"), "rb") as f:
        mpd = f.read()[:MAX_SEED]
    for flags in (0, 3, 7):
        write("mpd_rewrite", "ffmpeg-%d.bin" % flags, bytes([flags]) + mpd)
    write("mpd_rewrite", "markers.bin", b"\x01<MPD><%Location%><S media=\"a?tarvexsessionid=0\"/>"
          b"<S media=\"b?tarvexsessionid=0?tarvexsessionid=0\"/></MPD>")
    write("mpd_rewrite", "location.bin", b'\x07<MPD type="dynamic"><Location>http://o/x/m.mpd?q=1</Location>'
          b'<Period><BaseURL>p/</BaseURL><AdaptationSet><Representation><SegmentTemplate media="c.m4s?x=1" '
          b'initialization="i.m4s"/><BaseURL>r/</BaseURL></Representation></AdaptationSet></Period></MPD>')


GENERATORS["vod_rewriters"] = seeds_vod_rewriters


def seeds_origin_rewriters(tmp):
    """Origin playlists as ffmpeg writes them (flag byte first: absolute,
    TLS origin, prefix, keep queries) and hand-made Smooth-style paths."""
    src = os.path.join(tmp, "originsrc.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "3", "-c:v", "libx264", "-preset",
           "ultrafast", "-g", "10", src)
    hls = os.path.join(tmp, "origin_hls")
    os.makedirs(hls, exist_ok=True)
    ffmpeg("-i", src, "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
           os.path.join(hls, "list.m3u8"))
    with open(os.path.join(hls, "list.m3u8"), "rb") as f:
        text = f.read()[:MAX_SEED]
    for flags in (0, 1, 3, 15):
        write("origin_m3u8", "ffmpeg-%d.bin" % flags, bytes([flags]) + text)
    write("origin_m3u8", "absolute.bin", b"\x03#EXTM3U\nhttp://cdn/x/a.ts\n\nhttps://cdn/y/b.ts?t=1\nrel/c.ts\n")
    for name, path in {
        "own": b"/s/v.isml/QualityLevels(1)/TarvexSession(77)",
        "foreign": b"/s/WowzaSessions(42)/v.ismv",
        "letters": b"/s/TarvexSession(4a)/WowzaSessions()/x",
        "chunk": b"/live/s/chunk_w1234_qABC=.m4s",
        "dots": b"/x/%2e%2E/../y",
    }.items():
        write("smooth_rewrite", name + ".bin", b"\x01" + path)
    manifests = {
        "vod": b'<?xml version="1.0"?><SmoothStreamingMedia MajorVersion="2" Duration="60000000">'
               b'<StreamIndex Type="video" Url="QualityLevels({bitrate})/Fragments(video={start time})">'
               b'<QualityLevel Bitrate="300000"/><c d="20000000"/></StreamIndex></SmoothStreamingMedia>',
        "foreign": b'<SmoothStreamingMedia IsLive="TRUE"><StreamIndex Type="audio" '
                   b'Url="mp4:a/WowzaSessions(42).isma?x=1"/><StreamIndex Type="video" '
                   b'Url="mp4:a/WowzaSessions(42).ismv"/></SmoothStreamingMedia>',
        "empty": b"<SmoothStreamingMedia/>",
    }
    for name, text in manifests.items():
        write("smooth_rewrite", "manifest-" + name + ".bin", b"\x00" + text)


GENERATORS["origin_rewriters"] = seeds_origin_rewriters


def seeds_smil(_tmp):
    """Hand-made SMIL sets: the usual form, sets with subtitles, audio only,
    index filters, an entry that climbs out, and broken documents."""
    sets = {
        "two-renditions": b'<?xml version="1.0"?><smil><head/><body><switch>'
                          b'<video src="mp4:movie_320.mp4" systemLanguage="eng"><param name="videoBitrate" '
                          b'value="300000"/><param name="audioBitrate" value="64000"/></video>'
                          b'<video src="movie.mp4"><param name="videoBitrate" value="800000"/></video>'
                          b'</switch></body></smil>',
        "subtitles": b'<smil><body><switch><video src="a_b/c.mp4"/><textstream src="s.webvtt" '
                     b'systemLanguage="fre"/><textstream src="s.srt"/></switch></body></smil>',
        "audio-only": b'<smil><body><switch><audio src="a.mp4"><param name="audioBitrate" value="96000"/>'
                      b'<param name="audioIndex" value="1"/></audio></switch></body></smil>',
        "indices": b'<smil><body><switch><video src="v.mp4"><param name="videoIndex" value="0"/>'
                   b'<param name="audioIndex" value="1"/></video><video src="w.mp4"><param name="videoIndex" '
                   b'value="2"/></video></switch></body></smil>',
        "climbs": b'<smil><body><switch><video src="../canary.mp4"/><video src="mp4:"/></switch></body></smil>',
        "no-switch": b"<smil><body><seq/></body></smil>",
        "no-body": b"<smil><head/></smil>",
        "not-smil": b"<html/>",
        "broken": b"<smil><body><switch><video src=",
    }
    for name, text in sets.items():
        for flags in (0, 3):
            write("smil", "%s-%d.smil" % (name, flags), bytes([flags]) + text)


GENERATORS["smil"] = seeds_smil


def seeds_vod_path(_tmp):
    """The viewer's part of local VOD URLs: ordinary names and the climbing
    forms the resolver must refuse."""
    paths = [
        "movie.mp4", "movie.mp4/playlist.m3u8", "mp4:movie.mp4/playlist.m3u8", "sub/inner.mp4",
        "movie.mp4/dash.vtt", "set.smil/playlist.m3u8", "set.smil/movie.mp4_chunk.m3u8",
        "set.smil/sub_inner.mp4-n_0_0_0.ts", "set.smil/v_1.m4s", "../canary.mp4", "%2e%2e/canary.mp4",
        "..%5ccanary.mp4", "mp4:../canary.mp4/playlist.m3u8", "set.smil/.._canary.mp4-n_0_0_0.ts",
        "set.smil/.._canary.mp4_chunk.m3u8", "a%00.mp4", "link.mp4", "up/canary.mp4", "up/root/movie.mp4",
        ".._canary.mp4/dash.vtt", "set.smil/.._canary.webvtt/dash.vtt", "movie.mp4?x=/../", "%zz.mp4",
    ]
    for i, path in enumerate(paths):
        write("vod_path", "path-%02d.txt" % i, path.encode())


GENERATORS["vod_path"] = seeds_vod_path
def mpeg2_crc32(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def psi_section(table_id, after_length):
    """table_id, syntax bits and section_length, the bytes, the CRC_32."""
    length = len(after_length) + 4
    body = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF]) + after_length
    return body + struct.pack(">I", mpeg2_crc32(body))


def ts_packet(pid, pusi, payload, room=184):
    """One packet carrying up to room payload bytes; an adaptation field
    stuffs the rest, 0xFF fills what the payload leaves."""
    header = bytes([0x47, (0x40 if pusi else 0) | (pid >> 8), pid & 0xFF])
    if room < 184:
        stuffing = 183 - room
        af = bytes([stuffing]) + (bytes([0x00]) + b"\xff" * (stuffing - 1) if stuffing else b"")
        packet = header + bytes([0x30]) + af + payload[:room]
    else:
        packet = header + bytes([0x10]) + payload[:184]
    return packet + b"\xff" * (188 - len(packet))


def ts_pat(pmt_pid):
    return psi_section(0x00, bytes([0, 1, 0xC1, 0, 0, 0, 1, 0xE0 | (pmt_pid >> 8), pmt_pid & 0xFF]))


def ts_pmt(entries):
    body = bytes([0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00])
    for stream_type, pid, descriptors in entries:
        body += bytes([stream_type, 0xE0 | (pid >> 8), pid & 0xFF, 0xF0 | (len(descriptors) >> 8),
                       len(descriptors) & 0xFF]) + descriptors
    return psi_section(0x02, body)


def seeds_ts_demux(tmp):
    """The first 4 KB of ffmpeg MPEG-TS of every codec the live streams
    convert, a stream with an SCTE-35 PID and the descriptors that assign
    type codes, and PSI sections split across packets."""
    rows = {
        "h264-aac": ("-c:v", "libx264", "-g", "5", "-bf", "2", "-c:a", "aac"),
        "hevc-aac": ("-c:v", "libx265", "-x265-params", "log-level=error", "-c:a", "aac"),
        "mpeg2video-mp2": ("-c:v", "mpeg2video", "-c:a", "mp2"),
        "h264-ac3": ("-c:v", "libx264", "-c:a", "ac3"),
        "h264-eac3": ("-c:v", "libx264", "-c:a", "eac3"),
        "h264-mp3": ("-c:v", "libx264", "-c:a", "libmp3lame"),
        "h264-opus": ("-c:v", "libx264", "-c:a", "libopus"),
        "h264-latm": ("-c:v", "libx264", "-c:a", "aac", "-mpegts_flags", "latm"),
    }
    for name, codec in rows.items():
        path = os.path.join(tmp, name + ".ts")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t", "1",
               *codec, "-f", "mpegts", "-mpegts_pmt_start_pid", "0x1000", "-mpegts_start_pid", "0x100", path)
        with open(path, "rb") as f:
            data = f.read()
        # Skip ffmpeg's SDT so that the 4 KB hold tables and media.
        packets = [data[i:i + 188] for i in range(0, len(data), 188)]
        kept = b"".join(p for p in packets if ((p[1] & 0x1F) << 8 | p[2]) != 0x11)
        write("ts_demux", name + ".ts", kept[:MAX_SEED])
    # SCTE-35, DVB subtitles, KLV and Opus descriptors, one PES each.
    cue = base64.b64decode(SCTE35_SECTIONS["splice-insert-out.bin"])
    pmt = ts_pmt([(0x1B, 0x100, b""), (0x86, 0x102, b""),
                  (0x06, 0x103, bytes([0x59, 0x08]) + b"eng" + bytes([0x10, 0, 1, 0, 1])),
                  (0x06, 0x104, b"\x05\x04KLVA"), (0x15, 0x105, b"\x26\x09\x01\x00\xffKLVA\x0f\x00"),
                  (0x06, 0x106, b"\x05\x04Opus\x7f\x02\x80\x02")])
    pes = bytes([0, 0, 1, 0xBD, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1]) + b"\x00" * 20
    stream = ts_packet(0, True, b"\x00" + ts_pat(0x1000)) + ts_packet(0x1000, True, b"\x00" + pmt)
    stream += ts_packet(0x102, True, b"\x00" + cue)
    for pid in (0x103, 0x104, 0x105, 0x106):
        stream += ts_packet(pid, True, pes, len(pes))
    stream += ts_packet(0x102, True, b"\x00" + cue)
    write("ts_demux", "side-data.ts", stream)
    # PAT and PMT cut inside their headers and bodies, a pointer_field
    # pointing past a continuation, and the RTP-framed form.
    pat = b"\x00" + ts_pat(0x1000)
    pmt = b"\x00" + ts_pmt([(0x1B, 0x100, b""), (0x0F, 0x101, b"\x0a\x04eng\x00")])
    split = ts_packet(0, True, pat[:5], 5) + ts_packet(0, False, pat[5:])
    split += ts_packet(0x1000, True, pmt[:12], 12) + ts_packet(0x1000, False, pmt[12:])
    write("ts_demux", "split-psi.ts", split)
    overrun = ts_packet(0, True, pat[:10], 10) + ts_packet(0, True, bytes([3]) + pat[10:] + pat)
    write("ts_demux", "pointer-overrun.ts", overrun)
    rtp = bytes([0x80, 0x21, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78]) + split
    write("ts_demux", "rtp-split-psi.ts", rtp)


GENERATORS["ts_demux"] = seeds_ts_demux


def seeds_srt_streamid(_tmp):
    """SRT stream ids of publishers: the documented forms and hostile ones
    (no slash, empty parts, repeated and empty credentials, long ids)."""
    ids = [
        "live/cam1?srtauth=alice", "live?srtauth=alice/cam1", "live/event/cam1", "live/cam1?srtauth=u:p",
        "live/cam1?publishsign=abc&srtauth=u:p", "live?publishsign=s1/cam1?srtauth=bob", "live", "", "/", "//",
        "live/", "/cam1", "live/cam1?", "live/cam1?srtauth=", "live/cam1?srtauth=&srtauth=x",
        "live/cam1?xsrtauth=a&srtauth=b", "live/cam1?passphrase=0123456789abcdef&srtauth=alice",
        "#!::r=live/cam1,m=publish,u=alice", "live/event/cam1?srtauth=carol", "live/cam1?srtauth=%2e%2e",
        "live/cam1?srtauth=alice&publishsign=", "live?srtauth=a/b?srtauth=c/d", "a" * 600 + "/b",
        "live/" + "x/" * 200 + "?srtauth=alice",
    ]
    for i, text in enumerate(ids):
        write("srt_streamid", "id-%02d.txt" % i, text.encode())


GENERATORS["srt_streamid"] = seeds_srt_streamid


def id3_tag(frames):
    """An ID3v2.4 tag around the frames, size synchsafe."""
    size = len(frames)
    synchsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x04\x00\x00" + synchsafe + frames


def id3_frame(name, payload):
    size = len(payload)
    synchsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return name + synchsafe + b"\x00\x00" + payload


def seeds_hls_pull(tmp):
    """Live playlists as ffmpeg writes them (MPEG-TS, AES-128, master with an
    audio rendition, fMP4) and hand-made ones with cue tags, for the HLS pull
    parser (flag byte first); packed audio chunks for its ID3 walk (the
    target puts "ID3" in front, so the seeds start after it)."""
    src = os.path.join(tmp, "hlssrc.ts")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-f", "lavfi", "-i", "sine", "-t", "3",
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-shortest", src)
    out = os.path.join(tmp, "hlspull")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "k.key"), "wb") as f:
        f.write(b"0123456789abcdef")
    with open(os.path.join(out, "k.info"), "w") as f:
        f.write("k.key\n%s\n0123456789abcdef0123456789abcdef\n" % os.path.join(out, "k.key"))
    common = ("-f", "hls", "-hls_time", "1", "-hls_list_size", "5", "-hls_flags", "omit_endlist")
    ffmpeg("-i", src, "-c", "copy", *common, os.path.join(out, "live.m3u8"))
    ffmpeg("-i", src, "-c", "copy", *common, "-hls_key_info_file", os.path.join(out, "k.info"),
           os.path.join(out, "aes.m3u8"))
    ffmpeg("-i", src, "-c", "copy", "-bsf:a", "aac_adtstoasc", *common, "-hls_segment_type", "fmp4",
           "-master_pl_name", "fmaster.m3u8",
           "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud", os.path.join(out, "f_%v.m3u8"))
    for name in ("live.m3u8", "aes.m3u8", "fmaster.m3u8", "f_0.m3u8"):
        with open(os.path.join(out, name), "rb") as f:
            text = f.read()[:MAX_SEED]
        for flags in (0, 7, 15):
            write("hls_playlist", "%s-%d.bin" % (name, flags), bytes([flags]) + text)
    hand = {
        "cues": b"#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:6,\na.ts\n"
                b"#EXT-X-CUE-OUT:DURATION=30\n#EXT-X-CUE-OUT-CONT:1/30\n#EXT-X-CUE-IN\n"
                b"#EXT-X-DATERANGE:ID=\"1\",SCTE35-OUT=0xFC302000000000000000FFF00506FE000000000000\n"
                b"#EXT-X-SPLICEPOINT-SCTE35:/DAgAAAAAAAAAP/wBQb+AAAAAAAA\n#EXTINF:6,\n/root/b.ts\n"
                b"#EXTINF:6,\nhttps://cdn.example/c.ts\n",
        "keys": b"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4294967295\n#EXT-X-KEY:METHOD=AES-128,URI=\"../k?id=1\",IV=0x2A\n"
                b"#EXTINF:1,\nsub/a.ts\n#EXT-X-KEY:METHOD=NONE\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10@0\"\n"
                b"#EXTINF:1,\nb.m4s\n",
        "master": b"#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"s.m3u8\"\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a/a.m3u8\"\n"
                  b"#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
    }
    for name, text in hand.items():
        write("hls_playlist", name + ".bin", b"\x07" + text)
    stamp = id3_frame(b"PRIV", b"com.apple.streaming.transportStreamTimestamp\x00" + struct.pack(">Q", 900000))
    title = id3_frame(b"TIT2", b"\x03title")
    adts = bytes([0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC]) + b"\x21" * 4
    mp3 = (b"\xff\xfb\x90\x00" + b"\x00" * 413) * 4
    chunks = {
        "aac": (0, id3_tag(stamp + title) + adts),
        "aac-twice": (2, id3_tag(stamp) + adts * 3),
        "mp3": (1, id3_tag(stamp) + mp3),
        "mp3-cut": (3, id3_tag(title) + mp3[:1000]),
        "two-tags": (0, id3_tag(stamp) + id3_tag(title) + adts),
    }
    for name, (flags, chunk) in chunks.items():
        write("hls_chunk", name + ".bin", bytes([flags]) + chunk[3:])
    # fMP4 media segments of ffmpeg (H.264 variant, AAC rendition), cut to
    # the seed size: the walk must stop at what is there.
    for name, flags in (("f_00.m4s", 4), ("f_01.m4s", 6), ("f_10.m4s", 5)):
        path = os.path.join(out, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                write("hls_chunk", "fmp4-" + name + ".bin", bytes([flags]) + f.read()[:MAX_SEED])


GENERATORS["hls_pull"] = seeds_hls_pull


def dvb_subtitle_blob(times):
    """A stored DVB subtitles segment: u32 L, the subtitling descriptor and
    the TS packets (PID 0x103), u32 N, then N entries of time (u64),
    offset, size."""
    descriptor = bytes([0x59, 8]) + b"eng" + bytes([0x10, 0, 1, 0, 1])
    packets, table = b"", b""
    for cc, time in enumerate(times):
        packet = bytes([0x47, 0x41, 0x03, 0x10 | (cc & 15)]) + bytes([0, 0, 1, 0xBD]) + bytes(180)
        table += struct.pack(">QII", time, 4 + len(descriptor) + len(packets), len(packet))
        packets += packet
    body = descriptor + packets
    return struct.pack(">I", len(body)) + body + struct.pack(">I", len(times)) + table


def seeds_dvr_ts_chunk(tmp):
    """Stored segments as the fragmenter writes them (what the DVR archive
    holds), split as dvr_ts_chunk.cc reads them: H.264 with two AAC
    segments and a subtitles blob, HEVC with AC-3 (no audio init), and AAC
    alone. Needs the test tools' build."""
    tool = os.path.join(os.environ.get("TARVEX_TOOLS_DIR", os.path.join(ROOT, "build", "tests", "tools")),
                        "fmp4_segmenter")
    if not os.path.exists(tool):
        print("dvr_ts_chunk: no fmp4_segmenter, skipped")
        return

    def read(folder, name):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def blocks(flags, *items):
        return bytes([flags]) + b"".join(struct.pack(">I", len(p)) + p for p in items)

    flv = os.path.join(tmp, "dvrts.flv")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x32:rate=4", "-f", "lavfi", "-i", "sine=sample_rate=8000",
           "-t", "4.5", "-c:v", "libx264", "-g", "4", "-crf", "45", "-c:a", "aac", "-b:a", "8k", "-f", "flv", flv)
    avc = os.path.join(tmp, "dvrts-avc")
    os.makedirs(avc, exist_ok=True)
    subprocess.run([tool, "flv", flv, avc], check=True, stdout=subprocess.DEVNULL)
    v_init, v_1, v_2 = read(avc, "v_init.mp4"), read(avc, "v_1.m4s"), read(avc, "v_2.m4s")
    a_init, a_1, a_2 = read(avc, "a_init.mp4"), read(avc, "a_1.m4s"), read(avc, "a_2.m4s")
    blob = dvb_subtitle_blob([0, 45000, 90000, 180000])
    write("dvr_ts_chunk", "h264-aac.bin", blocks(0x30, v_init, v_1, a_init, a_1, a_2, b""))
    write("dvr_ts_chunk", "h264-aac-second.bin", blocks(0x70, v_init, v_2, a_init, a_2, b"", b""))
    write("dvr_ts_chunk", "h264-aac-dvb.bin", blocks(0x34, v_init, v_1, a_init, a_1, b"", blob))
    write("dvr_ts_chunk", "aac-alone.bin", blocks(0x00, b"", b"", a_init, a_1, b"", b""))

    hevc_in = os.path.join(tmp, "dvrts.hevc")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x64:rate=5", "-t", "2.5", "-c:v", "libx265",
           "-x265-params", "aud=1:bframes=0:keyint=5:log-level=none", "-crf", "50", "-f", "hevc", hevc_in)
    ac3_in = os.path.join(tmp, "dvrts.ac3")
    ffmpeg("-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "2.5", "-c:a", "ac3", "-b:a", "32k", "-f", "ac3",
           ac3_in)
    hevc = os.path.join(tmp, "dvrts-hevc")
    os.makedirs(hevc, exist_ok=True)
    subprocess.run([tool, "hevc", hevc_in, hevc], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([tool, "ac3", ac3_in, hevc], check=True, stdout=subprocess.DEVNULL)
    write("dvr_ts_chunk", "hevc-ac3.bin",
          blocks(0x22, read(hevc, "v_init.mp4"), read(hevc, "v_1.m4s"), b"", read(hevc, "a_1.m4s"), b"", b""))


GENERATORS["dvr_ts_chunk"] = seeds_dvr_ts_chunk


def seeds_signed_link(_tmp):
    """For signed_link: "qorAuthSign" links around its fixed clock
    (2024-03-05 17:04:09 UTC) signed with its password "pw": decoded texts
    behind an odd byte, and one raw URL parameter behind an even byte."""
    import hashlib
    import urllib.parse

    def text(server_time="3/5/2024 5:04:09 PM", minutes="20", key="127.0.0.1", prefix="", extra="", password="pw"):
        digest = hashlib.md5((key + password + server_time + minutes + prefix).encode()).digest()
        return ("server_time=%s&hash_value=%s&validminutes=%s%s"
                % (server_time, base64.b64encode(digest).decode(), minutes, extra)).encode()

    links = {
        "valid": text(),
        "expired": text(server_time="3/5/2024 4:04:09 PM"),
        "ahead": text(server_time="3/5/2024 5:04:30 PM"),
        "other-password": text(password="other"),
        "id": text(key="v1", extra="&id=v1"),
        "id-checkip": text(key="127.0.0.1v1", extra="&id=v1&checkip=true"),
        "prefix": text(prefix="live/t", extra="&strm_len=6"),
        "prefix-too-long": text(prefix="live/t", extra="&strm_len=7"),
        "seven-pairs": text(extra="&a=1&b=2&c=3&d=4"),
        "month-13": text(server_time="13/5/2024 5:04:09 PM"),
        "noon-midnight": text(server_time="3/5/2024 12:00:00 AM", minutes="9999999999999999999"),
        "missing-hash": b"server_time=3/5/2024 5:04:09 PM&validminutes=20&id=x",
    }
    for name, body in links.items():
        write("signed_link", name + ".bin", b"\x01" + body)
    raw = urllib.parse.quote(base64.b64encode(text()).decode(), safe="")
    write("signed_link", "raw-valid.bin", b"\x00" + raw.encode())
    write("signed_link", "raw-bad-escape.bin", b"\x00%zz" + raw.encode())


GENERATORS["signed_link"] = seeds_signed_link


def seeds_ppv_response(_tmp):
    # Mode byte: 0 JSON answer, 1 XML answer, 2 handler reply; bit 7 mutual.
    solution = base64.b64encode(hashlib.md5(b"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0tok").digest())
    answers = {
        "json-list.bin": b"\x00" + b'{"DenyList":{"ID":["v1","v2",null,7]}}',
        "json-solution.bin": b"\x80" + b'{"Solution":"' + solution + b'","DenyList":{"ID":["v1"]}}',
        "json-wrong-shape.bin": b"\x00" + b'{"DenyList":{"ID":"v1"}}',
        "xml-list.bin": b"\x01<ApiSyncResponse><DenyList><ID>v1</ID><ID>v2</ID></DenyList></ApiSyncResponse>",
        "xml-solution.bin": b"\x81<ApiSyncResponse><Solution>" + solution
        + b"</Solution><DenyList><ID>v1</ID></DenyList></ApiSyncResponse>",
        "xml-entities.bin": b'\x01<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/hostname"><!ENTITY i "v8">]>'
        b"<ApiSyncResponse><DenyList><ID>&e;</ID><ID>&i;</ID></DenyList></ApiSyncResponse>",
        "auth-redirect.bin": b"\x02" + b'{"return_code":302,"redirect_location":"http://x.test/"}',
        "auth-wide-code.bin": b"\x02" + b'{"return_code":65736}',
        "auth-not-json.bin": b"\x02nope",
    }
    for name, body in answers.items():
        write("ppv_response", name, body)


GENERATORS["ppv_response"] = seeds_ppv_response


def seeds_ads_rules(_tmp):
    # Rules documents as the advertising tests write them.
    documents = {
        "full.json": {
            "contents": [
                {"id": "a", "uri": "http://127.0.0.1:1/a.mp4", "width": 640, "height": 360},
                {"id": "b", "uri": "file:///tmp/b.aac"},
                {"id": "a", "uri": "http://127.0.0.1:1/a2.mp4", "height": 720},
                7,
            ],
            "rules": [
                {"id": "r1", "protocols": ["hls", "rtmp", "smtp"], "type": "app", "app": "live",
                 "time_offset": "100", "time_interval": 300,
                 "contents": [{"id": ["a", "nope"], "onerror": "stop", "wait": 5}, {"id": "b"}, "x"],
                 "break_on_splice_in": True},
                {"id": "r2", "time_sync": "gmt", "time_offset": "2026-01-01 00:03:20", "protocols": ["hls"]},
                {"id": "r3", "protocols": ["kwiq"], "time_sync": "scte35", "contents": [{"id": "b"}]},
                {"id": "r4", "type": "stream", "app": "live", "stream": ["s1", "s2"], "users": ["ann"]},
                "not a rule",
            ],
            "session_handler": {"url": "http://127.0.0.1:1/s", "apps": ["live"], "timeout": 300,
                                "onerror": "stop"},
        },
        "rules-only.json": {"rules": [{"id": "r", "time_sync": "gmt", "time_offset": "yesterday"}]},
        "bad-handler.json": {"contents": [], "session_handler": [1]},
        "numbers.json": {"contents": [{"id": 5, "uri": 6, "width": "7"}],
                         "rules": [{"id": 1, "time_offset": 42, "time_interval": -3, "contents": [{"id": 5}]}]},
    }
    for name, document in documents.items():
        write("ads_rules", name, json.dumps(document).encode())
    write("ads_rules", "not-json.txt", b"<html>404</html>")


GENERATORS["ads_rules"] = seeds_ads_rules


def seeds_dvb_subtitles_sample(_tmp):
    """For dvb_subtitles_sample: stored DVB subtitles blobs made by hand
    (descriptor block, packet table, packets): one packet, none, a table
    cut short and a packet reaching past the blob."""
    descriptor = bytes([0x59, 0x08]) + b"eng" + bytes([0x10, 0x00, 0x01, 0x00, 0x01])

    def blob(packets, cut=None, grow=0):
        head = struct.pack(">I", len(descriptor)) + descriptor + struct.pack(">I", len(packets))
        offset = len(head) + 16 * len(packets)
        table = b""
        body = b""
        for time, payload in packets:
            table += struct.pack(">IIII", time >> 32, time & 0xFFFFFFFF, offset, len(payload) + grow)
            offset += len(payload)
            body += payload
        data = head + table + body
        return data if cut is None else data[:cut]

    packet = bytes([0x47, 0x41, 0x03, 0x10]) + bytes([0xA1]) * 184
    write("dvb_subtitles_sample", "one-packet.sub", blob([(90000, packet)]))
    write("dvb_subtitles_sample", "no-packets.sub", blob([]))
    write("dvb_subtitles_sample", "cut-table.sub", blob([(1, packet), (2 << 32 | 5, packet)], cut=len(descriptor) + 8 + 20))
    write("dvb_subtitles_sample", "packet-past-end.sub", blob([(7, packet)], grow=9))


GENERATORS["dvb_subtitles_sample"] = seeds_dvb_subtitles_sample


def seeds_mkv_file(tmp):
    """For mkv_file: ffmpeg's remux of a small x264 + AAC movie (its first
    64 KB), the head of one written to a pipe (unknown sizes) and a copy
    whose first SimpleBlock is marked Xiph-laced."""
    mp4 = os.path.join(tmp, "a.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=8000",
           "-t", "0.4", "-c:v", "libx264", "-g", "5", "-c:a", "aac", "-b:a", "8k", mp4)
    mkv = os.path.join(tmp, "a.mkv")
    ffmpeg("-i", mp4, "-c", "copy", mkv)
    with open(mkv, "rb") as f:
        data = f.read()
    write("mkv_file", "a.mkv", data[:65536])
    live = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", mp4, "-c", "copy", "-f", "matroska",
                           "pipe:1"], check=True, stdout=subprocess.PIPE).stdout
    write("mkv_file", "live.mkv", live[:MAX_SEED])
    # The first SimpleBlock (ID 0xA3, a one-byte track number): its flags
    # byte follows the track number and the two timecode bytes.
    cluster = data.find(b"\x1f\x43\xb6\x75")
    block = data.find(b"\xa3", cluster)
    size_length = 8 - data[block + 1].bit_length() + 1
    flags = block + 1 + size_length + 3
    laced = bytearray(data)
    laced[flags] = (laced[flags] & ~0x06) | 0x02
    write("mkv_file", "laced.mkv", bytes(laced[:65536]))


GENERATORS["mkv_file"] = seeds_mkv_file


def seeds_f4m_manifest(tmp):
    """For f4m_manifest: ffmpeg's HDS manifest, one with "_w" variant urls
    and a live streamType, and tagged request paths."""
    out = os.path.join(tmp, "hds")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-t", "1", "-c:v", "libx264", "-b:v", "100k", "-g", "25",
           "-f", "hds", out)
    with open(os.path.join(out, "index.f4m"), "rb") as f:
        write("f4m_manifest", "ffmpeg-index.f4m", f.read())
    write("f4m_manifest", "variants.f4m",
          b'<?xml version="1.0" encoding="utf-8"?>\n<manifest xmlns="http://ns.adobe.com/f4m/1.0">\n'
          b'<streamType>live</streamType>\n<bootstrapInfo profile="named" id="b0" url="s_w123.abst"/>\n'
          b'<media url="s_w123_b800.f4m" bitrate="800" bootstrapInfoId="b0"/>\n'
          b'<media url="http://cdn.example/s_w9_b400" bitrate="400"/>\n</manifest>\n')
    sign = base64.b64encode(b"DVR&qorAuthSign=abc").decode()
    write("f4m_manifest", "tagged-path", ("/hds/s_tarvexsession42_q" + sign + "_b800Seg1-Frag3").encode())


GENERATORS["f4m_manifest"] = seeds_f4m_manifest


def seeds_sei_captions(tmp):
    """For sei_captions: the four bytes of SPS facts, then length-prefixed
    H.264 SEI units (A/53 and DirecTV captions, a pic_timing timecode), an
    HEVC time_code unit, an MPEG-2 user-data unit, all made by hand, and an
    x264 stream with pic_struct in length-prefixed form."""
    triplets = bytes([0xFC, 0x20, 0x41, 0xFC, 0x21, 0x42])

    def prefixed(unit):
        return struct.pack(">I", len(unit)) + unit

    def message(kind, payload):
        return bytes([kind, len(payload)]) + payload

    a53 = bytes([0xB5, 0x00, 0x31]) + b"GA94" + bytes([0x03, 0xC2, 0xFF]) + triplets
    directv = bytes([0xB5, 0x00, 0x2F, 0x03, 8, 0x42, 0xFF]) + triplets
    # pic_struct 0, one full clock timestamp: 10:20:30 frame 12.
    bits = "0000" + "1" + "00" + "0" + "00000" + "1" + "0" + "0" + format(12, "08b")
    bits += format(30, "06b") + format(20, "06b") + format(10, "05b") + "1"
    bits += "0" * (-len(bits) % 8)
    pic_timing = int(bits, 2).to_bytes(len(bits) // 8, "big")
    sei = bytes([0x06]) + message(4, a53) + message(4, directv) + message(1, pic_timing) + bytes([0x80])
    write("sei_captions", "h264-sei.bin", bytes([0, 0, 0, 3]) + prefixed(sei) + prefixed(bytes([0x65, 0x88, 0x84])))
    hevc_bits = "01" + "1" + "0" + "00000" + "1" + "0" + "0" + format(12, "09b")
    hevc_bits += format(30, "06b") + format(20, "06b") + format(10, "05b") + "00000" + "1"
    hevc_bits += "0" * (-len(hevc_bits) % 8)
    time_code = int(hevc_bits, 2).to_bytes(len(hevc_bits) // 8, "big")
    write("sei_captions", "hevc-time-code.bin",
          bytes([0, 0, 0, 0]) + prefixed(bytes([0x4E, 0x01, 0x88, len(time_code)]) + time_code + bytes([0x80])))
    write("sei_captions", "mpeg2-user-data.bin",
          bytes([0, 0, 0, 0]) + bytes([0x00, 0x00, 0x01, 0xB2]) + b"GA94" + bytes([0x03, 0xC2, 0xFF]) + triplets)
    h264 = os.path.join(tmp, "pic-struct.h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "3", "-c:v", "libx264", "-pix_fmt",
           "yuv420p", "-x264-params", "pic-struct=1:nal-hrd=vbr:vbv-maxrate=200:vbv-bufsize=400", "-f", "h264", h264)
    with open(h264, "rb") as f:
        stream = f.read()
    units = [u.lstrip(b"\x00") for u in stream.split(b"\x00\x00\x01")]
    packet = b"".join(prefixed(u) for u in units if u)
    write("sei_captions", "x264-pic-struct.bin", bytes([24, 24, 24, 1]) + packet[:MAX_SEED])


GENERATORS["sei_captions"] = seeds_sei_captions


def seeds_worker_pipe_messages(_tmp):
    """For worker_pipe_messages: golden worker pipe messages (one body each
    for the packet, log and list readers) and framed streams of small real
    frames for the synchronous reader: NV12 and YUV420P video with and
    without captions, planar and packed audio, parameters, a frame whose
    planes reach past the input and a list cut inside its second string."""
    def framed(body):
        return struct.pack("<Q", len(body)) + body

    def text(s):
        return struct.pack("<Q", len(s)) + s

    def video(fmt, width, height, lines, captions=b""):
        halves = {0: [1, 2, 2], 23: [1, 2]}.get(fmt, [1])
        planes = b"".join(bytes([(i * 37 + b) & 0xFF for b in range(lines[i] * height // halves[i])])
                          for i in range(len(lines)))
        head = struct.pack("<qiiiiiiiiiB", 900, 1, 90000, 1001, 30000, width, height, fmt, 0, 0, 1)
        return bytes([8]) + head + b"".join(struct.pack("<i", l) for l in lines) + planes + \
            struct.pack("<i", len(captions)) + captions

    def audio(fmt, layout, plane, planes):
        head = struct.pack("<qiiiiiQi", 4321, 1, 48000, plane // 4, 48000, fmt, layout, plane)
        return bytes([11]) + head + bytes([(i * 7) & 0xFF for i in range(plane * planes)])

    bodies = {
        "ready": bytes([0]),
        "time-base": bytes([1]) + struct.pack("<ii", 1, 90000),
        "parameter-sets": bytes([2]) + struct.pack("<II", 1, 2) + b"\x40\x01" + struct.pack("<II", 1, 3) + b"\x42\x01\x01" + struct.pack("<I", 0),
        "parameter-sets-cut": bytes([2]) + struct.pack("<II", 1, 1) + b"V" + struct.pack("<II", 2, 5) + b"SS",
        "decoder-config": bytes([3]) + bytes([1, 0x64, 0, 0x1F, 0xFF]),
        "packet": bytes([4]) + struct.pack("<qqiI", 10, 20, 1, 5) + b"\x00\x00\x00\x01\x65",
        "packet-lying-size": bytes([4]) + struct.pack("<qqiI", 10, 20, 1, 1 << 30) + b"abc",
        "audio-config": bytes([9, 0x11, 0x90]),
        "audio-format": bytes([10, 1]),
        "sample-rate": bytes([12]) + struct.pack("<i", 48000),
        "channel-count": bytes([13]) + struct.pack("<i", 2),
        "log-line": bytes([17]) + b"[2026-01-02 03:04:05 P7-T8] I: worker line\n",
        "ndi-list": bytes([20]) + struct.pack("<I", 2) + text(b"A (Cam)") + text(b"10.0.0.1:5961") + text(b"B (Cam)") + text(b""),
        "ndi-list-empty": bytes([20]) + struct.pack("<I", 0),
        "ndi-list-cut": bytes([20]) + struct.pack("<I", 2) + text(b"A (Cam)") + text(b"10.0.0.1:5961") + struct.pack("<Q", 7) + b"B (",
    }
    for name, body in bodies.items():
        write("worker_pipe_messages", "body-" + name, body)
    params = bytes([6]) + struct.pack("<Q", 2) + text(b"b") + text(b"2M") + text(b"preset") + text(b"fast")
    streams = {
        "settings-and-nv12": [bytes([5, 4]), params, bytes([7, 1]), video(23, 16, 8, [16, 16], b"\xfc\x94\x2c")],
        "yuv420p-odd": [video(0, 7, 5, [8, 4, 4]), bytes([21]) + struct.pack("<Q", 99)],
        "bgra-uyvy": [video(28, 4, 2, [16]), video(15, 4, 2, [8])],
        "audio": [audio(8, 3, 64, 2), audio(1, 0x3F, 96, 1)],
        "planes-past-end": [video(28, 1024, 1024, [4096])[:200]],
        "short-line": [video(28, 8, 2, [16])],
    }
    for name, messages in streams.items():
        write("worker_pipe_messages", "stream-" + name, b"".join(framed(m) for m in messages))


GENERATORS["worker_pipe_messages"] = seeds_worker_pipe_messages


def seeds_server_playlist_doc(_tmp):
    # The documents of the server playlist checks, and their edge forms.
    block = ('{"Id":"b1","Start":"2020-01-01 00:00:00","MaxIterations":3,'
             '"Streams":[{"Type":"vod","Source":"/tmp/a.mp4","MaxIterations":3}]}')
    write("server_playlist_doc", "one-task.json",
          ('{"SyncInterval":1000,"Tasks":[{"Stream":"live/out","InactivityTimeout":2,"Blocks":[' + block +
           ']}]}').encode())
    write("server_playlist_doc", "two-files-title.json",
          ('{"Tasks":[{"Stream":"live/out","Blocks":[{"Id":"b1","Duration":60000,"Skip":{"items":3},'
           '"DefaultStream":{"Type":"live","Source":"app/def","StreamTitle":"D"},'
           '"Streams":[{"Type":"vod","Source":"/tmp/a.mp4","StreamTitle":"Show"},'
           '{"Type":"vod","Source":"/tmp/a2.mp4","Start":500,"AudioStreamId":-2}]}]}]}').encode())
    write("server_playlist_doc", "blocks-location.json",
          b'{"Tasks":[{"Stream":"a/b","BlocksLocation":"/tmp/blocks.json","Blocks":[]}]}')
    write("server_playlist_doc", "invalid-parts.json",
          b'{"SyncInterval":"999","Tasks":[5,{"Stream":"noslash"},{"Stream":"a/b","Blocks":[{"Start":"bad",'
          b'"Streams":[{"Type":"x"}]}]}]}')
    write("server_playlist_doc", "not-json.txt", b"not json")


GENERATORS["server_playlist_doc"] = seeds_server_playlist_doc


def seeds_ads_session_rules(_tmp):
    # Session handler replies as the advertising session tests answer.
    session_rule = {"id": "r2", "type": "session", "time_offset": "10", "contents": [{"id": "c1"}]}
    replies = {
        "rules-for-one.json": {"rules": [session_rule],
                               "rules_response": [{"session": 1, "rules": ["r2"], "request_interval": 30}]},
        "several.json": {"rules": [session_rule, {"id": "r3", "type": "session", "time_sync": "scte35"}],
                         "rules_response": [{"session": 1, "rules": ["r2", None, "unknown"]},
                                            {"session": 3, "rules": [], "request_interval": 0},
                                            {"session": 2, "rules": ["r3"], "request_interval": -1},
                                            {"session": 1, "rules": ["r3"]}]},
        "odd-entries.json": {"rules": [session_rule, 5],
                             "rules_response": ["x", 5, None, {"session": 4294967297, "rules": ["r2"]},
                                                {"session": -1, "rules": ["r2"]}, {"session": "2", "rules": "r2"},
                                                {"rules": ["r2"]}, {"session": 0}]},
        "empty.json": {},
    }
    for name, reply in replies.items():
        write("ads_session_rules", name, json.dumps(reply).encode())
    write("ads_session_rules", "not-json.txt", b"<html>502 Bad Gateway</html>")
    write("ads_session_rules", "not-object.json", b"[1, 2]")


GENERATORS["ads_session_rules"] = seeds_ads_session_rules


def seeds_mpeg2_video_item(tmp):
    """For mpeg2_video_item: MPEG-2 ring items cut from an ffmpeg mpeg2video
    stream (coded order I P B): the I picture with its headers, the items
    I+B+P and a lone P, and items ending inside a picture start code."""
    path = os.path.join(tmp, "item.m2v")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "3", "-c:v", "mpeg2video", "-bf", "1",
           "-g", "12", "-q:v", "20", "-f", "mpeg2video", path)
    with open(path, "rb") as f:
        stream = f.read()
    starts = [i for i in range(len(stream) - 3) if stream[i:i + 4] == b"\x00\x00\x01\x00"]
    bounds = [0] + starts[1:] + [len(stream)]
    pictures = [stream[bounds[n]:bounds[n + 1]] for n in range(len(bounds) - 1)]
    i_picture, p_picture, b_picture = pictures[:3]
    write("mpeg2_video_item", "i-picture", i_picture)
    write("mpeg2_video_item", "i-b-p", i_picture + b_picture + p_picture)
    write("mpeg2_video_item", "p-alone", p_picture)
    write("mpeg2_video_item", "ends-in-start-code", i_picture + b"\x00\x00\x01\x00")
    write("mpeg2_video_item", "ends-in-picture-header", p_picture + b"\x00\x00\x01\x00\x08")


GENERATORS["mpeg2_video_item"] = seeds_mpeg2_video_item


def seeds_raw_audio_frame(_tmp):
    """For raw_audio_frame: raw audio frame bodies as the NDI and Dante
    workers send them (message type 11 without its type byte): planar and
    interleaved, mono to 5.1, and a body cut inside its second plane."""
    def body(fmt, layout, samples, sample_bytes, channels, planar):
        plane = samples * sample_bytes * (1 if planar else channels)
        planes = channels if planar else 1
        head = struct.pack("<qiiiiiQi", 4321, 1, 48000, samples, 48000, fmt, layout, plane)
        return head + bytes([(i * 7) & 0xFF for i in range(plane * planes)])

    write("raw_audio_frame", "fltp-stereo", body(8, 0x3, 64, 4, 2, True))
    write("raw_audio_frame", "s16-stereo", body(1, 0x3, 64, 2, 2, False))
    write("raw_audio_frame", "u8-mono", body(0, 0x4, 32, 1, 1, False))
    write("raw_audio_frame", "s16p-5.1", body(6, 0x3F, 16, 2, 6, True))
    write("raw_audio_frame", "fltp-stereo-cut", body(8, 0x3, 64, 4, 2, True)[:-17])


GENERATORS["raw_audio_frame"] = seeds_raw_audio_frame


def seeds_playlist_live_queue(_tmp):
    # Item sequences of a live source: interleaved audio and video, one
    # track that stops, a 31-s jump and a 2-s pause (see the target's
    # header for the layout).
    def item(kind, step, clock):
        return bytes([kind, step & 0xFF, clock])

    def av(count, audio=True, video=True):
        out = b""
        for n in range(count):
            if video:
                out += item(1 if n % 25 == 0 else 2, 40, 40)
            if audio:
                out += item(0, 0, 0)
        return out

    write("playlist_live_queue", "interleaved.bin", bytes([0, 50]) + item(5, 0, 0) + item(6, 0, 0) + av(60))
    write("playlist_live_queue", "audio-stops.bin", bytes([3, 10]) + av(20) + av(40, audio=False))
    write("playlist_live_queue", "hints-audio-only.bin", bytes([3, 50]) + item(5, 0, 0) +
          b"".join(item(0, 21, 21) for _ in range(70)))
    write("playlist_live_queue", "jump-and-pause.bin", bytes([0, 50]) + av(20) + item(0x81, 0, 0) + av(20) +
          item(1, 40, 255) + av(20))


GENERATORS["playlist_live_queue"] = seeds_playlist_live_queue


def seeds_ad_chunk_name(_tmp):
    names = [b"ad_ad1_6_0_3.ts", b"ad_ad1_6_2_9.aac", b"ad_ad1_10_1_0.mp3", b"ad_ad1_video.fmp4",
             b"ad_ad1_audio.fmp4", b"ad_ad1_6_v_4_12.fmp4", b"ad_ad1_6_a_4_12.fmp4", b"ad_x_1_6_0_3.ts",
             b"ad_abc.ts", b"ad_x_2147483648_0_1.ts", b"ad_" + b"a" * 4000 + b"_6_0_1.ts",
             b"ad_" + b"_" * 4000 + b".ts"]
    for i, name in enumerate(names):
        write("ad_chunk_name", "name-%02d.txt" % i, name)


GENERATORS["ad_chunk_name"] = seeds_ad_chunk_name


def seeds_ad_remainders(tmp):
    ts = os.path.join(tmp, "ad_live.ts")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k", "-streamid", "0:256", "-streamid", "1:257",
           "-muxdelay", "0", "-muxpreload", "0", "-output_ts_offset", "120", "-f", "mpegts", ts)
    adts = os.path.join(tmp, "ad_live.adts")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac", "-b:a", "32k",
           "-f", "adts", adts)
    mp3 = os.path.join(tmp, "ad_live.mp3")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "libmp3lame",
           "-b:a", "32k", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3", mp3)
    with open(ts, "rb") as f:
        chunk = f.read()
    # The packed-audio timestamp tag (ID3v2.4 PRIV of Apple's transport
    # stream timestamp) at 120 s, then the frames.
    owner = b"com.apple.streaming.transportStreamTimestamp\x00"
    frame = b"PRIV" + struct.pack(">I", len(owner) + 8) + b"\x00\x00" + owner + struct.pack(">Q", 120000 * 90)
    tag = b"ID3\x04\x00\x00" + bytes([0, 0, 0, len(frame)]) + frame
    with open(adts, "rb") as f:
        packed_aac = tag + f.read()
    with open(mp3, "rb") as f:
        packed_mp3 = tag + f.read()
    # selector (part kind, bit 7: trailing audio), then the length in 10 ms.
    write("ad_remainders", "leading-ts", bytes([0, 0, 100]) + chunk)
    write("ad_remainders", "trailing-ts", bytes([1, 0, 100]) + chunk)
    write("ad_remainders", "leading-aac", bytes([2, 0, 50]) + packed_aac)
    write("ad_remainders", "trailing-aac", bytes([0x80 + 2, 0, 50]) + packed_aac)
    write("ad_remainders", "leading-mp3", bytes([3, 0, 50]) + packed_mp3)
    write("ad_remainders", "short-ts", bytes([0, 0, 100]) + chunk[:300])


GENERATORS["ad_remainders"] = seeds_ad_remainders


def seeds_dvr_jpg_thumbnail(tmp):
    """Stored video segments as the DVR writer keeps them, split as
    dvr_jpg_thumbnail.cc reads them (init length, init, segment): H.264 and
    HEVC, an 'avc3' init, and a segment whose run claims more than its
    shortened mdat holds. Needs the test tools' build."""
    tool = os.path.join(os.environ.get("TARVEX_TOOLS_DIR", os.path.join(ROOT, "build", "tests", "tools")),
                        "fmp4_segmenter")
    if not os.path.exists(tool):
        print("dvr_jpg_thumbnail: no fmp4_segmenter, skipped")
        return

    def read(folder, name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    def pair(init, segment):
        return struct.pack(">I", len(init)) + init + segment

    flv = os.path.join(tmp, "thumb.flv")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x36:rate=5", "-f", "lavfi", "-i", "sine=sample_rate=8000",
           "-t", "4.5", "-c:v", "libx264", "-g", "5", "-crf", "45", "-c:a", "aac", "-b:a", "8k", "-f", "flv", flv)
    avc = os.path.join(tmp, "thumb-avc")
    os.makedirs(avc, exist_ok=True)
    subprocess.run([tool, "flv", flv, avc], check=True, stdout=subprocess.DEVNULL)
    v_init, v_1, v_2 = read(avc, "v_init.mp4"), read(avc, "v_1.m4s"), read(avc, "v_2.m4s")
    write("dvr_jpg_thumbnail", "h264.bin", pair(v_init, v_1))
    write("dvr_jpg_thumbnail", "h264-second.bin", pair(v_init, v_2))
    entry = v_init.find(b"avc1", v_init.find(b"stsd"))
    write("dvr_jpg_thumbnail", "h264-avc3.bin", pair(v_init[:entry] + b"avc3" + v_init[entry + 4:], v_1))
    mdat = v_1.find(b"mdat") - 4
    short = v_1[:mdat + 8 + 10]
    short = short[:mdat] + struct.pack(">I", 18) + short[mdat + 4:]
    write("dvr_jpg_thumbnail", "h264-short-mdat.bin", pair(v_init, short))

    hevc_in = os.path.join(tmp, "thumb.hevc")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x64:rate=5", "-t", "2.5", "-c:v", "libx265",
           "-x265-params", "aud=1:bframes=0:keyint=5:log-level=none", "-crf", "50", "-f", "hevc", hevc_in)
    hevc = os.path.join(tmp, "thumb-hevc")
    os.makedirs(hevc, exist_ok=True)
    subprocess.run([tool, "hevc", hevc_in, hevc], check=True, stdout=subprocess.DEVNULL)
    write("dvr_jpg_thumbnail", "hevc.bin", pair(read(hevc, "v_init.mp4"), read(hevc, "v_1.m4s")))


GENERATORS["dvr_jpg_thumbnail"] = seeds_dvr_jpg_thumbnail


def seeds_cpix_response(_tmp):
    """Key-server replies as the test stub sends them: one key with Widevine
    and PlayReady systems, a FairPlay reply with its IV and key URI, two keys,
    and a reply that declares an entity."""
    import base64

    def b64(data):
        return base64.b64encode(data).decode()

    kid = "10111213-1415-1617-1819-1a1b1c1d1e1f"

    def reply(keys, systems):
        doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<cpix:CPIX xmlns:cpix="urn:dashif:org:cpix" '
               'xmlns:pskc="urn:ietf:params:xml:ns:keyprov:pskc"><cpix:ContentKeyList>')
        for key_id, key, iv in keys:
            doc += '<cpix:ContentKey kid="%s"' % key_id
            if iv:
                doc += ' explicitIV="%s"' % b64(iv)
            doc += ('><cpix:Data><pskc:Secret><pskc:PlainValue>%s</pskc:PlainValue></pskc:Secret></cpix:Data>'
                    '</cpix:ContentKey>' % b64(key))
        doc += '</cpix:ContentKeyList><cpix:DRMSystemList>'
        for system, pssh, uri in systems:
            doc += '<cpix:DRMSystem kid="%s" systemId="%s">' % (kid, system)
            if pssh:
                doc += '<cpix:PSSH>%s</cpix:PSSH>' % b64(pssh)
            if uri:
                doc += '<cpix:URIExtXKey>%s</cpix:URIExtXKey>' % b64(uri)
            doc += '</cpix:DRMSystem>'
        return (doc + '</cpix:DRMSystemList></cpix:CPIX>').encode()

    widevine = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"
    playready = "9a04f079-9840-4286-ab92-e65be0885f95"
    fairplay = "94ce86fb-07ff-4f43-adb8-93d2fa968ca2"
    pssh = bytes.fromhex("00000020707373680000000" + "0edef8ba979d64acea3c827dcd51d21ed00000000")
    key = bytes(range(16))
    write("cpix_response", "one-key.xml",
          reply([(kid, key, b"")], [(widevine, pssh, b""), (playready, pssh, b"")]))
    write("cpix_response", "fairplay.xml",
          reply([(kid, key, bytes(range(16, 32)))], [(fairplay, b"", b"skd://k1")]))
    write("cpix_response", "two-keys.xml",
          reply([(kid, key, b""), ("20111213-1415-1617-1819-1a1b1c1d1e1f", key, b"")], [(widevine, pssh, b"")]))
    write("cpix_response", "entity.xml",
          b'<?xml version="1.0"?>\n<!DOCTYPE cpix:CPIX [<!ENTITY k "AAECAwQFBgcICQoLDA0ODw==">]>\n'
          b'<cpix:CPIX xmlns:cpix="urn:dashif:org:cpix"><cpix:ContentKeyList><cpix:ContentKey kid="' +
          kid.encode() + b'"><cpix:Data><pskc:Secret xmlns:pskc="p"><pskc:PlainValue>&k;</pskc:PlainValue>'
          b'</pskc:Secret></cpix:Data></cpix:ContentKey></cpix:ContentKeyList><cpix:DRMSystemList/></cpix:CPIX>')


GENERATORS["cpix_response"] = seeds_cpix_response


def seeds_drm_replies(tmp):
    """Key-server replies as tests/drm/key_service_stub.py sends them, each
    behind the byte that picks its reader; the KeyOS replies are made with
    the test identity of fuzz/drm_replies.cc."""
    import re
    import runpy
    import types

    stub = types.SimpleNamespace(**runpy.run_path(os.path.join(ROOT, "tests", "drm", "key_service_stub.py")))
    source = open(os.path.join(HERE, "drm_replies.cc")).read()
    block = source[source.index("// BEGIN TEST IDENTITY"):source.index("// END TEST IDENTITY")]

    def pem(name):
        text = block[block.index(name):]
        text = text[:text.index(";")]
        return "\n".join(re.findall(r'"([^"]*)\\n"', text)) + "\n"

    key_dir = os.path.join(tmp, "drm-identity")
    os.makedirs(key_dir, exist_ok=True)
    with open(os.path.join(key_dir, "partner.crt"), "w") as f:
        f.write(pem("kTestCertificate"))
    with open(os.path.join(key_dir, "server.key"), "w") as f:
        f.write(pem("kTestKey"))

    write("drm_replies", "vcas-asset.json", b"\x00" + b'{"createAssetResponse":{"status":"OK","statusMessage":""}}')
    write("drm_replies", "vcas-asset-empty.json", b"\x00{}")
    write("drm_replies", "vcas-key.json", b"\x01" + stub.key_response(8080, 1))
    request = json.dumps({"request": base64.b64encode(json.dumps(
        {"content_id": "ZGFzaC9zMQ==", "first_crypto_period_index": 3, "crypto_period_count": 2}).encode()).decode(),
        "signature": "", "signer": "tarvex"})
    write("drm_replies", "widevine-rotation.json", b"\x02" + stub.widevine_reply(request, "wv"))
    plain = json.dumps({"request": base64.b64encode(b'{"content_id": "eA=="}').decode()})
    write("drm_replies", "widevine.json", b"\x02" + stub.widevine_reply(plain, "wv"))
    for mode in ("keyos", "keyos-unsigned", "keyos-badmac", "keyos-short"):
        write("drm_replies", mode + ".xml", b"\x03" + stub.keyos_reply(mode, key_dir))
    write("drm_replies", "keyos-unsigned-lenient.xml", b"\x83" + stub.keyos_reply("keyos-unsigned", key_dir))


GENERATORS["drm_replies"] = seeds_drm_replies


def seeds_ndi_frame_messages(_tmp):
    """VideoFrame payloads as the stand-in NDI worker sends them: UYVY and
    BGRA, with and without captions, a line shorter than a row and a caption
    longer than the message. Needs the test tools' build."""
    tool = os.path.join(os.environ.get("TARVEX_TOOLS_DIR", os.path.join(ROOT, "build", "tests", "tools")),
                        "ndi_worker_stub")
    if not os.path.exists(tool):
        print("ndi_frame_messages: no ndi_worker_stub, skipped")
        return
    folder = os.path.join(CORPUS, "ndi_frame_messages")
    os.makedirs(folder, exist_ok=True)
    subprocess.run([tool], check=True, env=dict(os.environ, STUB_SEEDS=folder))


GENERATORS["ndi_frame_messages"] = seeds_ndi_frame_messages

def main():
    wanted = sys.argv[1:] or list(GENERATORS)
    with tempfile.TemporaryDirectory() as tmp:
        for name in wanted:
            GENERATORS[name](tmp)


if __name__ == "__main__":
    main()

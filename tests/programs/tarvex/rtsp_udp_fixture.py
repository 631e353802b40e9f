#!/usr/bin/env python3
"""An RTSP server that sends its media over UDP with ffmpeg's RTP muxer.

Usage: rtsp_udp_fixture.py PORT_FILE LOG_FILE MEDIA RTP_PORT
Listens on a free loopback port (written to PORT_FILE). DESCRIBE gets an
H.264 description; SETUP must ask for UDP (client_port) and gets the
server_port pair RTP_PORT (even, from the test's port picker) and the next
one; PLAY starts ffmpeg sending the H.264 of MEDIA (an
encoded file, copied at real time) as RTP from the server's RTP port to
the client's. LOG_FILE receives every request. One connection at a time;
every wait is bounded by the socket timeout; ffmpeg is stopped with the
connection.
"""
import os
import re
import signal
import socket
import subprocess
import sys

SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=fixture\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
       "a=control:streamid=0\r\n")


def serve(conn, log_file, media, server_port):
    data = b""
    client_port = None
    sender = None
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
            while b"\r\n\r\n" in data:
                request, data = data.split(b"\r\n\r\n", 1)
                text = request.decode("latin-1")
                with open(log_file, "a") as out:
                    out.write(text + "\n--\n")
                method = text.split(" ", 1)[0]
                cseq = re.search(r"(?im)^cseq:\s*(\d+)", text)
                head = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % (cseq.group(1) if cseq else "0")
                if method == "OPTIONS":
                    reply = head + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n\r\n"
                elif method == "DESCRIBE":
                    reply = (head + "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n" % len(SDP)) + SDP
                elif method == "SETUP":
                    found = re.search(r"client_port=(\d+)-(\d+)", text)
                    if not found:
                        reply = "RTSP/1.0 461 Unsupported transport\r\nCSeq: %s\r\n\r\n" % cseq.group(1)
                    else:
                        client_port = int(found.group(1))
                        reply = (head + "Session: 4711;timeout=60\r\nTransport: RTP/AVP;unicast;client_port=%d-%d;"
                                 "server_port=%d-%d\r\n\r\n" % (client_port, client_port + 1, server_port,
                                                                server_port + 1))
                elif method == "PLAY":
                    reply = head + "Session: 4711\r\n\r\n"
                    if sender is None and client_port is not None:
                        sender = subprocess.Popen(
                            ["/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re",
                             "-i", media, "-map", "0:v", "-c", "copy", "-bsf:v", "dump_extra", "-f", "rtp",
                             "rtp://127.0.0.1:%d?localrtpport=%d" % (client_port, server_port)])
                else:
                    reply = head + "Session: 4711\r\n\r\n"
                conn.sendall(reply.encode())
    except (socket.timeout, ConnectionError):
        pass
    finally:
        if sender is not None:
            sender.terminate()
            sender.wait(10)
        conn.close()


def main():
    port_file, log_file, media, server_port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    # The test ends us with SIGTERM: leave through the finally blocks, so the
    # ffmpeg sender goes too instead of sending on (and holding the test's
    # output open) for its whole two minutes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    server.settimeout(120)
    while True:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return
        conn.settimeout(60)
        serve(conn, log_file, media, server_port)


if __name__ == "__main__":
    main()

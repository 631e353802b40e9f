#!/usr/bin/env python3
"""An RTSP server that answers every request with a Digest challenge.

Usage: rtsp_digest_fixture.py PORT_FILE REQUESTS_FILE
Listens on a free loopback port (written to PORT_FILE), takes one
connection at a time and appends every request it reads to REQUESTS_FILE.
Runs until killed; every wait is bounded by the socket timeout.
"""
import socket
import sys


def main():
    port_file, requests_file = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    server.settimeout(120)
    while True:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return
        conn.settimeout(30)
        data = b""
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                while b"\r\n\r\n" in data:
                    request, data = data.split(b"\r\n\r\n", 1)
                    text = request.decode("latin-1")
                    with open(requests_file, "a") as out:
                        out.write(text + "\n--\n")
                    cseq = "0"
                    for line in text.split("\r\n"):
                        if line.lower().startswith("cseq:"):
                            cseq = line.split(":", 1)[1].strip()
                    reply = ("RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\n"
                             "WWW-Authenticate: Digest realm=\"fixture\", nonce=\"abc123\"\r\n\r\n" % cseq)
                    conn.sendall(reply.encode())
        except (socket.timeout, ConnectionError):
            pass
        conn.close()


if __name__ == "__main__":
    main()

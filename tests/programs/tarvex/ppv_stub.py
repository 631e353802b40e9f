#!/usr/bin/env python3
"""An HTTP service stub for the authorisation handler and pay-per-view API
tests. Usage: ppv_stub.py DIR

Listens on 127.0.0.1 at a port of the system's choice and writes it to
DIR/port. Every request is written to DIR/requests/<number>: the method and
the path on two lines, then the body. The answer is read at each request:
DIR/status (HTTP status, 200 when absent), DIR/body (the body, empty when
absent) and DIR/flags ("hold": wait until DIR/release exists, at most 60 s;
"silent N": never answer, hold the connection N seconds).
Runs until killed.
"""
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
LOCK = threading.Lock()


COUNT = [0]


def read(name, default):
    try:
        with open(os.path.join(DIR, name), "rb") as f:
            return f.read()
    except OSError:
        return default


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, 4 << 20)) if length > 0 else b""
        status = int(read("status", b"200"))
        data = read("body", b"")
        flags = read("flags", b"").decode().split()
        with LOCK:
            COUNT[0] += 1
            folder = os.path.join(DIR, "requests")
            os.makedirs(folder, exist_ok=True)
            name = os.path.join(folder, "%06d" % COUNT[0])
            with open(name + ".tmp", "wb") as f:
                f.write(self.command.encode() + b"\n" + self.path.encode() + b"\n" + body)
            os.rename(name + ".tmp", name)
        if "silent" in flags:
            time.sleep(float(flags[flags.index("silent") + 1]))
            return
        if "hold" in flags:
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(DIR, "release")) and time.time() < deadline:
                time.sleep(0.05)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        self.handle_one()

    def do_GET(self):
        self.handle_one()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = os.path.join(DIR, "port.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(DIR, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()

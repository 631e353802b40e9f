#!/usr/bin/env python3
"""An HTTP service stub for the authorisation handler and pay-per-view API
tests. Usage: ppv_stub.py DIR

Listens on 127.0.0.1 at a port of the system's choice and writes it to
DIR/port. Every request is appended to DIR/requests as one JSON line
{"method", "path", "body", "time"}. The answer comes from DIR/answer, read
at each request (a JSON object; defaults when absent):
  status   HTTP status (200)
  body     the body text ("")
  hold     wait until DIR/release exists before answering (at most 60 s)
  silent   never answer: hold the connection for this many seconds
Runs until killed.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
LOCK = threading.Lock()


def read_answer():
    try:
        with open(os.path.join(DIR, "answer"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, 4 << 20)).decode("utf-8", "replace") if length > 0 else ""
        with LOCK:
            with open(os.path.join(DIR, "requests"), "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                    "time": time.time()}) + "\n")
        answer = read_answer()
        if answer.get("silent"):
            time.sleep(float(answer["silent"]))
            return
        if answer.get("hold"):
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(DIR, "release")) and time.time() < deadline:
                time.sleep(0.05)
        data = answer.get("body", "").encode("utf-8")
        self.send_response(int(answer.get("status", 200)))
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

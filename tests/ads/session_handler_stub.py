#!/usr/bin/env python3
"""A scripted advertising session handler for the session rules tests.

Usage: session_handler_stub.py <reply file> <log file> <port file>
Every POST is appended to the log file as one JSON line with its path,
Content-Type and body; the answer is the reply file's text at that moment
(status 200). The chosen port is written to the port file.
"""
import http.server
import json
import os
import sys

REPLY, LOG, PORT_FILE = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(min(length, 1 << 20)).decode("utf-8", "replace")
        with open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "type": self.headers.get("Content-Type", ""),
                                  "body": body}) + "\n")
        with open(REPLY, "rb") as f:
            reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = PORT_FILE + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, PORT_FILE)
server.serve_forever()

#!/usr/bin/env python3
"""A scripted HTTP origin for the advertisement download tests.

Usage: ad_origin_stub.py <media dir> <log file> <port file> [<cert> <key>]
Serves files of the media dir at /<name> (/hold/<name> once the media dir
holds <name>.release); the paths below answer in the
ways a download must survive. Every request line and its User-Agent are
appended to the log file. The chosen port is written to the port file.
With a certificate and key it answers over TLS.
"""
import os
import socketserver
import ssl
import sys
import time

MEDIA, LOG, PORT_FILE = sys.argv[1], sys.argv[2], sys.argv[3]


def media(name):
    with open(os.path.join(MEDIA, name), "rb") as f:
        return f.read()


def answer(status, body, headers=(), length=True):
    head = "HTTP/1.0 %s\r\n" % status
    for h in headers:
        head += h + "\r\n"
    if length:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        lines = []
        while len(lines) < 100:
            line = self.rfile.readline(65536)
            if not line or line in (b"\r\n", b"\n"):
                break
            lines.append(line.decode("latin-1").rstrip("\r\n"))
        if not lines:
            return
        agent = ""
        for line in lines[1:]:
            if line.lower().startswith("user-agent:"):
                agent = line.split(":", 1)[1].strip()
        path = lines[0].split(" ")[1]
        with open(LOG, "a") as log:
            log.write("%s|%s\n" % (path, agent))
        self.wfile.write(self.respond(path))

    def respond(self, path):
        name = path.split("?", 1)[0].lstrip("/")
        if name.startswith("r/"):
            # /r/<n>/<rest>: n more redirects before /<rest>
            _, count, rest = name.split("/", 2)
            target = "/" + rest if int(count) <= 1 else "/r/%d/%s" % (int(count) - 1, rest)
            return answer("302 Found", b"", ["Location: " + target])
        if name.startswith("hold/"):
            # /hold/<name>: answered once <name>.release exists in the media
            # dir (at most a minute later).
            rest = name.split("/", 1)[1]
            for _ in range(600):
                if os.path.exists(os.path.join(MEDIA, rest + ".release")):
                    break
                time.sleep(0.1)
            return answer("200 OK", media(rest), ["Content-Type: application/octet-stream"])
        if name == "empty-location.mp4":
            return answer("302 Found", b"", ["Location: "])
        if name == "big-header.mp4":
            body = media("ad.mp4")
            return answer("200 OK", body, ["X-Padding: " + "p" * 40000])
        if name == "no-length.mp4":
            return answer("200 OK", media("ad.mp4"), length=False)
        if name == "zero-length.mp4":
            return answer("200 OK", b"")
        if name == "extra.mp4":
            body = media("ad.mp4")
            return ("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(body) - 100)).encode() + body
        if name == "partial.mp4":
            body = media("ad.mp4")
            return answer("206 Partial Content", body, ["Content-Range: bytes 0-%d/%d" % (len(body) - 1, len(body))])
        if name == "not-modified.mp4":
            return answer("304 Not Modified", b"")
        if os.path.isfile(os.path.join(MEDIA, name)):
            return answer("200 OK", media(name), ["Content-Type: application/octet-stream"])
        return answer("404 Not Found", b"not here")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", 0), Handler) as server:
    if len(sys.argv) > 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(PORT_FILE + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()

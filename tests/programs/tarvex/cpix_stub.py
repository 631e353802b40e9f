#!/usr/bin/python3
# A CPIX key server on 127.0.0.1:<port> for the DRM program tests. Every
# request is appended to <log> as one JSON line (method, path, headers, body);
# the answer follows the word in <mode file>, read at each request:
#   key       one content key with Widevine and PlayReady PSSH boxes
#   fairplay  the same key with a 16-byte explicit IV and a FairPlay system
#             whose key URI is "skd://k1"
#   two       two content keys
#   500, 403  that status, empty body
#   garbage   status 200 with a body that is no XML
# The process ends on SIGTERM or after 300 s.
import base64
import http.server
import json
import signal
import socketserver
import struct
import sys
import threading

PORT = int(sys.argv[1])
LOG = sys.argv[2]
MODE = sys.argv[3]

KID = "11223344-5566-7788-99aa-bbccddeeff00"
KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
IV = bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
WIDEVINE = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"
PLAYREADY = "9a04f079-9840-4286-ab92-e65be0885f95"
FAIRPLAY = "94ce86fb-07ff-4f43-adb8-93d2fa968ca2"


def pssh(system, data):
    body = struct.pack(">I", 0) + bytes.fromhex(system.replace("-", "")) + struct.pack(">I", len(data)) + data
    return struct.pack(">I", 8 + len(body)) + b"pssh" + body


def b64(data):
    return base64.b64encode(data).decode()


def reply(mode):
    keys = [(KID, IV if mode == "fairplay" else None)]
    if mode == "two":
        keys.append(("21223344-5566-7788-99aa-bbccddeeff00", None))
    doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<cpix:CPIX xmlns:cpix="urn:dashif:org:cpix" '
           'xmlns:pskc="urn:ietf:params:xml:ns:keyprov:pskc"><cpix:ContentKeyList>')
    for kid, iv in keys:
        doc += '<cpix:ContentKey kid="%s"%s><cpix:Data><pskc:Secret><pskc:PlainValue>%s</pskc:PlainValue>' \
               '</pskc:Secret></cpix:Data></cpix:ContentKey>' % (kid, ' explicitIV="%s"' % b64(iv) if iv else "",
                                                                  b64(KEY))
    doc += "</cpix:ContentKeyList><cpix:DRMSystemList>"
    for system, data in ((WIDEVINE, b"widevine-data"), (PLAYREADY, b"playready-data")):
        doc += '<cpix:DRMSystem kid="%s" systemId="%s"><cpix:PSSH>%s</cpix:PSSH></cpix:DRMSystem>' % (
            KID, system, b64(pssh(system, data)))
    if mode == "fairplay":
        doc += '<cpix:DRMSystem kid="%s" systemId="%s"><cpix:URIExtXKey>%s</cpix:URIExtXKey></cpix:DRMSystem>' % (
            KID, FAIRPLAY, b64(b"skd://k1"))
    return (doc + "</cpix:DRMSystemList></cpix:CPIX>").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    count = 0

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.path == "/ping":
            # The readiness probe of the test: not recorded.
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with Handler.lock:
            Handler.count += 1
            with open("%s.%d" % (LOG, Handler.count), "wb") as raw:
                raw.write(body)
            with open(LOG, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body.decode("utf-8", "replace")}) + "\n")
        mode = open(MODE).read().strip()
        if mode in ("500", "403"):
            self.send_response(int(mode))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = b"<<not xml at all" if mode == "garbage" else reply(mode)
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", PORT), Handler)
signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
timer = threading.Timer(300, server.shutdown)
timer.daemon = True
timer.start()
server.serve_forever()

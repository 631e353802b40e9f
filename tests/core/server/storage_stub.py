#!/usr/bin/env python3
"""An S3-like storage peer for the remote VOD tests.

Serves the files under --root on 127.0.0.1 (port chosen by the system and
written to --port-file), over TLS with --cert/--key:
  HEAD  -> 200 with Content-Length (404 for a missing object)
  GET   -> 200 with the whole object, or with one "Range: bytes=a-b" an
           exact 206 (416 for a range past the end)
Each request appends one JSON line to --log: method, path, range, sig
(the signature verdict: "none", "v2", "v4" or "bad").

With --access-key and --secret every request must carry a Version 2
(HMAC-SHA1) or Version 4 signature that the stub recomputes from the
headers it received; a mismatch is answered 403.

Switches: --ignore-range (answer 200 with the whole object), --fail-range
a-b (that range is answered 500), --short-range a-b (that range is
answered 206 with one byte less than asked).

--botocore-vector prints, as JSON, the Version 4 Authorization value that
botocore's own signer gives for a fixed request, and exits.
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import urllib.parse

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
lock = threading.Lock()


def v4_signature(method, path, query, headers, signed, timestamp, secret, region, service="s3"):
    canonical_headers = "".join("%s:%s\n" % (name, " ".join(headers.get(name, "").split())) for name in signed)
    payload = headers.get("x-amz-content-sha256", EMPTY_SHA256)
    canonical = "\n".join([method, path, query, canonical_headers, ";".join(signed), payload])
    date = timestamp[:8]
    scope = "%s/%s/%s/aws4_request" % (date, region, service)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", timestamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for scope_item in (date, region, service, "aws4_request"):
        key = hmac.new(key, scope_item.encode(), hashlib.sha256).digest()
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def v2_signature(method, headers, path, secret):
    amz = sorted((k, v.strip()) for k, v in headers.items() if k.startswith("x-amz-"))
    to_sign = "%s\n%s\n%s\n%s\n%s%s" % (method, headers.get("content-md5", ""), headers.get("content-type", ""),
                                        headers.get("date", ""), "".join("%s:%s\n" % kv for kv in amz), path)
    digest = hmac.new(secret.encode(), to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


def verdict(method, raw_path, headers, access_key, secret):
    """The signature check of one request: (ok, label)."""
    auth = headers.get("authorization", "")
    if not access_key:
        return True, "none"
    path, _, query = raw_path.partition("?")
    if auth.startswith("AWS4-HMAC-SHA256 "):
        fields = {}
        for field in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            name, _, value = field.strip().partition("=")
            fields[name] = value
        scope = fields.get("Credential", "").split("/")
        if len(scope) != 5 or scope[0] != access_key:
            return False, "bad"
        signed = fields.get("SignedHeaders", "").split(";")
        timestamp = headers.get("x-amz-date", "")
        if timestamp[:8] != scope[1] or "host" not in signed:
            return False, "bad"
        expected = v4_signature(method, path, query, headers, signed, timestamp, secret, scope[2])
        return hmac.compare_digest(expected, fields.get("Signature", "")), "v4"
    if auth.startswith("AWS "):
        key, _, signature = auth[4:].partition(":")
        if key != access_key:
            return False, "bad"
        expected = v2_signature(method, headers, path, secret)
        return hmac.compare_digest(expected, signature.strip()), "v2"
    return False, "bad"


def parse_range(text):
    if not text:
        return None
    a, _, b = text.partition("-")
    return int(a), int(b)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, sig):
        entry = {"method": self.command, "path": self.path, "range": self.headers.get("Range", ""), "sig": sig}
        with lock:
            with open(self.server.options.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def reply(self, status, body=b"", extra=None, length=None):
        self.send_response(status)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def serve(self):
        options = self.server.options
        headers = {k.lower(): v for k, v in self.headers.items()}
        ok, sig = verdict(self.command, self.path, headers, options.access_key, options.secret)
        if not ok:
            sig = "bad"
        self.record(sig)
        if not ok:
            self.reply(403, b"<Error><Code>SignatureDoesNotMatch</Code></Error>")
            return
        path = urllib.parse.unquote(self.path.partition("?")[0])
        full = os.path.realpath(os.path.join(options.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(options.root) + os.sep) or not os.path.isfile(full):
            self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>")
            return
        size = os.path.getsize(full)
        if self.command == "HEAD":
            self.reply(200, extra={"Content-Type": "application/octet-stream"}, length=size)
            return
        wanted = self.headers.get("Range", "")
        asked = wanted[len("bytes="):] if wanted.startswith("bytes=") else ""
        with open(full, "rb") as f:
            if not asked or options.ignore_range:
                self.reply(200, f.read(), {"Content-Type": "application/octet-stream"})
                return
            if asked == options.fail_range:
                self.reply(500, b"failed")
                return
            first, last = parse_range(asked)
            if first >= size or last < first:
                self.reply(416, b"", {"Content-Range": "bytes */%d" % size})
                return
            last = min(last, size - 1)
            f.seek(first)
            body = f.read(last - first + 1)
            if asked == options.short_range:
                body = body[:-1]
            self.reply(206, body, {"Content-Type": "application/octet-stream",
                                   "Content-Range": "bytes %d-%d/%d" % (first, first + len(body) - 1, size)})

    def do_HEAD(self):
        self.serve()

    def do_GET(self):
        self.serve()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        socket.socket.bind(self.socket, self.server_address)
        self.server_address = self.socket.getsockname()


def botocore_vector():
    """Signs one fixed request with botocore's S3 Version 4 signer."""
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    timestamp = "20260101T120000Z"
    request = AWSRequest(method="GET", url="http://127.0.0.1:9000/bucket/movie.mp4",
                         headers={"X-Amz-Date": timestamp, "X-Amz-Content-SHA256": EMPTY_SHA256})
    request.context["timestamp"] = timestamp
    auth = S3SigV4Auth(Credentials("AK", "SK"), "s3", "us-east-1")
    request.headers["Host"] = "127.0.0.1:9000"
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    headers = {"host": "127.0.0.1:9000", "x-amz-date": timestamp, "x-amz-content-sha256": EMPTY_SHA256}
    own = v4_signature("GET", "/bucket/movie.mp4", "", headers, ["host", "x-amz-content-sha256", "x-amz-date"],
                       timestamp, "SK", "us-east-1")
    print(json.dumps({"timestamp": timestamp, "signed_headers": auth.signed_headers(auth.headers_to_sign(request)),
                      "botocore": signature, "stub": own}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--access-key", default="")
    parser.add_argument("--secret", default="")
    parser.add_argument("--ignore-range", action="store_true")
    parser.add_argument("--fail-range", default="")
    parser.add_argument("--short-range", default="")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--botocore-vector", action="store_true")
    options = parser.parse_args()
    if options.botocore_vector:
        botocore_vector()
        return 0
    server = Server(("127.0.0.1", 0), Handler)
    server.options = options
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = options.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, options.port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())

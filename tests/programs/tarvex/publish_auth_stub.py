#!/usr/bin/env python3
"""The pay-per-publish authorisation service for the tests.

Every POST body is appended, one per line, to DIR/requests.log. The answer
follows the first word of DIR/mode (read per request):
  success | denied     every request of the batch gets that status
  seq_text             "success" with each seq written as text
  extra_status         a valid answer with a "status" member beside it
  missing              answers none of the requests
  nope                 a body that is no JSON
  http500              HTTP 500
  hold                 waits (at most 60 s) until DIR/release exists, then
                       answers "success"
With --cert/--key it speaks TLS. The port chosen by the system is written to
--port-file once it listens.
"""
import argparse
import http.server
import json
import os
import ssl
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            with open(os.path.join(args.dir, "requests.log"), "ab") as log:
                log.write(self.path.encode() + b" " + body + b"\n")
            try:
                with open(os.path.join(args.dir, "mode")) as f:
                    mode = f.read().split()[0]
            except (OSError, IndexError):
                mode = "success"
            if mode == "hold":
                deadline = time.time() + 60
                while not os.path.exists(os.path.join(args.dir, "release")) and time.time() < deadline:
                    time.sleep(0.05)
                mode = "success"
            if mode == "http500":
                self.send_response(500)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            try:
                requests = json.loads(body)["PublishAuthRequest"]
            except (ValueError, KeyError, TypeError):
                requests = []
            if mode == "nope":
                reply = b"nope"
            else:
                status = "denied" if mode == "denied" else "success"
                answers = [{"seq": str(r["seq"]) if mode == "seq_text" else r["seq"], "status": status}
                           for r in requests]
                if mode == "missing":
                    answers = []
                document = {"PublishAuthResponse": answers}
                if mode == "extra_status":
                    document["status"] = "success"
                reply = json.dumps(document).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

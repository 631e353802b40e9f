#!/usr/bin/env python3
"""A scripted HTTP peer for the outgoing-request tests.

Listens on 127.0.0.1 (port chosen by the system, written to --port-file),
optionally with TLS, and serves each accepted connection with the steps of
the script (a JSON file): connection i uses script["connections"][i], or the
last entry when there are fewer. Steps:
  {"read": true}            read one request (head and Content-Length body)
                            and append its raw bytes to conn<i>.req
  {"send": "...", "repeat": n}  send the text (latin-1) n times (default 1)
  {"sleep": seconds}
  {"close": true}           close the connection (ends the steps)
  {"tunnel": true}          open a connection to the target of the CONNECT
                            request read last and relay both ways
After the last step the connection stays open until the peer closes it.
Every accepted connection bumps the count in "connections"; with TLS the
SNI name of each handshake (or "-") is appended to "sni".
"""
import argparse
import json
import os
import socket
import ssl
import threading
import time

lock = threading.Lock()


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def read_request(conn, pending):
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    request = head + b"\r\n\r\n" + rest[:length]
    return request, rest[length:]


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, index, steps, record_dir):
    pending = b""
    last_request = b""
    closed = False
    try:
        for step in steps:
            if "read" in step:
                request, pending = read_request(conn, pending)
                if request is None:
                    break
                last_request = request
                with lock:
                    with open(os.path.join(record_dir, "conn%d.req" % index), "ab") as f:
                        f.write(request)
            elif "send" in step:
                conn.sendall(step["send"].encode("latin-1") * step.get("repeat", 1))
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "close" in step:
                closed = True
                break
            elif "tunnel" in step:
                target = last_request.split(b" ")[1].decode()
                host, _, port = target.rpartition(":")
                upstream = socket.create_connection((host, int(port)))
                t = threading.Thread(target=relay, args=(upstream, conn), daemon=True)
                t.start()
                relay(conn, upstream)
                t.join(30)
                closed = True
                break
        if not closed:
            while conn.recv(65536):
                pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record-dir", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    connections = script["connections"]
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

        def on_sni(ssl_socket, name, ctx):
            with lock:
                with open(os.path.join(args.record_dir, "sni"), "a") as f:
                    f.write((name or "-") + "\n")

        context.sni_callback = on_sni
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    write_atomic(args.port_file, str(listener.getsockname()[1]))
    index = 0
    while True:
        conn, _ = listener.accept()
        with lock:
            write_atomic(os.path.join(args.record_dir, "connections"), str(index + 1))
        steps = connections[min(index, len(connections) - 1)]
        if context is not None:
            try:
                conn.settimeout(30)
                conn = context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError):
                conn.close()
                index += 1
                continue
        threading.Thread(target=serve, args=(conn, index, steps, args.record_dir), daemon=True).start()
        index += 1


if __name__ == "__main__":
    main()

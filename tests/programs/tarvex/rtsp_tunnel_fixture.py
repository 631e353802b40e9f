#!/usr/bin/env python3
"""An RTSP-over-HTTP tunnel relay in front of a plain RTSP server.

Usage: rtsp_tunnel_fixture.py PORT_FILE REQUESTS_FILE RTSP_PORT
Listens on a free loopback port (written to PORT_FILE). A GET with an
x-sessioncookie gets the tunnel reply and a connection to 127.0.0.1:RTSP_PORT
whose bytes come back on the GET connection; the POST with the same cookie
carries Base64 requests, which are decoded, appended to REQUESTS_FILE and
passed on. Every wait is bounded by socket timeouts.
"""
import base64
import os
import socket
import sys
import threading

upstreams = {}
lock = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def cookie_of(head):
    for line in head.split("\r\n"):
        if line.lower().startswith("x-sessioncookie:"):
            return line.split(":", 1)[1].strip()
    return None


def pump(source, target):
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            target.sendall(chunk)
    except (OSError, socket.timeout):
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def handle(conn, requests_file, rtsp_port):
    conn.settimeout(60)
    try:
        head, rest = read_head(conn)
    except (OSError, socket.timeout):
        conn.close()
        return
    if head is None:
        conn.close()
        return
    cookie = cookie_of(head)
    if head.startswith("GET ") and cookie:
        upstream = socket.create_connection(("127.0.0.1", rtsp_port), timeout=60)
        with lock:
            upstreams[cookie] = upstream
        conn.sendall(b"HTTP/1.0 200 OK\r\nServer: fixture\r\nCache-Control: no-cache\r\n"
                     b"Content-Type: application/x-rtsp-tunnelled\r\n\r\n")
        pump(upstream, conn)
        return
    if head.startswith("POST ") and cookie:
        with lock:
            upstream = upstreams.get(cookie)
        if upstream is None:
            conn.close()
            return
        pending = rest
        text = b""
        try:
            while True:
                usable = len(pending) - len(pending) % 4
                for at in range(0, usable, 4):
                    text += base64.b64decode(pending[at:at + 4])
                pending = pending[usable:]
                while b"\r\n\r\n" in text:
                    request, text = text.split(b"\r\n\r\n", 1)
                    with open(requests_file, "a") as out:
                        out.write(request.decode("latin-1") + "\n--\n")
                    upstream.sendall(request + b"\r\n\r\n")
                chunk = conn.recv(65536)
                if not chunk:
                    break
                pending += chunk
        except (OSError, socket.timeout, ValueError):
            pass
    conn.close()


def main():
    port_file, requests_file, rtsp_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    server.settimeout(180)
    while True:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return
        threading.Thread(target=handle, args=(conn, requests_file, rtsp_port), daemon=True).start()


if __name__ == "__main__":
    main()

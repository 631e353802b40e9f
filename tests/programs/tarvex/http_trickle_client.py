#!/usr/bin/env python3
"""Clients that send an HTTP request header one byte a second.

usage: http_trickle_client.py PORT CONNECTIONS SECONDS
Opens CONNECTIONS connections to 127.0.0.1:PORT and, on each, sends the
start of a request that never ends, one byte a second, for at most SECONDS.
Prints "closed <i> <seconds>" when the server ends connection i (counted
from its first byte) and "open <i>" for one still open at the end.
"""
import socket
import sys
import time


def poll_end(clients, c):
    """True once the server answered or ended connection c (its time noted)."""
    try:
        data = c["sock"].recv(4096)
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        data = b""
    c["closed"] = time.time()
    if data:
        # An answer to a request that never ended: the test reports it.
        print("answered %d %r" % (clients.index(c), data[:40]), flush=True)
    return True


def main(port, count, seconds):
    head = b"GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\nX-Slow: "
    clients = []
    for i in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.setblocking(False)
        clients.append({"sock": sock, "start": None, "closed": None})
    sent = 0
    begin = time.time()
    while time.time() - begin < seconds and any(c["closed"] is None for c in clients):
        for c in clients:
            if c["closed"] is not None:
                continue
            now = time.time()
            if poll_end(clients, c):
                continue
            byte = head[sent:sent + 1] if sent < len(head) else b"a"
            try:
                c["sock"].send(byte)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                c["closed"] = now
                continue
            if c["start"] is None:
                c["start"] = now
        sent += 1
        # One byte a second, but the end is seen within 100 ms.
        step_end = time.time() + 1.0
        while time.time() < step_end and any(c["closed"] is None for c in clients):
            time.sleep(0.1)
            for c in clients:
                if c["closed"] is None:
                    poll_end(clients, c)
    for i, c in enumerate(clients):
        if c["closed"] is None:
            print("open %d" % i, flush=True)
        else:
            print("closed %d %.1f" % (i, c["closed"] - c["start"]), flush=True)
        c["sock"].close()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]))

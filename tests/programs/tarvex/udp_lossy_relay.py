#!/usr/bin/env python3
"""UDP relay for the MPEG-TS ingest checks: forwards datagrams from a local
port to a target port, dropping about one in a hundred and swapping
neighbours now and then. Stops after the given number of seconds.

usage: udp_lossy_relay.py LISTEN_PORT TARGET_PORT SECONDS
"""
import random
import socket
import sys
import time


def main():
    listen_port, target_port, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    rng = random.Random(58)
    inbound = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    inbound.bind(("127.0.0.1", listen_port))
    inbound.settimeout(0.2)
    outbound = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = ("127.0.0.1", target_port)
    held = None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data = inbound.recv(65536)
        except socket.timeout:
            continue
        if rng.random() < 0.01:
            continue
        if held is not None:
            outbound.sendto(data, target)
            outbound.sendto(held, target)
            held = None
        elif rng.random() < 0.02:
            held = data
        else:
            outbound.sendto(data, target)


if __name__ == "__main__":
    main()

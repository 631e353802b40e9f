#!/usr/bin/env python3
"""An RTMP publisher whose input the server cannot store.

usage: rtmp_overflow_client.py MODE PORT [tls]
  chunksize  announces a chunk size beyond the receive ceiling
  bodies     leaves three 10 MB messages half sent on three chunk streams
Prints "OK <what>" per check passed and "FAIL <what>" otherwise. The check:
while the client goes on sending, the server lets go of its socket within
seconds (one only shut down and drained would be held until the idle
limit); ss tells whether the server process still holds it. Every wait is
bounded.
"""
import struct
import subprocess
import sys
import time

from rtmp_client import chunk, connect, plain_handshake, say

MAX_CHUNK = 4128750
MESSAGE = 10 * 1024 * 1024


def header(cs, length, mtype=9):
    # Type 0 chunk header for a message of length bytes.
    return bytes([cs]) + (0).to_bytes(3, "big") + length.to_bytes(3, "big") + bytes([mtype]) + struct.pack("<I", 1)


def server_holds(port, client_port):
    """Whether the server process still holds its end of the connection."""
    out = subprocess.run(["/usr/bin/ss", "-Htane", "src 127.0.0.1:%d dst 127.0.0.1:%d" % (port, client_port)],
                         capture_output=True, text=True, timeout=10).stdout
    # A socket closed by its process lingers without an inode (ino:0).
    return any("ino:" in line and "ino:0 " not in line for line in out.splitlines())


def closed_within(sock, port, seconds, sending):
    """Waits until the server let go of its socket, sending on (like an
    encoder) or silent (like one waiting for a reply); the seconds that
    took, or None. While the server still takes what is sent it is working
    through its backlog (slowly on a loaded machine), so the seconds count
    from the last send it took; 45 s bound the whole wait."""
    client_port = sock.getsockname()[1]
    filler = bytes(16384)
    sock.settimeout(0.05)
    start = time.time()
    last_taken = start
    while time.time() - last_taken < seconds and time.time() - start < 45:
        if not server_holds(port, client_port):
            return round(time.time() - last_taken, 2)
        if sending:
            try:
                if sock.send(filler) > 0:
                    last_taken = time.time()
            except OSError:
                pass  # would block, or the connection is gone: the server side tells
        time.sleep(0.05)
    return None


def established(port):
    sock = connect(port, use_tls=len(sys.argv) > 3 and sys.argv[3] == "tls")
    reply = plain_handshake(sock)
    sock.sendall(reply[1:1537])
    return sock


def mode_chunksize(port):
    sock = established(port)
    sock.sendall(chunk(2, 1, struct.pack(">I", MAX_CHUNK + 1)))
    # Taken in a read of its own; the refusal comes with the next bytes.
    time.sleep(0.5)
    sock.send(bytes(16))
    taken = closed_within(sock, port, 10, sending=False)
    say(taken is not None, "chunk size beyond the ceiling, silent client: closed after %s s" % taken)


def mode_bodies(port):
    sock = established(port)
    sock.sendall(chunk(2, 1, struct.pack(">I", MAX_CHUNK)))
    try:
        for cs in (3, 4, 5):
            sock.sendall(header(cs, MESSAGE) + bytes(MAX_CHUNK))
        for cs in (3, 4, 5):
            sock.sendall(bytes([0xC0 | cs]) + bytes(MAX_CHUNK))
    except OSError:
        pass  # refused while sending
    taken = closed_within(sock, port, 10, sending=True)
    say(taken is not None, "half-sent bodies beyond the cap: closed after %s s" % taken)


if __name__ == "__main__":
    {"chunksize": mode_chunksize, "bodies": mode_bodies}[sys.argv[1]](int(sys.argv[2]))

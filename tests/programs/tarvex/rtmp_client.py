#!/usr/bin/env python3
"""A small RTMP client for the listener's end-to-end test.

usage: rtmp_client.py MODE PORT  (MODE: plain, digest, digest_off, version6, tls, tls_at_once, idle,
       chunk_size_top_bit)
Prints "OK <what>" per check passed and "FAIL <what>" otherwise; every wait
is bounded.
"""
import hashlib
import hmac
import socket
import ssl
import struct
import sys
import time

SERVER_TEXT_KEY = b"Genuine Adobe Flash Media Server 001"
SERVER_KEY = SERVER_TEXT_KEY + bytes.fromhex(
    "F0EEC24A8068BEE82E00D0D1029E7E576EEC5D2D29806FAB93B8E636CFEB31AE")
CLIENT_KEY = b"Genuine Adobe Flash Player 001"


def say(ok, what):
    print(("OK " if ok else "FAIL ") + what, flush=True)


def recv_exact(sock, n, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            break
        data += part
    return data


def wait_eof(sock, timeout):
    sock.settimeout(timeout)
    try:
        while True:
            part = sock.recv(4096)
            if not part:
                return True
    except (socket.timeout, TimeoutError):
        return False
    except OSError:
        return True


def digest_pos(c1, scheme):
    base = 8 if scheme == 0 else 772
    return sum(c1[base:base + 4]) % 728 + base + 4


def hmac_hole(key, data, pos):
    return hmac.new(key, data[:pos] + data[pos + 32:], hashlib.sha256).digest()


def chunk(cs, mtype, body, stream_id=0):
    return bytes([cs]) + (0).to_bytes(3, "big") + len(body).to_bytes(3, "big") + bytes([mtype]) + \
        struct.pack("<I", stream_id) + body


def connect(port, use_tls=False):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if use_tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
    return sock


def plain_handshake(sock, one_byte_at_a_time=False):
    c1 = bytes(1536)
    c0c1 = b"\x03" + c1
    if one_byte_at_a_time:
        for b in c0c1:
            sock.sendall(bytes([b]))
            time.sleep(0.0005)
    else:
        sock.sendall(c0c1)
    reply = recv_exact(sock, 3073)
    say(len(reply) == 3073, "s0s1s2 size %d" % len(reply))
    say(reply[1:9] == bytes([0, 0, 0, 0, 0x0A, 0, 0, 1]), "s1 start " + reply[1:9].hex())
    say(reply[1537:] == c1, "s2 echoes c1")
    # Nothing more arrives.
    sock.settimeout(0.3)
    try:
        extra = sock.recv(10)
        say(False, "extra bytes %r" % extra)
    except (socket.timeout, TimeoutError):
        say(True, "exactly 3073")
    return reply


def mode_plain(port):
    sock = connect(port)
    reply = plain_handshake(sock, one_byte_at_a_time=True)
    sent = 1537 + 1536
    sock.sendall(reply[1:1537])
    ping = chunk(2, 4, bytes.fromhex("000600001234"))
    sock.sendall(ping)
    sent += len(ping)
    answer = recv_exact(sock, 18)
    say(answer == bytes.fromhex("020000000000060400000000000700001234"), "ping reply " + answer.hex())
    # No window yet: a lot of traffic gets no acknowledgement.
    filler = chunk(3, 3, bytes(100))
    for _ in range(60):
        sock.sendall(filler)
        sent += len(filler)
    sock.settimeout(0.5)
    try:
        got = sock.recv(16)
        say(False, "acknowledgement without window %s" % got.hex())
    except (socket.timeout, TimeoutError):
        say(True, "no acknowledgement without window")
    window = chunk(2, 5, struct.pack(">I", 5000))
    sock.sendall(window)
    sent += len(window)
    for _ in range(50):
        sock.sendall(filler)
        sent += len(filler)
    ack = recv_exact(sock, 16)
    say(len(ack) == 16 and ack[7] == 3, "acknowledgement " + ack.hex())
    value = struct.unpack(">I", ack[12:16])[0] if len(ack) == 16 else -1
    # The server acknowledges at the end of a read: at least the window's
    # worth, at most what was sent.
    say(value >= 1537 + 1536 + 5000 and value <= sent, "acknowledged %d of %d" % (value, sent))


def mode_digest(port):
    for scheme in (0, 1):
        sock = connect(port)
        c1 = bytearray((i * 13 + 5) & 0xFF for i in range(1536))
        c1[4:8] = bytes([0x80, 0, 7, 2])
        pos = digest_pos(c1, scheme)
        c1[pos:pos + 32] = hmac_hole(CLIENT_KEY, bytes(c1), pos)
        sock.sendall(b"\x03" + bytes(c1))
        reply = recv_exact(sock, 3073)
        s1, s2 = reply[1:1537], reply[1537:]
        say(s1[8:12] == bytes([0x0A, 0, 0, 1]), "scheme %d s1 version" % scheme)
        say(hmac_hole(SERVER_TEXT_KEY, s1, 23) == s1[23:55], "scheme %d s1 digest" % scheme)
        key = hmac.new(SERVER_KEY, bytes(c1[pos:pos + 32]), hashlib.sha256).digest()
        say(hmac.new(key, s2[:1504], hashlib.sha256).digest() == s2[1504:], "scheme %d s2 digest" % scheme)
        sock.close()


def mode_digest_off(port):
    sock = connect(port)
    c1 = bytearray((i * 13 + 5) & 0xFF for i in range(1536))
    pos = digest_pos(c1, 0)
    c1[pos:pos + 32] = hmac_hole(CLIENT_KEY, bytes(c1), pos)
    sock.sendall(b"\x03" + bytes(c1))
    reply = recv_exact(sock, 3073)
    say(reply[1537:] == bytes(c1), "plain form with digest off")


def mode_version6(port):
    sock = connect(port)
    sock.sendall(b"\x06" + bytes(1536))
    say(wait_eof(sock, 10), "closed after version 6")


def mode_tls(port):
    sock = connect(port, use_tls=True)
    reply = plain_handshake(sock)
    sock.sendall(reply[1:1537] + chunk(2, 4, bytes.fromhex("000600001234")))
    answer = recv_exact(sock, 18)
    say(answer == bytes.fromhex("020000000000060400000000000700001234"), "tls ping reply " + answer.hex())


def mode_tls_at_once(port):
    # C0C1, C2 and a ping in one TLS write: nothing more comes from the
    # socket, yet all of it is answered.
    sock = connect(port, use_tls=True)
    sock.sendall(b"\x03" + bytes(1536) + bytes(1536) + chunk(2, 4, bytes.fromhex("000600004321")))
    reply = recv_exact(sock, 3073 + 18)
    say(len(reply) == 3073 + 18 and reply[3073:] == bytes.fromhex("020000000000060400000000000700004321"),
        "tls all at once: %d bytes" % len(reply))


def mode_idle(port):
    sock = connect(port)
    reply = plain_handshake(sock)
    sock.sendall(reply[1:1537])
    start = time.time()
    closed = wait_eof(sock, 30)
    say(closed, "idle connection closed after %.1f s" % (time.time() - start))


def mode_chunk_size_top_bit(port):
    # A chunk size must leave its top bit zero: the server closes as for 0.
    for value in (0x80000000, 0xFFFFFFFF):
        sock = connect(port)
        c1 = bytes(1536)
        sock.sendall(b"\x03" + c1)
        reply = recv_exact(sock, 3073)
        sock.sendall(reply[1:1537])
        sock.sendall(chunk(2, 1, struct.pack(">I", value)))
        say(wait_eof(sock, 10), "closed after Set Chunk Size %#x" % value)
        sock.close()


if __name__ == "__main__":
    {"plain": mode_plain, "digest": mode_digest, "digest_off": mode_digest_off, "version6": mode_version6,
     "tls": mode_tls, "tls_at_once": mode_tls_at_once, "idle": mode_idle,
     "chunk_size_top_bit": mode_chunk_size_top_bit}[sys.argv[1]](int(sys.argv[2]))

#!/usr/bin/env python3
"""Rewrites an MP4 (ftyp, moov, mdat in any order) into ftyp, a moov whose
chunk offset tables are 'co64', and an mdat with a 64-bit size whose payload
starts after a 4 GiB hole, so that every sample lies past 4 GiB. The hole is
left sparse: the file takes a few MB on disk. Exit status 3: the filesystem
keeps no sparse files."""
import os
import struct
import sys

HOLE = 1 << 32
CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}


def boxes(data, start, end):
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[start + 8:start + 16])[0]
            header = 16
        elif size == 0:
            size = end - start
        yield kind, start, header, size
        start += size


def rewrite(data, start, header, size, kind, shift):
    """The box with its stco tables turned into co64, offsets moved by shift."""
    if kind == b"stco":
        count = struct.unpack(">I", data[start + header + 4:start + header + 8])[0]
        offsets = struct.unpack(">%dI" % count, data[start + header + 8:start + header + 8 + 4 * count])
        payload = data[start + header:start + header + 8] + b"".join(struct.pack(">Q", o + shift) for o in offsets)
        return struct.pack(">I4s", 8 + len(payload), b"co64") + payload
    if kind in CONTAINERS:
        children = b"".join(rewrite(data, s, h, z, k, shift) for k, s, h, z in boxes(data, start + header, start + size))
        return struct.pack(">I4s", 8 + len(children), kind) + children
    return data[start:start + size]


def main():
    source, target = sys.argv[1], sys.argv[2]
    data = open(source, "rb").read()
    top = {kind: (start, header, size) for kind, start, header, size in boxes(data, 0, len(data))}
    ftyp = data[top[b"ftyp"][0]:top[b"ftyp"][0] + top[b"ftyp"][2]]
    mdat_start, mdat_header, mdat_size = top[b"mdat"]
    payload = data[mdat_start + mdat_header:mdat_start + mdat_size]
    moov_start, moov_header, moov_size = top[b"moov"]
    # The moov's size does not depend on the offsets: measure, then write.
    moov_length = len(rewrite(data, moov_start, moov_header, moov_size, b"moov", 0))
    new_payload = len(ftyp) + moov_length + 16 + HOLE
    moov = rewrite(data, moov_start, moov_header, moov_size, b"moov", new_payload - (mdat_start + mdat_header))
    with open(target, "wb") as out:
        out.write(ftyp)
        out.write(moov)
        out.write(struct.pack(">I4sQ", 1, b"mdat", 16 + HOLE + len(payload)))
        out.seek(HOLE, os.SEEK_CUR)
        out.write(payload)
    if os.stat(target).st_blocks * 512 > 64 * 1024 * 1024:
        os.unlink(target)
        print("the filesystem wrote the hole out")
        sys.exit(3)


if __name__ == "__main__":
    main()

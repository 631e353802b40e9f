# Prints "clear:protected ..." per sample of the senc box of a media
# segment (first moof/traf/senc): the subsample map the tests compare.
import struct, sys
data = open(sys.argv[1], "rb").read()
def boxes(buf, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", buf[pos:pos + 8])
        if size < 8 or pos + size > end:
            break
        yield kind.decode("latin-1"), pos + 8, pos + size
        pos += size
def find(buf, start, end, path):
    for kind, body, stop in boxes(buf, start, end):
        if kind == path[0]:
            return (body, stop) if len(path) == 1 else find(buf, body, stop, path[1:])
    return None
body, stop = find(data, 0, len(data), ["moof", "traf", "senc"])
flags = struct.unpack(">I", data[body:body + 4])[0] & 0xFFFFFF
count = struct.unpack(">I", data[body + 4:body + 8])[0]
pos = body + 8
for _ in range(count):
    entries = []
    if flags & 2:
        n = struct.unpack(">H", data[pos:pos + 2])[0]
        pos += 2
        for _ in range(n):
            clear, protected = struct.unpack(">HI", data[pos:pos + 6])
            entries.append("%d:%d" % (clear, protected))
            pos += 6
    print(" ".join(entries))

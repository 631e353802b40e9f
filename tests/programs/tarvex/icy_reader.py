#!/usr/bin/env python3
"""Reads an Icecast response body saved to a file.

  icy_reader.py BODY METAINT AUDIO_OUT

With METAINT > 0 the body is METAINT audio bytes, one metadata block (a
length byte L, then 16 x L bytes), METAINT audio bytes, ...; the audio is
written to AUDIO_OUT without the blocks. With 0 the body is the audio.
The audio must then be whole ADTS frames from its first byte (a block put
one byte off breaks the walk). Prints "blocks=N titled=T audio=A frames=F"
or "bad: reason" (exit status 1).
"""
import sys

body = open(sys.argv[1], "rb").read()
metaint = int(sys.argv[2])
audio = bytearray()
blocks = titled = 0
if metaint == 0:
    audio = bytearray(body)
else:
    pos = 0
    while pos < len(body):
        audio += body[pos:pos + metaint]
        pos += metaint
        if pos >= len(body):
            break
        length = body[pos] * 16
        if pos + 1 + length > len(body):
            break  # the time limit cut this block
        text = body[pos + 1:pos + 1 + length]
        if length:
            if not text.startswith(b"StreamTitle='"):
                print("bad: block %d at %d is %r" % (blocks, pos, text[:40]))
                sys.exit(1)
            if text.rstrip(b"\0")[-1:] != b";":
                print("bad: block %d at %d does not end its fields: %r" % (blocks, pos, text[-40:]))
                sys.exit(1)
            titled += 1
        blocks += 1
        pos += 1 + length
open(sys.argv[3], "wb").write(audio)

# ADTS: 12 sync bits, then the frame length in 13 bits from bit 30.
frames = at = 0
while at + 7 <= len(audio):
    if audio[at] != 0xFF or (audio[at + 1] & 0xF6) != 0xF0:
        print("bad: no ADTS frame at audio byte %d of %d (frame %d)" % (at, len(audio), frames))
        sys.exit(1)
    size = ((audio[at + 3] & 3) << 11) | (audio[at + 4] << 3) | (audio[at + 5] >> 5)
    if size < 7:
        print("bad: ADTS frame of %d bytes at %d" % (size, at))
        sys.exit(1)
    at += size
    frames += 1
print("blocks=%d titled=%d audio=%d frames=%d" % (blocks, titled, len(audio), frames))

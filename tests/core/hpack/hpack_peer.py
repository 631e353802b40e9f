#!/usr/bin/python3
"""Peer of the HPACK round-trip test, on Debian's python3-hpack.

Reads one line per header block: table size changes ("-" for none), the
block our encoder made (hex), then the fields as hex name:value pairs.
Decodes our blocks in order with one hpack.Decoder whose announced limit
follows the changes, and checks the fields; encodes the same lists with one
hpack.Encoder (Huffman and indexing on) following the same changes and
writes its blocks, one hex line each. Exit 0, or 1 with the first mismatch
on stdout.
"""
import sys

import hpack


def main():
    lines_in, blocks_out = sys.argv[1], sys.argv[2]
    decoder = hpack.Decoder()
    encoder = hpack.Encoder()
    out = []
    with open(lines_in) as f:
        for number, line in enumerate(f):
            parts = line.split()
            changes = [] if parts[0] == "-" else [int(n) for n in parts[0].split(",")]
            ours = bytes.fromhex(parts[1])
            fields = []
            for pair in parts[2:]:
                name, value = pair.split(":")
                fields.append((bytes.fromhex(name), bytes.fromhex(value)))
            if changes:
                # What a client does on announcing a new table size: its
                # decoder refuses a table larger than the announced one.
                decoder.max_allowed_table_size = changes[-1]
                for size in changes:
                    # Setting the present size again would clear the
                    # encoder's flag of a change still to be announced.
                    if size != encoder.header_table_size:
                        encoder.header_table_size = size
            try:
                decoded = decoder.decode(ours, raw=True)
            except Exception as error:  # noqa: BLE001 - report any failure
                print("block %d: python3-hpack refused our block: %r" % (number, error))
                return 1
            if decoded != fields:
                print("block %d: decoded %r, expected %r" % (number, decoded, fields))
                return 1
            out.append(encoder.encode(fields, huffman=True).hex())
    with open(blocks_out, "w") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

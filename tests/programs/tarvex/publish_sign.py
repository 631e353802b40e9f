#!/usr/bin/env python3
"""Prints a "publishsign" value the way an encoder's operator makes one.

sign = base64(md5(id + path + password [+ ip])); the value is the
percent-encoded Base64 of "id=<id>&sign=<sign>[&ip=<ip>]". --members
replaces that text with the given one (for malformed signatures).
--plain appends a number to the id until the Base64 text is letters and
digits only (an SRT stream id inside a URL carries it unencoded).
"""
import argparse
import base64
import hashlib
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--id", default="cam1")
    parser.add_argument("--path", default="/live/t")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--ip", default="")
    parser.add_argument("--members")
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    def members(id_):
        digest = hashlib.md5((id_ + args.path + args.password + args.ip).encode()).digest()
        text = "id=" + id_ + "&sign=" + base64.b64encode(digest).decode()
        return text + ("&ip=" + args.ip if args.ip else "")

    if args.members is not None:
        text = args.members
    elif args.plain:
        for n in range(10000):
            text = members(args.id + str(n))
            if not any(c in base64.b64encode(text.encode()).decode() for c in "+/="):
                break
    else:
        text = members(args.id)
    print(urllib.parse.quote(base64.b64encode(text.encode()).decode(), safe=""), end="")


if __name__ == "__main__":
    main()

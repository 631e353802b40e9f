#!/usr/bin/env python3
"""Prints a "qorAuthSign=..." query parameter the way a customer's web site
signs a player link: base64(md5(key + password + server_time + validminutes
+ prefix)), server_time in UTC as "3/5/2024 5:04:09 PM", then the
urlencoded Base64 of the name=value pairs.

Usage: hotlink_link.py KEY PASSWORD OFFSET_SECONDS VALIDMINUTES PREFIX [EXTRA [HASH]]
OFFSET_SECONDS moves server_time from now; EXTRA ("&id=v1&checkip=true")
follows the three required pairs; HASH replaces the computed hash."""
import base64
import datetime
import hashlib
import sys
import urllib.parse


def main():
    key, password, offset, validminutes, prefix = sys.argv[1:6]
    extra = sys.argv[6] if len(sys.argv) > 6 else ""
    forced_hash = sys.argv[7] if len(sys.argv) > 7 else ""
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=int(offset))
    hour = when.hour % 12 or 12
    server_time = "%d/%d/%d %d:%02d:%02d %s" % (when.month, when.day, when.year, hour, when.minute,
                                               when.second, "PM" if when.hour >= 12 else "AM")
    digest = hashlib.md5((key + password + server_time + validminutes + prefix).encode()).digest()
    hash_value = forced_hash or base64.b64encode(digest).decode()
    text = "server_time=%s&hash_value=%s&validminutes=%s%s" % (server_time, hash_value, validminutes, extra)
    print("qorAuthSign=" + urllib.parse.quote(base64.b64encode(text.encode()).decode(), safe=""))


if __name__ == "__main__":
    main()

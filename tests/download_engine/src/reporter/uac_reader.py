#!/usr/bin/env python3
"""The user-action file read from its layout alone.

    uac_reader.py FILE

Prints "start=S end=E" and then one line per record from S on: "action=A time=T arg=G
partner=P version=V data=HEX". Exit 0; 2 when the file is damaged (a header shorter than 16
bytes, a start before 16, or a record that runs past the end), with what was read before.
"""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    if len(data) < 16:
        print("short header")
        return 2
    start, end = struct.unpack_from("<QQ", data, 0)
    print("start=%d end=%d" % (start, end))
    if start < 16:
        print("start before the records")
        return 2
    at = start
    while at < len(data):
        if at + 12 > len(data):
            print("record head cut at %d" % at)
            return 2
        one, zero, length = struct.unpack_from("<III", data, at)
        body = data[at + 12:at + 12 + length]
        if one != 1 or zero != 0 or len(body) != length:
            print("damaged record at %d" % at)
            return 2
        cmd, vlen = struct.unpack_from("<II", body, 0)
        version = body[8:8 + vlen].decode("latin-1")
        p = 8 + vlen
        id_len = struct.unpack_from("<I", body, p)[0]
        p += 4 + id_len
        t, action, arg, dlen = struct.unpack_from("<IIII", body, p)
        p += 16
        extra = body[p:p + dlen]
        p += dlen
        partner = struct.unpack_from("<I", body, p)[0]
        p += 4
        if cmd != 9101 or id_len != 16 or p != length:
            print("damaged record at %d" % at)
            return 2
        print("action=%d time=%d arg=%d partner=%d version=%s data=%s" %
              (action, t, arg, partner, version, extra.hex()))
        at += 12 + length
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

#!/usr/bin/env python3
"""Reads a tmp file's state file on its own (u32 little-endian fields) and prints its fields.

usage: tmp_state_reader.py STATE_FILE

Prints one line per field: version, unit, tmp and valid ranges (index+count, comma separated),
blocks, and the nodes as unit:count:block; "bad" when the file is cut short."""
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    at = 0

    def u32():
        nonlocal at
        if at + 4 > len(data):
            print("bad")
            sys.exit(1)
        (v,) = struct.unpack_from("<I", data, at)
        at += 4
        return v

    def ranges():
        n = u32()
        return ",".join("%d+%d" % (u32(), u32()) for _ in range(n))

    version = u32()
    unit = u32()
    tmp = ranges()
    valid = ranges()
    blocks = u32()
    nodes = u32()
    items = ",".join("%d:%d:%d" % (u32(), u32(), u32()) for _ in range(nodes))
    print("version=%d" % version)
    print("unit=%d" % unit)
    print("tmp=%s" % tmp)
    print("valid=%s" % valid)
    print("blocks=%d" % blocks)
    print("nodes=%s" % items)


if __name__ == "__main__":
    main()

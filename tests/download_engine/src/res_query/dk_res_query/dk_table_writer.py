#!/usr/bin/env python3
"""Writes a DHT or KAD routing-table file as the engine should: the local id, a little-endian
u32 node count, then per node its IPv4 address (network order), its UDP port (little-endian)
and, for KAD, the version byte.

usage: dk_table_writer.py OUT dht|kad ID_HEX IP:PORT[:VERSION]...
"""
import socket
import struct
import sys


def main():
    out, kind, id_hex = sys.argv[1], sys.argv[2], sys.argv[3]
    nodes = sys.argv[4:]
    data = bytes.fromhex(id_hex) + struct.pack("<I", len(nodes))
    for n in nodes:
        parts = n.split(":")
        data += socket.inet_aton(parts[0]) + struct.pack("<H", int(parts[1]))
        if kind == "kad":
            data += struct.pack("<B", int(parts[2]))
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()

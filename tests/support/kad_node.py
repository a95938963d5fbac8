#!/usr/bin/env python3
"""A scripted KAD node for the tests (stdlib only): answers bootstrap requests, hellos, find-node
requests and source searches over UDP, and logs every packet it gets.

usage: kad_node.py LOG [--bind ADDR] [--id HEX32] [--pack]
                       [--contact ID_HEX32 IP:UDP:TCP:VERSION]...
                       [--source HASH_HEX32 IP:TCP_PORT]...

--contact  a node it names in bootstrap and find-node answers (at most the asked count).
--source   a source it returns for a file hash: an entry whose tag 0xFE holds the address (the
           little-endian u32 of its value) and 0xFD the TCP port.
--pack     find-node and source answers go out packed (0xE5: the body after the opcode deflated).

Prints "ready <port>" once bound (ADDR default 127.0.0.1, port chosen by the system). One LOG line
per packet: "<opcode hex> <sender port>" and, by kind, "hello <version>", "find <type> <target
hex>", "search <target hex> <size>", "publish <target hex>". Ids travel as four byte-reversed
groups of four bytes.
"""
import os
import socket
import struct
import sys
import zlib


def wire_id(raw):
    return b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))


def ip_value(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def contact_bytes(c):
    node_id, ip, udp, tcp, version = c
    return wire_id(node_id) + struct.pack("<IHHB", ip_value(ip), udp, tcp, version)


def tag_u32(name, value):
    return struct.pack("<BH", 3, 1) + bytes([name]) + struct.pack("<I", value)


def tag_u16(name, value):
    return struct.pack("<BH", 8, 1) + bytes([name]) + struct.pack("<H", value)


def source_entry(hash_bytes, ip, port):
    # The entry id only has to differ between sources of one answer.
    entry_id = bytes(a ^ b for a, b in zip(hash_bytes, socket.inet_aton(ip) * 4))
    entry_id = entry_id[:14] + struct.pack("<H", port)
    return wire_id(entry_id) + bytes([2]) + tag_u32(0xFE, ip_value(ip)) + tag_u16(0xFD, port)


class Node:
    def __init__(self, argv):
        self.log = open(argv[0], "a", buffering=1)
        self.bind, self.pack = "127.0.0.1", False
        self.my_id = os.urandom(16)
        self.contacts, self.sources = [], {}
        args = argv[1:]
        while args:
            flag = args.pop(0)
            if flag == "--bind":
                self.bind = args.pop(0)
            elif flag == "--id":
                self.my_id = bytes.fromhex(args.pop(0))
            elif flag == "--pack":
                self.pack = True
            elif flag == "--contact":
                node_id, where = bytes.fromhex(args.pop(0)), args.pop(0).split(":")
                self.contacts.append((node_id, where[0], int(where[1]), int(where[2]), int(where[3])))
            elif flag == "--source":
                file_hash, where = bytes.fromhex(args.pop(0)), args.pop(0).split(":")
                self.sources.setdefault(file_hash, []).append((where[0], int(where[1])))
            else:
                raise SystemExit("kad_node.py: unknown argument " + flag)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.bind, 0))
        self.port = self.sock.getsockname()[1]

    def send(self, opcode, body, to, packable=False):
        if packable and self.pack:
            self.sock.sendto(bytes([0xE5, opcode]) + zlib.compress(body, 9), to)
        else:
            self.sock.sendto(bytes([0xE4, opcode]) + body, to)

    def entries(self, target):
        found = self.sources.get(target, [])
        return struct.pack("<H", len(found)) + b"".join(source_entry(target, ip, p) for ip, p in found)

    def handle(self, data, sender):
        if len(data) < 2:
            return
        protocol, opcode, body = data[0], data[1], data[2:]
        if protocol == 0xE5:
            try:
                body = zlib.decompress(body)
            except zlib.error:
                self.log.write("bad-pack %d\n" % sender[1])
                return
        elif protocol != 0xE4:
            return
        self.log.write("%02x %d\n" % (opcode, sender[1]))
        contacts = b"".join(contact_bytes(c) for c in self.contacts)
        if opcode == 0x00:  # KAD1 bootstrap
            self.send(0x08, struct.pack("<H", len(self.contacts)) + contacts, sender)
        elif opcode == 0x01:  # KAD2 bootstrap
            self.send(0x09, wire_id(self.my_id) + struct.pack("<HBH", 0, 8, len(self.contacts)) + contacts, sender)
        elif opcode == 0x10:  # KAD1 hello
            self.log.write("hello 1\n")
            self.send(0x18, wire_id(self.my_id) + struct.pack("<IHHB", ip_value(self.bind), self.port, 0, 0), sender)
        elif opcode == 0x11:  # KAD2 hello: id, TCP port, version
            self.log.write("hello %d\n" % (body[18] if len(body) > 18 else -1))
            self.send(0x19, wire_id(self.my_id) + struct.pack("<HBB", 0, 8, 0), sender)
        elif opcode in (0x20, 0x21) and len(body) >= 33:
            kind, target, receiver = body[0], wire_id(body[1:17]), wire_id(body[17:33])
            self.log.write("find %d %s\n" % (kind, target.hex()))
            if receiver != self.my_id:
                return
            picked = self.contacts[:kind & 0x1F]
            answer = wire_id(target) + bytes([len(picked)]) + b"".join(contact_bytes(c) for c in picked)
            self.send(0x28 if opcode == 0x20 else 0x29, answer, sender, packable=True)
        elif opcode == 0x30 and len(body) >= 16:
            target = wire_id(body[0:16])
            self.log.write("search %s 0\n" % target.hex())
            self.send(0x38, wire_id(target) + self.entries(target), sender, packable=True)
        elif opcode == 0x34 and len(body) >= 26:
            target = wire_id(body[0:16])
            size = struct.unpack("<Q", body[18:26])[0]
            self.log.write("search %s %d\n" % (target.hex(), size))
            self.send(0x3B, wire_id(self.my_id) + wire_id(target) + self.entries(target), sender, packable=True)
        elif opcode in (0x40, 0x44) and len(body) >= 16:
            self.log.write("publish %s\n" % wire_id(body[0:16]).hex())

    def run(self):
        print("ready", self.port, flush=True)
        while True:
            data, sender = self.sock.recvfrom(65536)
            self.handle(data, sender)


if __name__ == "__main__":
    Node(sys.argv[1:]).run()

#!/usr/bin/env python3
"""A small DHT node for the tests: answers ping, find_node, get_peers and announce_peer over UDP
on 127.0.0.1, keeps the peers announced to it and answers get_peers with them as "values"
(and its known nodes as "nodes").

usage: krpc_node.py LOG [--peer INFOHASH_HEX IP:PORT]... [--node ID_HEX IP:PORT]...
Prints "ready <port>"; writes one line per message it gets to LOG:
  "<q> <sender port>" and, for announces, "announce <infohash hex> <port> <token ok 0|1>".
"""
import os
import socket
import struct
import sys


def bdecode(data, i=0):
    c = data[i:i + 1]
    if c == b"i":
        j = data.index(b"e", i)
        return int(data[i + 1:j]), j + 1
    if c == b"l":
        i, out = i + 1, []
        while data[i:i + 1] != b"e":
            v, i = bdecode(data, i)
            out.append(v)
        return out, i + 1
    if c == b"d":
        i, out = i + 1, {}
        while data[i:i + 1] != b"e":
            k, i = bdecode(data, i)
            out[k], i = bdecode(data, i)
        return out, i + 1
    j = data.index(b":", i)
    n = int(data[i:j])
    return data[j + 1:j + 1 + n], j + 1 + n


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"


def compact(ip, port):
    return socket.inet_aton(ip) + struct.pack(">H", port)


def main():
    log = open(sys.argv[1], "a", buffering=1)
    peers, nodes, args = {}, b"", sys.argv[2:]
    while args:
        flag, key, where = args[0], bytes.fromhex(args[1]), args[2].split(":")
        if flag == "--peer":
            peers.setdefault(key, []).append(compact(where[0], int(where[1])))
        else:
            nodes += key + compact(where[0], int(where[1]))
        args = args[3:]
    my_id = os.urandom(20)
    token = b"secret"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print("ready", s.getsockname()[1], flush=True)
    while True:
        data, sender = s.recvfrom(4096)
        try:
            m, _ = bdecode(data)
        except (ValueError, IndexError):
            continue
        if not isinstance(m, dict) or m.get(b"y") != b"q":
            continue
        q, a = m.get(b"q", b""), m.get(b"a", {})
        log.write("%s %d\n" % (q.decode(), sender[1]))
        r = {b"id": my_id}
        if q == b"find_node":
            r[b"nodes"] = nodes
        elif q == b"get_peers":
            r[b"token"] = token
            got = peers.get(a.get(b"info_hash"), [])
            if got:
                r[b"values"] = got
            r[b"nodes"] = nodes
        elif q == b"announce_peer":
            h = a.get(b"info_hash", b"")
            port = a.get(b"port", 0)
            peers.setdefault(h, []).append(compact(sender[0], port))
            log.write("announce %s %d %d\n" % (h.hex(), port, int(a.get(b"token") == token)))
        s.sendto(bencode({b"t": m.get(b"t", b""), b"y": b"r", b"r": r}), sender)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A scripted peer that serves a torrent's info dictionary ("metadata") through the extension
protocol, for the magnet tests.

    magnet_peer.py LOG METADATA_FILE [OPTION ...]

Listens on 127.0.0.1 (a free port), prints "ready <port>", then serves each connection in turn:
reads the client's 68-byte handshake, answers with the same info hash, reserved byte 5 = 0x10
and a peer id "-UT3500-..." and the extension handshake {"m": {"ut_metadata": 2},
"metadata_size": S}; then waits for the client's requests for all pieces and answers them.
Options:
  noext              reserved byte 5 = 0
  id=PREFIX          the peer id begins with PREFIX instead of "-UT3500-"
  size=N             announce N as the metadata size
  order=I,J,...      answer the requested pieces in this order (default: as asked)
  gate=PATH          after the first two answers, wait until PATH exists
  piece=I:LEN        answer with piece I of LEN bytes (the metadata's bytes, zero padded), once,
                     instead of the requested pieces
Lines logged: "sha1 <hex>" of the metadata at the start, "handshake <reserved hex>",
"ex_handshake", "request I", "closed" when a connection ends.
"""
import hashlib
import os
import socket
import struct
import sys
import time

PIECE = 16384


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, dict):
        return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"
    raise TypeError(v)


def bdecode_dict_int(payload, key):
    """The integer after key in a flat bencoded dictionary (enough for the client's messages)."""
    k = bencode(key)
    at = payload.find(k)
    if at < 0:
        return None
    at += len(k)
    if payload[at:at + 1] != b"i":
        return None
    end = payload.index(b"e", at)
    return int(payload[at + 1:end])


class Conn:
    def __init__(self, sock, log):
        self.sock = sock
        self.log = log

    def write(self, line):
        self.log.write(line + "\n")
        self.log.flush()

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def send_msg(self, body):
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def read_msg(self):
        (length,) = struct.unpack(">I", self.recv_exact(4))
        return self.recv_exact(length) if length else b""


def serve(conn, metadata, opts):
    hs = conn.recv_exact(68)
    conn.write("handshake " + hs[20:28].hex())
    reserved = bytearray(8)
    if "noext" not in opts:
        reserved[5] = 0x10
    peer_id = (opts.get("id", "-UT3500-").encode() + b"magnetpeer0123456789")[:20]
    conn.sock.sendall(b"\x13BitTorrent protocol" + bytes(reserved) + hs[28:48] + peer_id)
    size = int(opts.get("size", len(metadata)))
    client_ut = None
    wanted = []
    count = (len(metadata) + PIECE - 1) // PIECE
    while True:
        body = conn.read_msg()
        if len(body) < 2 or body[0] != 20:
            continue
        payload = body[2:]
        if body[1] == 0:
            conn.write("ex_handshake")
            client_ut = bdecode_dict_int(payload, b"ut_metadata")
            conn.send_msg(b"\x14\x00" + bencode({b"m": {b"ut_metadata": 2}, b"metadata_size": size}))
        elif body[1] == 2:
            piece = bdecode_dict_int(payload, b"piece")
            conn.write("request %d" % piece)
            wanted.append(piece)
            if len(wanted) >= count or "piece" in opts:
                break
    if "piece" in opts:
        i, length = (int(x) for x in opts["piece"].split(":"))
        answers = [(i, length)]
    else:
        order = [int(x) for x in opts["order"].split(",")] if "order" in opts else wanted
        answers = [(i, min(PIECE, len(metadata) - i * PIECE)) for i in order]
    for k, (i, length) in enumerate(answers):
        if k == 2 and "gate" in opts:
            while not os.path.exists(opts["gate"]):
                time.sleep(0.01)
        data = metadata[i * PIECE:i * PIECE + length]
        data += bytes(length - len(data))
        head = bencode({b"msg_type": 1, b"piece": i, b"total_size": size})
        conn.send_msg(bytes([20, client_ut]) + head + data)
    while True:
        conn.read_msg()


def main():
    log_path, metadata_path = sys.argv[1:3]
    opts = {}
    for arg in sys.argv[3:]:
        name, _, value = arg.partition("=")
        opts[name] = value
    with open(metadata_path, "rb") as f:
        metadata = f.read()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    with open(log_path, "a") as log:
        log.write("sha1 %s\n" % hashlib.sha1(metadata).hexdigest())
        log.flush()
        print("ready %d" % server.getsockname()[1], flush=True)
        while True:
            sock, _ = server.accept()
            conn = Conn(sock, log)
            try:
                serve(conn, metadata, opts)
            except (EOFError, ConnectionError, OSError):
                pass
            conn.write("closed")
            sock.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A scripted BitTorrent peer for the peer-wire pipe's tests: it does on demand what real clients
do only by chance (odd lengths, stray blocks, rejects, floods of requests).

    bt_scripted_peer.py LOG INFO_HASH_HEX PIECE_SIZE TOTAL_SIZE STEP ...

Listens on 127.0.0.1 (a free port), prints "ready <port>", takes one connection, reads the
client's 68-byte handshake and runs the steps in order; then reads until the connection ends.
Byte i of the torrent's stream is ((i * 2654435761) >> 13) & 0xff. Steps:
  hs | hs=own | hs=bc | hs=badhash   send the handshake (own: the client's peer id echoed; bc: a
                                     peer id of a BitComet client; badhash: another info hash)
  bitfield=all | bitfield=HEX        a bitfield
  have=N  haveall  havenone  choke  unchoke  keepalive  a1
  big=L                              a message of length L, id 0x63, L - 1 zero bytes
  piece=I:B:L                        a piece message nobody asked for, L bytes of the stream
  req=I:B:L[:N]                      N (1) upload requests
  wait=KIND[:N]                      read until N (1) messages of KIND have come since the start
  serve=N | serve=all                answer the next N requests (all: until the end) with the
                                     stream's bytes
  answer=short | answer=long         answer the next request one byte short or long
  reject                             answer the next request with a reject
  stale                              answer the oldest request not yet answered (even after a
                                     choke dropped it), then forget it
  ping                               a keep-alive every 20 ms (real time) until the end
  sleep=MS                           wait MS milliseconds (real time) before the next step
  skip=PREFIX (first step only)      connections whose handshake is not one for this info hash,
                                     or whose peer id begins with PREFIX (another client of the
                                     swarm), are closed and the next one is awaited
  corrupt=I                          from now on the blocks of piece I go out with every byte
                                     inverted
  chunks=A,B,...                     from now on every send goes out in writes of A, B, ... bytes
                                     (the sizes repeat), a millisecond apart; chunks=0 ends it
  batch ... flush                    what the steps between send goes out in one write
Every message received is logged as a line: "handshake <reserved hex> <peer id hex>",
"interested", "unchoke", "keepalive", "have N", "bitfield HEX", "request I B L", "cancel I B L",
"piece I B L <1 if the bytes are the stream's else 0>", "a0", "a1", "a2", "other ID"; at the end
"closed". Messages are framed as in the client: a u32 length, then the id and the payload.
"""
import select
import socket
import struct
import sys
import time

NAMES = {0: "choke", 1: "unchoke", 2: "interested", 3: "not_interested", 4: "have", 5: "bitfield",
         6: "request", 7: "piece", 8: "cancel", 0xA0: "a0", 0xA1: "a1", 0xA2: "a2"}


def stream_bytes(start, length):
    return bytes(((i * 2654435761) >> 13) & 0xFF for i in range(start, start + length))


class Peer:
    def __init__(self, conn, log, info_hash, piece_size, total):
        self.conn = conn
        self.log = log
        self.info_hash = info_hash
        self.piece_size = piece_size
        self.total = total
        self.counts = {}
        self.pending = []  # requests not yet answered
        self.client_id = b""
        self.closed = False
        self.corrupt = -1
        self.chunks = []  # sizes of the writes a send is cut into (none: one write)
        self.batch = None  # bytes held for one write

    def write(self, line):
        self.log.write(line + "\n")
        self.log.flush()

    def recv_exact(self, n, ping=False):
        data = b""
        while len(data) < n:
            if ping:
                ready, _, _ = select.select([self.conn], [], [], 0.02)
                if not ready:
                    self.send_msg(b"")
                    continue
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def send(self, data):
        if self.batch is not None:
            self.batch += data
            return
        if not self.chunks:
            self.conn.sendall(data)
            return
        at, k = 0, 0
        while at < len(data):
            n = self.chunks[k % len(self.chunks)]
            self.conn.sendall(data[at:at + n])
            at, k = at + n, k + 1
            time.sleep(0.001)  # lets the client read the pieces apart (the outcome is the same)

    def send_msg(self, body):
        self.send(struct.pack(">I", len(body)) + body)

    def read_msg(self, ping=False):
        (length,) = struct.unpack(">I", self.recv_exact(4, ping))
        body = self.recv_exact(length, ping) if length else b""
        if not body:
            kind = "keepalive"
            self.write(kind)
        else:
            kind = NAMES.get(body[0], "other")
            if kind == "have":
                self.write("have %d" % struct.unpack(">I", body[1:5]))
            elif kind == "bitfield":
                self.write("bitfield " + body[1:].hex())
            elif kind in ("request", "cancel"):
                i, b, l = struct.unpack(">III", body[1:13])
                self.write("%s %d %d %d" % (kind, i, b, l))
                if kind == "request":
                    self.pending.append((i, b, l))
                else:
                    self.pending = [r for r in self.pending if r != (i, b, l)]
            elif kind == "piece":
                i, b = struct.unpack(">II", body[1:9])
                data = body[9:]
                good = data == stream_bytes(i * self.piece_size + b, len(data))
                self.write("piece %d %d %d %d" % (i, b, len(data), 1 if good else 0))
            elif kind == "other":
                self.write("other %d" % body[0])
            else:
                self.write(kind)
        self.counts[kind] = self.counts.get(kind, 0) + 1
        return kind

    def next_request(self):
        while not self.pending:
            self.read_msg()
        return self.pending.pop(0)

    def piece(self, i, b, length):
        start = i * self.piece_size + b
        data = stream_bytes(start, max(0, min(length, self.total - start)))
        if len(data) < length:
            data += b"\0" * (length - len(data))
        if i == self.corrupt:
            data = bytes(c ^ 0xFF for c in data)
        self.send_msg(struct.pack(">BII", 7, i, b) + data)

    def step(self, step):
        name, _, arg = step.partition("=")
        if name == "hs":
            peer_id = b"-SP0001-scriptedpeer"
            if arg == "own":
                peer_id = self.client_id
            elif arg == "bc":
                peer_id = b"-BC0150-scriptedpeer"
            info_hash = self.info_hash if arg != "badhash" else bytes(20)
            self.send(b"\x13BitTorrent protocol" + bytes(8) + info_hash + peer_id)
        elif name == "bitfield":
            count = (self.total + self.piece_size - 1) // self.piece_size
            if arg == "all":
                bits = bytearray((count + 7) // 8)
                for k in range(count):
                    bits[k // 8] |= 0x80 >> (k % 8)
                self.send_msg(b"\x05" + bytes(bits))
            else:
                self.send_msg(b"\x05" + bytes.fromhex(arg))
        elif name == "have":
            self.send_msg(struct.pack(">BI", 4, int(arg)))
        elif name in ("haveall", "havenone", "choke", "unchoke", "a1", "keepalive"):
            body = {"haveall": b"\x0e", "havenone": b"\x0f", "choke": b"\x00", "unchoke": b"\x01",
                    "a1": struct.pack(">BIII", 0xA1, 0, 28, 0), "keepalive": b""}[name]
            self.send_msg(body)
        elif name == "big":
            length = int(arg)
            self.send(struct.pack(">IB", length, 0x63) + bytes(length - 1))
        elif name == "piece":
            i, b, l = (int(x) for x in arg.split(":"))
            self.piece(i, b, l)
        elif name == "req":
            parts = [int(x) for x in arg.split(":")]
            for _ in range(parts[3] if len(parts) > 3 else 1):
                self.send_msg(struct.pack(">BIII", 6, parts[0], parts[1], parts[2]))
        elif name == "wait":
            kind, _, n = arg.partition(":")
            while self.counts.get(kind, 0) < int(n or 1):
                self.read_msg()
        elif name == "serve":
            served = 0
            while arg == "all" or served < int(arg):
                i, b, l = self.next_request()
                self.piece(i, b, l)
                served += 1
        elif name == "answer":
            i, b, l = self.next_request()
            self.piece(i, b, l - 1 if arg == "short" else l + 1)
        elif name == "reject":
            i, b, l = self.next_request()
            self.send_msg(struct.pack(">BIII", 0x10, i, b, l))
        elif name == "stale":
            i, b, l = self.next_request()
            self.piece(i, b, l)
        elif name == "corrupt":
            self.corrupt = int(arg)
        elif name == "chunks":
            self.chunks = [int(x) for x in arg.split(",") if int(x) > 0]
        elif name == "batch":
            self.batch = b""
        elif name == "flush":
            data, self.batch = self.batch, None
            self.send(data)
        elif name == "sleep":
            time.sleep(int(arg) / 1000.0)
        elif name == "ping":
            while True:
                self.read_msg(ping=True)
        else:
            raise ValueError("unknown step " + step)


def main():
    log_path, info_hash_hex, piece_size, total = sys.argv[1:5]
    steps = sys.argv[5:]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print("ready %d" % server.getsockname()[1], flush=True)
    skip = steps.pop(0)[5:].encode() if steps and steps[0].startswith("skip=") else None
    info_hash = bytes.fromhex(info_hash_hex)
    while True:
        conn, _ = server.accept()
        if skip is None:
            break
        conn.settimeout(5)  # an encrypted handshake waits for an answer that never comes
        try:
            hs = Peer(conn, None, info_hash, 1, 1).recv_exact(68)
        except (EOFError, OSError):
            hs = b""
        conn.settimeout(None)
        if hs[:20] == b"\x13BitTorrent protocol" and hs[28:48] == info_hash and not hs[48:].startswith(skip):
            break
        conn.close()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with open(log_path, "a") as log:
        peer = Peer(conn, log, info_hash, int(piece_size), int(total))
        try:
            hs = hs if skip is not None else peer.recv_exact(68)
            peer.client_id = hs[48:68]
            peer.write("handshake %s %s" % (hs[20:28].hex(), hs[48:68].hex()))
            for step in steps:
                peer.step(step)
            while True:
                peer.read_msg()
        except (EOFError, ConnectionError, OSError):
            pass
        peer.write("closed")
    conn.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The cloud command server, written from the packet layout alone.

Usage: fake_cloud_cmd_server.py SCRIPT LOGFILE

Listens on 127.0.0.1 at a free port and prints "ready <port>". Each POST body is one packet: a
12-byte little-endian head (u32 version, u32 sequence, u32 length of the rest) and a body
enciphered with AES-128 ECB and PKCS#7 padding under the MD5 of the packet's first 8 bytes. The
plain body opens with u32 product flag, u16 0, u16 command; the fields of the five commands
(delete 10, create 12, BitTorrent create 13, user information 16, renew 20) are decoded and
logged as one JSON line per request, with "error" when the packet does not decode.

SCRIPT is JSON: {"<command>": [reply, ...]}, the replies used in order (the last one again when
they run out). A reply is {"fields": [[kind, value], ...]} with kinds u8 i8 u16 u32 u64, "text"
(a u32 length and the UTF-8 bytes), "hex" (raw bytes) and "block" (a u32 length and hex bytes);
"pad" (a number) replaces the last deciphered byte's padding with that byte count, "plain"
sends the reply without encryption. Replies echo version 10 and the request's sequence.
GET /pics/NAME answers the bytes of NAME from the script's "pictures" object (hex), else 404.
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.dont_write_bytecode = True  # no cache files beside the sources
from fake_cloud_http import Fake  # noqa: E402

FAKE = Fake(sys.argv)


def ecb(key, data, decrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def decipher(packet):
    if len(packet) < 28 or (len(packet) - 12) % 16:
        raise ValueError("length %d" % len(packet))
    version, seq, length = struct.unpack_from("<III", packet)
    if length != len(packet) - 12:
        raise ValueError("length field %d for %d" % (length, len(packet) - 12))
    plain = ecb(hashlib.md5(packet[:8]).digest(), packet[12:], True)
    pad = plain[-1]
    if pad < 1 or pad > 16 or plain[-pad:] != bytes([pad]) * pad:
        raise ValueError("padding")
    return version, seq, length, plain[:-pad]


class Reader:
    def __init__(self, data):
        self.d, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.d):
            raise ValueError("short at %d" % self.at)
        out = self.d[self.at:self.at + n]
        self.at += n
        return out

    def num(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize(fmt)))[0]

    def block(self):
        return self.take(self.num("I"))

    def text_gbk(self):
        raw = self.block()
        try:
            return raw.decode("gbk")
        except UnicodeDecodeError:
            return raw.hex()


def decode(cmd, r):
    f = {"jumpkey": r.block().hex(), "user_id": r.num("Q"), "vip_level": r.num("b")}
    if cmd == 12:
        f["flag"] = r.num("b")
        f["one"] = r.num("I")
        rest = r.num("I")
        if rest != len(r.d) - r.at:
            raise ValueError("rest %d for %d" % (rest, len(r.d) - r.at))
        f["url"] = r.text_gbk()
        f["second_url"] = r.block().decode("utf-8", "replace")
        f["zero1"] = r.num("I")
        f["title"] = r.text_gbk()
        f["zero2"], f["zero3"] = r.num("I"), r.num("I")
        f["value"] = r.num("Q")
        f["last"] = r.num("I")
    elif cmd == 13:
        f["flag"] = r.num("b")
        f["info_hash"] = r.block().decode("ascii")
        f["title"] = r.text_gbk()
        f["zero"] = r.num("I")
        f["torrent_len"] = len(r.block())
        f["indexes"] = [r.num("I") for _ in range(r.num("I"))]
    elif cmd == 10:
        f["kind"] = r.num("b")
        f["one"] = r.num("I")
        f["task_id"] = r.num("Q")
    elif cmd == 20:
        f["one"] = r.num("I")
        f["task_id"] = r.num("Q")
    elif cmd != 16:
        raise ValueError("command %d" % cmd)
    if r.at != len(r.d):
        raise ValueError("%d bytes left over" % (len(r.d) - r.at))
    return f


def fields(spec):
    out = b""
    for kind, value in spec:
        if kind in ("u8", "i8", "u16", "u32", "u64"):
            fmt = {"u8": "B", "i8": "b", "u16": "H", "u32": "I", "u64": "Q"}[kind]
            out += struct.pack("<" + fmt, value)
        elif kind == "text":
            b = value.encode("utf-8")
            out += struct.pack("<I", len(b)) + b
        elif kind == "block":
            b = bytes.fromhex(value)
            out += struct.pack("<I", len(b)) + b
        elif kind == "hex":
            out += bytes.fromhex(value)
        else:
            raise ValueError(kind)
    return out


def reply_for(cmd, seq):
    spec = FAKE.next_reply(str(cmd))
    if spec is None:
        return None
    body = struct.pack("<IHH", 0x10000000, 0, cmd) + fields(spec.get("fields", []))
    head = struct.pack("<II", 10, seq)
    if spec.get("plain"):
        return head + struct.pack("<I", len(body)) + body
    n = spec.get("pad")
    if n is None:
        n = 16 - len(body) % 16
        body += bytes([n]) * n
    else:
        body += b"\0" * ((16 - len(body) % 16) % 16 or 16)
        body = body[:-1] + bytes([n])
    enc = ecb(hashlib.md5(head).digest(), body, False)
    return head + struct.pack("<I", len(enc)) + enc


def handle(packet):
    entry = {}
    data = b""
    try:
        version, seq, length, plain = decipher(packet)
        r = Reader(plain)
        flag, zero, cmd = r.num("I"), r.num("H"), r.num("H")
        entry.update(version=version, seq=seq, length=length, product_flag=flag, reserved=zero, cmd=cmd)
        entry.update(decode(cmd, r))
        data = reply_for(cmd, seq) or b""
    except (ValueError, struct.error) as e:
        entry["error"] = str(e)
    return entry, data


FAKE.serve(handle, "application/octet-stream")

"""The hub packet as the fakes of the tests speak it, written from its layout alone.

A packet is a 12-byte little-endian header (u32 version, u32 sequence, u32 length of what
follows) and a body enciphered with AES-128, block by block (ECB), with PKCS#7 padding, under
the key that is the MD5 digest of the packet's first 8 bytes. A packet whose length modulo 16
is not 12 travels plain.
"""
import hashlib
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def packet_key(version, seq):
    return hashlib.md5(struct.pack("<II", version, seq)).digest()


def _cipher(key):
    return Cipher(algorithms.AES(key), modes.ECB())


def encrypt(packet):
    """The enciphered form of a plain packet (its length field set to the body's new length)."""
    version, seq = struct.unpack_from("<II", packet, 0)
    body = packet[12:]
    pad = 16 - len(body) % 16
    body += bytes([pad]) * pad
    enc = _cipher(packet_key(version, seq)).encryptor()
    out = enc.update(body) + enc.finalize()
    return struct.pack("<III", version, seq, len(out)) + out


def decrypt(packet):
    """The plain form of a received packet: (packet, error text or None)."""
    if len(packet) % 16 != 12:
        return packet, None
    if len(packet) == 12:
        return packet, "no block"
    version, seq = struct.unpack_from("<II", packet, 0)
    dec = _cipher(packet_key(version, seq)).decryptor()
    body = dec.update(packet[12:]) + dec.finalize()
    pad = body[-1]
    if pad < 1 or pad > 16:
        return packet, "bad padding %d" % pad
    return packet[:12] + body[:-pad], None


class Short(Exception):
    pass


class Reader:
    """Fields read in order; a read past the end raises Short."""

    def __init__(self, data, at=0):
        self.data = data
        self.at = at

    def left(self):
        return len(self.data) - self.at

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise Short("need %d at %d of %d" % (n, self.at, len(self.data)))
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def block(self):
        return self.take(self.u32())

    def text(self):
        return self.block().decode("latin-1")


class Writer:
    def __init__(self):
        self.parts = []

    def u8(self, v):
        self.parts.append(struct.pack("<B", v & 0xFF))
        return self

    def u16(self, v):
        self.parts.append(struct.pack("<H", v & 0xFFFF))
        return self

    def u32(self, v):
        self.parts.append(struct.pack("<I", v & 0xFFFFFFFF))
        return self

    def u64(self, v):
        self.parts.append(struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF))
        return self

    def raw(self, b):
        self.parts.append(bytes(b))
        return self

    def block(self, b):
        if isinstance(b, str):
            b = b.encode("latin-1")
        return self.u32(len(b)).raw(b)

    def bytes(self):
        return b"".join(self.parts)


def packet(version, seq, body, length=None):
    """A plain packet around body; length overrides the header's length field."""
    return struct.pack("<III", version, seq, len(body) if length is None else length) + body

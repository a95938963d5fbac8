"""The account protocol's packets, written from the layouts: commands decoded field by field and
replies encoded, for the account tests and the fake account server.

Every packet opens with u32 version, u32 sequence, u32 length of what follows that field, u32,
u16 and the u16 command (little-endian); a text is a u32 length and its bytes.

CLI:
  account_packet.py decode FILE       one "name=value" line per field of the command in FILE
  account_packet.py reply KIND JSON   the hex of a reply (KIND login, user_info, server_list,
                                      logout) built from the JSON fields
"""
import json
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("short packet at %d (+%d of %d)" % (self.at, n, len(self.data)))
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def text(self):
        return self.take(self.u32()).decode("latin-1")


def decode_command(data):
    r = Reader(data)
    f = {"version": r.u32(), "seq": r.u32(), "length": r.u32(), "zero32": r.u32(),
         "zero16": r.u16(), "cmd": r.u16()}
    if f["length"] != len(data) - 12:
        raise ValueError("length field %d, packet %d" % (f["length"], len(data)))
    cmd = f["cmd"]
    if cmd == 1:
        f.update(name=r.text(), name_kind=r.u8(), word=r.u32(), product=r.u8(),
                 client_version=r.text(), cipher=r.text(), peer_id=r.text(), digest=r.text())
    elif cmd in (3, 9):
        f.update(user_id=r.u64(), session=r.text(), kind=r.u8(), client_version=r.text())
    elif cmd == 23:
        f.update(kind=r.u8(), client_version=r.text(), host=r.text(), address=r.text(),
                 port=r.u16(), list_kind=r.u32())
    else:
        raise ValueError("unknown command %d" % cmd)
    if r.at != len(data):
        raise ValueError("%d bytes after the fields" % (len(data) - r.at))
    return f


def text(s):
    b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
    return struct.pack("<I", len(b)) + b


def head(cmd, body, seq=7):
    return struct.pack("<IIIIHH", 100, seq, 8 + len(body), 0, 0, cmd) + body


def login_reply(f):
    body = struct.pack("<b", f.get("result", 0))
    if f.get("result", 0) == 0:
        key = bytes.fromhex(f.get("jumpkey_hex", ""))
        body += struct.pack("<Q", f.get("user_id", 0)) + text(f.get("name", ""))
        body += struct.pack("<QB", f.get("number", 0), f.get("name_kind", 1))
        body += text(f.get("session", "")) + struct.pack("<I", f.get("jumpkey_len", len(key))) + key
        body += text(f.get("avatar", ""))
    return head(1, body)


def user_info_reply(f):
    body = struct.pack("<b", f.get("result", 0))
    if f.get("result", 0) == 0:
        body += text(f.get("nickname", "")) + struct.pack("<IBIB", f.get("points", 0),
                                                          f.get("level", 0), f.get("value", 0), 1)
        for t in f.get("texts", ["a", "b", "c"]):
            body += text(t)
        body += struct.pack("<BBII", 2, 3, 4, 5) + text(f.get("last", "z"))
    return head(3, body)


def server_list_reply(f):
    servers = f.get("servers", [])
    body = struct.pack("<I", f.get("count", len(servers)))
    for address, port in servers:
        body += text(address) + struct.pack("<H", port)
    return head(23, body)


def logout_reply(f):
    return head(9, struct.pack("<b", f.get("result", 0)))


REPLIES = {"login": login_reply, "user_info": user_info_reply, "server_list": server_list_reply,
           "logout": logout_reply}


def main():
    if sys.argv[1] == "decode":
        with open(sys.argv[2], "rb") as fh:
            fields = decode_command(fh.read())
        for k, v in fields.items():
            print("%s=%s" % (k, v))
    elif sys.argv[1] == "reply":
        print(REPLIES[sys.argv[2]](json.loads(sys.argv[3])).hex())


if __name__ == "__main__":
    main()

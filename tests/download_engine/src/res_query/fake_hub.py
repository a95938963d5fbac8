#!/usr/bin/env python3
"""A hub for the tests, written from the hub protocol's layouts alone.

    fake_hub.py SCRIPT LOG

Listens on 127.0.0.1 (a free port) and prints "ready <port>". Every hub of the engine may point
at it: it takes the absolute-form POST of the binary hubs (server hub 2001, peer hub 59, partner
tracker 22, BitTorrent hub 4001, eMule hub 5001) and the CDN manager's GET, serves any number of
requests on one connection, and goes on when the client closes. Each request is decoded field by field and
logged to LOG as one line of tab-separated key=value pairs: conn, n, request_line, host, cmd,
version, seq, error (empty when the command had exactly the layout's fields) and every field as
f.<name> (ids in upper-case hex, addresses dotted).

SCRIPT is a JSON file, read again for every request, that maps a command ("2001", "59", "22",
"4001", "cdn") to a list of answers, used in turn, the last one again and again (no entry: the
command's "nothing found"). An answer is an object; the reply it builds:
  2001: {"result": 0, "flag": 0} nothing found, or {"size", "cid", "gcid", "level",
        "block_size", "bcids" (hex), "servers": [{"url", "ref", "type", "pad"}], "suffix",
        "control", "extra"}
  59:   {"result": r} no peers, or {"cid", "size", "gcid", "peers": [peer]}
  22:   {"result", "peers": [peer], "cookie"}
  4001: {"result", "has_info", "size", "cid", "gcid", "block_size", "level", "value", "bcids"}
  5001: {"result", "has_info", "aich", "part_hashes", "cid", "gcid"} (hex; each with its length)
  cdn:  {"text": "..."} or {"entries": [["10.1.2.3", 80]]}
  peer: {"id", "ip", "tcp", "udp", "level", "cap", "short": true for the short form}
An answer {"by_field": NAME, VALUE: answer, ...} stands for the answer under the value that the
request's field NAME holds (as text; none there: the command's "nothing found"), e.g. one 4001
answer per "file_index".
Every answer may also carry: "seq_delta" (added to the sequence), "plain" (not enciphered),
"length_field" (the packet header's length), "truncate" (the plain body cut to this length), "total" (the HTTP reply padded to exactly this many
bytes through the first server entry), "extra_bytes" (sent after the packet), "status" (the
status line), "raw" (these bytes, latin-1, instead of any reply), "silent" (never answers),
"close" (closes without answering), "hold_until" (a path: answers once it exists),
"trickle" (a path holding a number: the reply goes out one byte per step of that number).
"""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "support"))
import fake_http  # noqa: E402
import hub_packet as hp  # noqa: E402

fake = fake_http.Fake(sys.argv[1], sys.argv[2])


def hx(b):
    return b.hex().upper() if b is not None else None


def ip_text(b):
    return ".".join(str(x) for x in b)


# ---- command decoders: the fields of each layout, in order ----

def decode_2001(r):
    f = {}
    f["zero_u32"] = r.u32()
    f["zero_u16"] = r.u16()
    f["cmd"] = r.u16()
    f["query_type"] = r.u8()
    first = r.block()
    f["first"] = hx(first) if f["query_type"] & 4 else first.decode("latin-1")
    cid = r.block()
    f["cid"] = hx(cid) if cid else None
    f["size"] = r.u64()
    f["second"] = r.text()
    f["count"] = r.u32()
    f["bonus"] = r.u8()
    f["peer_id"] = r.text()
    f["ip"] = ip_text(r.take(4))
    f["capability"] = r.u8()
    f["query_times"] = r.u32()
    f["extra"] = r.u8()
    f["ref"] = r.text()
    f["partner_id"] = hx(r.block())
    f["product_flag"] = r.u32()
    return f


def decode_59(r):
    f = {"cmd": r.u8(), "peer_id": r.text(), "cid": hx(r.block()), "size": r.u64(),
         "gcid": hx(r.block()), "capability": r.u32(), "ip": ip_text(r.take(4)),
         "zero1": r.u32(), "count": r.u8(), "net_kind": r.u8(), "zero2": r.u32(),
         "zero3": r.u32(), "p2p_capability": r.u32(), "zero4": hx(r.take(4)),
         "zero5": r.u16(), "one": r.u8(), "partner_id": hx(r.block()), "product_flag": r.u32()}
    return f


def decode_22(r):
    f = {"cmd": r.u8(), "cookie": r.u32(), "one1": r.u8(), "gcid": hx(r.block()),
         "size": r.u64(), "peer_id": r.text(), "ip": ip_text(r.take(4)), "tcp_port": r.u16(),
         "count": r.u8(), "zero1": r.u32(), "zero2": r.u8(), "zero3": r.u64(),
         "capability": r.u32(), "zero4": r.u32(), "four_bytes": hx(r.take(4)),
         "last": r.u16(), "p2p_capability": r.u32(), "udp_port": r.u16(), "one2": r.u8(),
         "partner_id": hx(r.block()), "product_flag": r.u32()}
    return f


def decode_4001(r):
    f = {"zero_u32": r.u32(), "zero_u16": r.u16(), "cmd": r.u16(), "peer_id": r.text(),
         "info_hash": hx(r.block()), "file_index": r.u32(), "query_times": r.u32(),
         "flag": r.u8()}
    return f


def decode_5001(r):
    f = {"zero_u32": r.u32(), "zero_u16": r.u16(), "cmd": r.u16(), "peer_id": r.text(),
         "file_hash": hx(r.block()), "size": r.u64(), "flag": r.u32(), "extra": hx(r.block()),
         "reserved": r.u32()}
    return f


def decode_packet(packet):
    """(command key, version, seq, fields, error) of a request packet."""
    plain, err = hp.decrypt(packet)
    if err:
        return None, None, None, {}, "decrypt: " + err
    r = hp.Reader(plain)
    try:
        version, seq, length = r.u32(), r.u32(), r.u32()
    except hp.Short as e:
        return None, None, None, {}, str(e)
    fields, error, key = {}, None, None
    try:
        if length != len(packet) - 12:  # the enciphered body's length, as sent
            error = "length field %d, body %d" % (length, len(packet) - 12)
        if version == 54:
            key = str(struct.unpack_from("<H", plain, 18)[0])
        else:
            key = str(plain[12])
        decoder = {"2001": decode_2001, "59": decode_59, "22": decode_22,
                   "4001": decode_4001, "5001": decode_5001}.get(key)
        if decoder is None:
            error = "unknown command " + key
        else:
            fields = decoder(r)
            if r.left() != 0 and error is None:
                error = "%d bytes after the last field" % r.left()
    except hp.Short as e:
        error = "short: %s" % e
    return key, version, seq, fields, error


# ---- reply builders ----

def server_entry(s, pad=0):
    inner = (hp.Writer().block(s.get("url", "")).block(s.get("ref", ""))
             .u32(0).u8(0).u32(0).u8(0).u8(0).u8(0).u32(0).u8(0).u32(0).u8(0)
             .u8(s.get("type", 0)).raw(b"\0" * (s.get("pad", 0) + pad)).bytes())
    return hp.Writer().u32(len(inner)).raw(inner).bytes()


def reply_2002(a, pad=0):
    w = hp.Writer().u32(0).u16(0).u16(2002)
    if not a.get("size") and not a.get("servers") and a.get("result", 0) == 0:
        w.u8(0).u32(a.get("flag", 0))
        if a.get("flag", 0) == 1:
            w.u32(a.get("more", 0))
        return w.raw(bytes.fromhex(a.get("trailer", ""))).bytes()
    servers = a.get("servers", [])
    if pad and not servers:
        servers = [{"url": "", "ref": ""}]
    w.u8(a.get("result", 1)).u64(a.get("size", 0))
    w.block(bytes.fromhex(a["cid"]) if a.get("cid") else b"")
    w.u64(0).u32(len(servers))
    for i, s in enumerate(servers):
        w.raw(server_entry(s, pad if i == 0 else 0))
    w.u8(0).block(bytes.fromhex(a["gcid"]) if a.get("gcid") else b"")
    w.u32(a.get("block_size", 0)).u32(a.get("level", 0)).u8(0)
    w.block(bytes.fromhex(a.get("bcids", ""))).raw(b"\0" * 4)
    w.u32(0).u32(a.get("control", 0)).u32(0).u32(0).u32(0).u8(0).u32(0)
    w.u8(0).u8(a.get("extra", 0)).u8(0).u8(0).u8(0)
    w.block(a.get("suffix", "")).u32(0).u8(0).u8(0)
    return w.bytes()


def peer_entry(p):
    w = hp.Writer().block(p.get("id", "PEERPEERPEERPEER")).u32(0)
    w.raw(socket.inet_aton(p.get("ip", "10.0.0.1"))).u16(p.get("tcp", 0))
    if p.get("short"):
        w.u8(p.get("cap", 0))
    else:
        w.u16(p.get("udp", 0)).u8(p.get("level", 0)).u8(0).u32(p.get("cap", 0))
    inner = w.bytes()
    return hp.Writer().u32(len(inner)).raw(inner).bytes()


def reply_60(a):
    w = hp.Writer().u8(60).u8(a.get("result", 0))
    if a.get("result", 0) != 0:
        return w.bytes()
    w.block(bytes.fromhex(a["cid"]) if a.get("cid") else b"").u64(a.get("size", 0))
    w.block(bytes.fromhex(a.get("gcid", "00" * 20))).u8(0)
    peers = a.get("peers", [])
    w.u32(len(peers))
    for p in peers:
        w.raw(peer_entry(p))
    return w.u32(0).u16(0).bytes()


def reply_236(a):
    peers = a.get("peers", [])
    w = hp.Writer().u8(236).u8(a.get("result", 0)).u32(len(peers))
    for p in peers:
        w.block(p.get("id", "PEERPEERPEERPEER")).raw(socket.inet_aton(p.get("ip", "10.0.0.1")))
        w.u16(p.get("tcp", 0)).u16(p.get("udp", 0)).u8(p.get("level", 0)).u8(0)
        w.u32(p.get("cap", 0))
    return w.u32(0).u32(a.get("cookie", 0)).u16(0).bytes()


def reply_4002(a):
    w = hp.Writer().u32(0).u16(0).u16(4002).u8(a.get("result", 0))
    if a.get("result", 0) == 0:
        return w.bytes()
    w.u32(a.get("has_info", 0))
    if a.get("has_info", 0) == 0:
        return w.bytes()
    w.u64(a.get("size", 0)).block(bytes.fromhex(a.get("cid", "00" * 20)))
    w.block(bytes.fromhex(a["gcid"]) if a.get("gcid") else b"")
    w.u32(a.get("block_size", 0)).u32(a.get("level", 0)).u32(a.get("value", 0))
    return w.block(bytes.fromhex(a.get("bcids", ""))).bytes()


def reply_5002(a):
    w = hp.Writer().u32(0).u16(0).u16(5002).u8(a.get("result", 0))
    if a.get("result", 0) == 0:
        return w.bytes()
    w.u32(a.get("has_info", 0))
    if a.get("has_info", 0) == 0:
        return w.bytes()
    for name in ("aich", "part_hashes", "cid", "gcid"):
        w.block(bytes.fromhex(a.get(name, "")))
    return w.u32(0).u32(0).u32(0).bytes()


def http_head(a, length, pad_to=None):
    status = a.get("status", "HTTP/1.1 200 OK")
    head = status + "\r\nContent-Length: %d\r\n" % length
    if pad_to is not None:  # an extra header line brings the header to the length asked for
        need = pad_to - len(head) - 2
        head += "X-Pad: " + "p" * max(0, need - 9) + "\r\n"
    return (head + "\r\n").encode("latin-1")


def build_reply(key, version, seq, a):
    """The whole HTTP reply for answer a to a request of command key."""
    if "raw" in a:
        return a["raw"].encode("latin-1")
    if key == "cdn":
        text = a.get("text")
        if text is None:
            items = ",".join('{ip:"%s",port:%d}' % (h, p) for h, p in a.get("entries", []))
            text = "<html><script>var cdn=[%s];</script></html>" % items
        body = text.encode("latin-1")
        return http_head(a, len(body)) + body
    body_of = {"2001": reply_2002, "59": reply_60, "22": reply_236, "4001": reply_4002,
               "5001": reply_5002}[key]
    seq = (seq + a.get("seq_delta", 0)) & 0xFFFFFFFF

    def packet_for(body):
        if "truncate" in a:
            body = body[:a["truncate"]]
        p = hp.packet(version, seq, body)
        return p if a.get("plain") else hp.encrypt(p)

    if "total" in a:
        # Header h and enciphered body e with h + 12 + e == total, e a multiple of 16: the
        # first server entry (the answer must list one) pads the plain body to e - 1 bytes.
        total = a["total"]
        e = (total - 12 - 64) // 16 * 16
        packet = packet_for(reply_2002(a, e - 1 - len(reply_2002(a, 0))))
        return http_head(a, len(packet), pad_to=total - 12 - e) + packet
    packet = packet_for(body_of(a))
    if "length_field" in a:
        packet = packet[:8] + struct.pack("<I", a["length_field"]) + packet[12:]
    return http_head(a, len(packet)) + packet + b"x" * a.get("extra_bytes", 0)


# ---- connections ----

def serve(conn, conn_id):
    buf = b""
    try:
        while True:
            got = fake_http.read_request(conn, buf)
            if got is None:
                return
            head, body, buf = got
            lines = head.split("\r\n")
            host = next((l.split(":", 1)[1].strip() for l in lines[1:]
                         if l.lower().startswith("host:")), None)
            entry = {"conn": conn_id, "n": fake.number(), "request_line": lines[0], "host": host}
            if lines[0].startswith("GET "):
                target = lines[0].split(" ")[1]
                key, version, seq = "cdn", None, None
                entry.update(cmd="cdn", fields={"target": target}, error=None)
            else:
                key, version, seq, fields, error = decode_packet(body)
                entry.update(cmd=key, version=version, seq=seq, fields=fields, error=error)
            a = fake.next_answer(key) if key else {}
            if "by_field" in a:
                a = a.get(str(entry.get("fields", {}).get(a["by_field"])), {})
            entry["answer"] = a
            fake.log(entry)
            if a.get("close"):
                return
            if a.get("silent"):
                while conn.recv(65536):
                    pass
                return
            if "hold_until" in a:
                fake_http.wait_for(a["hold_until"])
            reply = build_reply(key, version, seq or 0, a)
            if "trickle" in a:
                fake_http.trickle(conn, reply, a["trickle"])
            else:
                conn.sendall(reply)
    except (ConnectionError, OSError):
        return
    finally:
        conn.close()


if __name__ == "__main__":
    fake.run(serve)

#!/usr/bin/env python3
"""A statistics server for the tests, written from the report layouts alone.

    fake_stat_server.py SCRIPT LOG

Listens on 127.0.0.1 (a free port), prints "ready <port>" and takes the reporter's POSTs (target
in absolute form, no Host line), any number on one connection. Classic reports (version 54) are
deciphered; embedded ones (version 1000) are gunzipped when flagged. Every report is decoded
field by field and logged as one line of tab-separated key=value pairs: conn, n, request_line,
host (the Host header, empty when none), cmd, seq, version, flag (compressed), body_len (the
plain body after the 12-byte header), block_bytes (the blocks' contents), error (empty when the
fields filled the body exactly) and the fields as f.<name> (ids in upper-case hex). A 9101
upload is logged once per record, with f.records the number in the packet and f.index its place.

SCRIPT maps a command id ("3009", "2101", "9101", ...) to a list of answers used in turn (the
last one again and again). An answer: {} is the normal reply (reply id = command id + 1;
classic replies enciphered with the id at offset 18, embedded ones plain with the id at offset
12); "reply" another id; "interval" the online-peer reply 4102's new interval; "status" the
status line; "length_field", "extra_bytes", "raw", "close", "silent", "hold_until" as the fake
hub has them.
"""
import gzip
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "support"))
import fake_http  # noqa: E402
import hub_packet as hp  # noqa: E402

B, U8, U16, U32, U64, RAW4 = "b", "u8", "u16", "u32", "u64", "4"

CLASSIC = {
    3009: [("peer_id", B), ("cid", B), ("origin", B), ("ref", B), ("kind", U32), ("size", U64),
           ("server_bytes", U64), ("peer_bytes", U64), ("cdn_bytes", U64), ("prv5", U32),
           ("duration", U32), ("suffix", B), ("prv1", U8), ("prv2", U8), ("prv8", U8)] +
          [(n % i, t) for i in range(5) for n, t in (("g%da", U8), ("g%db", U8), ("g%dc", U64),
                                                     ("g%dd", U64))] +
          [("prv7", U32), ("product_flag", U32), ("version", B), ("partner_id", B), ("z1", U64),
           ("z2", U64), ("e1", B), ("rv1", RAW4), ("ip", RAW4), ("z3", U32), ("prv6", U32),
           ("gcid", B), ("prv4", U8), ("e2", B), ("flags", U32), ("z4", U32), ("e3", B),
           ("name", B), ("z5", U64), ("z6", U64), ("z7", U64), ("z8", U64), ("e4", B)],
    3011: [("peer_id", B), ("origin", B), ("failure", U32), ("ref", B), ("cid", B), ("size", U64),
           ("prv7", U32), ("product_flag", U32), ("version", B), ("partner_id", B), ("e1", B),
           ("rv1", RAW4), ("ip", RAW4), ("z1", U32), ("prv6", U32), ("prv1", U32), ("prv3", U32),
           ("prv4", U8), ("e2", B), ("z2", U32), ("percent", U32)],
    2005: [("peer_id", B), ("origin", B), ("ref", B), ("e1", B), ("size", U64), ("cid", B),
           ("gcid", B), ("level", U32), ("block_size", U32), ("bcids", B), ("suffix", B),
           ("rv2", U32), ("has_user", U8), ("ip", RAW4), ("prv6", U32), ("rv3", U32),
           ("partner_id", B), ("product_flag", U32), ("z", U8)],
    4003: [("peer_id", B), ("info_hash", B), ("index", U32), ("one1", U32), ("sub_size", U64),
           ("cid", B), ("gcid", B), ("one2", U32), ("block_size", U32), ("bcids", B),
           ("total", U64), ("offset", U64), ("piece", U32), ("partner_id", B),
           ("product_flag", U32)],
    4007: [("peer_id", B), ("info_hash", B), ("index", U32), ("title", B), ("sub_size", U64),
           ("cid", B), ("gcid", B), ("name", B), ("sub_size2", U64), ("z1", U64), ("z2", U64),
           ("time", U32), ("speed", U32), ("product_flag", U32), ("version", B),
           ("partner_id", B), ("total", U64), ("offset", U64), ("piece", U32), ("z3", U64),
           ("z4", U64)],
    4011: [("peer_id", B), ("info_hash", B), ("title", B), ("files", U32), ("total", U64),
           ("piece", U32), ("duration", U32), ("speed", U32), ("e1", B), ("e2", B), ("e3", B),
           ("product_flag", U32), ("version", B), ("partner_id", B), ("z", U32), ("prv7", U32)],
    5003: [("peer_id", B), ("file_id", B), ("size", U64), ("one", U32), ("name", B), ("aich", B),
           ("parts", B), ("cid", B), ("gcid", B), ("v81", U32), ("block_size", U32),
           ("bcids", B), ("e1", B), ("partner_id", B), ("product_flag", U32)],
    5005: [("peer_id", B), ("file_id", B), ("size", U64), ("name", B), ("aich", B), ("parts", B),
           ("cid", B), ("gcid", B), ("emule_bytes", U64), ("server_bytes", U64),
           ("peer_bytes", U64), ("duration", U32), ("speed", U32), ("product_flag", U32),
           ("version", B), ("partner_id", B), ("e1", B), ("e2", B), ("z1", U32), ("z2", U64),
           ("z3", U32), ("z4", U64), ("flag", U8), ("z5", U32)],
}

P2SP_PREFIX = [("version", B), ("partner_id", B), ("peer_id", B), ("kind", U32), ("origin", B),
               ("ref", B), ("cid", B), ("gcid", B), ("size", U64), ("block_size", U32),
               ("name", B)]
EMBEDDED = {
    2101: P2SP_PREFIX + [("duration", U32), ("speed", U32), ("z", U32)],
    2107: P2SP_PREFIX + [("failure", U32), ("percent", U32), ("ip_text", B), ("duration", U32),
                         ("speed", U32), ("z", U32)],
    5101: P2SP_PREFIX + [("duration", U32), ("speed", U32), ("stop_flag", U32)] +
          [("s%d" % i, U32) for i in range(6)] +
          [("server_bytes", U64), ("peer_bytes", U64), ("cdn_bytes", U64), ("result", U32),
           ("failure", U32), ("percent", U32)] +
          [("s%d" % i, U32) for i in range(6, 17)] + [("dm%d" % i, U64) for i in range(17)] +
          [("cm%d" % i, U32) for i in range(22)] + [("hub%d" % i, U32) for i in range(15)] +
          [("net_type", U32)],
    5107: [("version", B), ("partner_id", B), ("peer_id", B), ("file_id", B), ("parts", B),
           ("aich", B), ("cid", B), ("gcid", B), ("size", U64), ("name", B), ("duration", U32),
           ("speed", U32), ("z", U32)] + [("s%d" % i, U32) for i in range(6)] +
          [("server_bytes", U64), ("peer_bytes", U64), ("emule_bytes", U64), ("cdn_bytes", U64),
           ("result", U32), ("failure", U32), ("percent", U32)] +
          [("s%d" % i, U32) for i in range(6, 17)] + [("dm%d" % i, U64) for i in range(17)] +
          [("cm%d" % i, U32) for i in range(22)] + [("hub%d" % i, U32) for i in range(15)] +
          [("net_type", U32)],
    9103: [("version", B), ("peer_id", B), ("time", U32), ("ip", RAW4), ("net_type", U32),
           ("z1", U64), ("z2", U64)],
}
RECORD_9101 = [("cmd", U32), ("version", B), ("peer_id", B), ("time", U32), ("action", U32),
               ("arg", U32), ("data", B), ("partner", U32)]
TEXTS = {"peer_id", "origin", "ref", "suffix", "version", "partner_id", "name", "title",
         "ip_text", "data"}

fake = fake_http.Fake(sys.argv[1], sys.argv[2])


def decode(r, layout):
    """The fields of layout read from r, and the blocks' content length."""
    fields, blocks = {}, 0
    for name, kind in layout:
        if kind == B:
            v = r.block()
            blocks += len(v)
            fields[name] = v.decode("latin-1") if name in TEXTS else v.hex().upper()
            fields[name + "_len"] = len(v)
        elif kind == RAW4:
            fields[name] = ".".join(str(x) for x in r.take(4))
        else:
            fields[name] = {U8: r.u8, U16: r.u16, U32: r.u32, U64: r.u64}[kind]()
    return fields, blocks


def decode_classic(packet, entry):
    plain, err = hp.decrypt(packet)
    if err:
        entry["error"] = "decrypt: " + err
        return None
    r = hp.Reader(plain)
    version, seq, length = r.u32(), r.u32(), r.u32()
    entry.update(version=version, seq=seq, body_len=r.left(), flag=0)
    r.u32(), r.u16()
    cmd = r.u16()
    entry["cmd"] = cmd
    layout = CLASSIC.get(cmd)
    if layout is None:
        entry["error"] = "unknown command"
        return cmd
    try:
        fields, blocks = decode(r, layout)
        entry.update(fields=fields, block_bytes=blocks,
                     error="" if r.left() == 0 else "%d bytes left" % r.left())
    except hp.Short as e:
        entry["error"] = "short: %s" % e
    if length != len(packet) - 12:
        entry["error"] = "length field %d, body %d" % (length, len(packet) - 12)
    return cmd


def decode_embedded(packet, entry):
    """Logs the packet, one line per record (a 9101 upload has up to 10); its command id."""
    r = hp.Reader(packet)
    version, seq, length, count, flag = r.u32(), r.u32(), r.u32(), r.u32(), r.u32()
    rest = packet[20:]
    entry.update(version=version, seq=seq, flag=flag, length_field=length, records=count)
    error = "" if length == len(packet) - 12 else "length field %d, packet %d" % (length, len(packet))
    if flag == 1:
        error = "" if length == len(rest) + 8 else "compressed length %d, %d" % (length, len(rest))
        try:
            rest = gzip.decompress(rest)
        except (OSError, EOFError) as e:
            entry["error"] = "gunzip: %s" % e
            return None
    entry["body_len"] = len(rest) + 8
    r = hp.Reader(rest)
    cmd = None
    for i in range(count):
        one = dict(entry, n=entry["n"] if i == 0 else fake.number(), index=i)
        try:
            rec = hp.Reader(r.block())
            cmd = rec.u32()
            one["cmd"] = cmd
            layout = RECORD_9101[1:] if cmd == 9101 else EMBEDDED.get(cmd)
            if layout is None:
                one["error"] = "unknown command"
            else:
                fields, blocks = decode(rec, layout)
                one.update(fields=fields, block_bytes=blocks,
                           error=error if rec.left() == 0 else "%d bytes left" % rec.left())
        except hp.Short as e:
            one["error"] = "short: %s" % e
        fake.log(one)
    if r.left() != 0:
        fake.log(dict(entry, error="%d bytes after the records" % r.left()))
    entry["logged"] = True
    return cmd


def reply(cmd, version, seq, a):
    if "raw" in a:
        return a["raw"].encode("latin-1")
    rid = a.get("reply", (cmd or 0) + 1)
    if version == 54:
        body = hp.Writer().u32(0).u16(0).u16(rid).u8(a.get("result", 0)).bytes()
        packet = hp.encrypt(hp.packet(54, seq, body))
    elif "interval" in a:
        body = hp.Writer().u32(4102).u32(0).u32(a["interval"]).bytes()
        packet = hp.packet(1000, seq, body)
    else:
        packet = hp.packet(1000, seq, hp.Writer().u32(rid).u32(0).bytes())
    if "length_field" in a:
        packet = packet[:8] + struct.pack("<I", a["length_field"]) + packet[12:]
    status = a.get("status", "HTTP/1.1 200 OK")
    head = ("%s\r\nContent-Length: %d\r\n\r\n" % (status, len(packet))).encode("latin-1")
    return head + packet + b"x" * a.get("extra_bytes", 0)


def serve(conn, conn_id):
    buf = b""
    try:
        while True:
            got = fake_http.read_request(conn, buf)
            if got is None:
                return
            head, body, buf = got
            lines = head.split("\r\n")
            entry = {"conn": conn_id, "n": fake.number(), "request_line": lines[0],
                     "host": fake_http.header_value(head, "Host"), "error": ""}
            version = struct.unpack_from("<I", body, 0)[0] if len(body) >= 4 else None
            seq = struct.unpack_from("<I", body, 4)[0] if len(body) >= 8 else 0
            try:
                if version == 54:
                    cmd = decode_classic(body, entry)
                else:
                    cmd = decode_embedded(body, entry)
            except hp.Short as e:
                cmd = None
                entry["error"] = "short: %s" % e
            if not entry.pop("logged", False):
                fake.log(entry)
            a = fake.next_answer(str(cmd))
            if a.get("close"):
                return
            if a.get("silent"):
                while conn.recv(65536):
                    pass
                return
            if "hold_until" in a:
                fake_http.wait_for(a["hold_until"])
            conn.sendall(reply(cmd, version, seq, a))
    except (ConnectionError, OSError):
        return
    finally:
        conn.close()


if __name__ == "__main__":
    fake.run(serve)

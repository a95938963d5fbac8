#!/usr/bin/python3
"""Reads and writes the service's task store ("kom_task_store.dat") on its own, from the layout.

  task_store_tool.py dump STORE        one line per header field and per record (below)
  task_store_tool.py make STORE N [KEY=VALUE ...]
                                       a store of N waiting P2SP tasks, ids 1..N in order; keys:
      ids=a,b,...     the records' ids instead (a repeated id gives a second record of it)
      order=a,b,...   the stored order list (default: the ids)
      counter=C       the id counter (default N)
      state=ID:S,...  the state of the records of that id
      eigen=ID:K,...  the records of that id get group K's eigenvalue (default: each its own)
    record k (from 1) of id I is named "tI_k.bin"; "tI.bin" when no id repeats

dump prints:
  header version=V counter=C running=a,b,... order=N ids=a,b,...   (ids: at most 20 shown)
  record at=OFFSET valid=F crc=X crc_ok=0|1 len=L id=I type=T state=S flags=0xF path=P name=N
         url=U ref=R user=HEX tcid=HEX size=Z done=D key=K     (P2SP; BitTorrent: seed= files=)
  end at=OFFSET size=BYTES stop=end|damage|torn valid=COUNT disabled=COUNT
crc_ok compares the stored CRC-16/X-25 with the body as it is now (a record rewritten in place
no longer matches). The walk stops at a short head, a valid flag other than 0 and 1, a length
above 8,331 or below 72 (damage), or a record that runs past the end of the file (torn)."""
import struct
import sys

RECORDS = 262220
FRESH = 262221
MAX_BODY = 8331


def crc16_x25(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


INFO = struct.Struct("<IHBBHHI20sQQIIIII")
assert INFO.size == 72


def parse_info(raw):
    (tid, flags, path_len, name_len, url_len, ref_len, user_len, eigen, size, done, start, finish,
     fail, bt_files, key) = INFO.unpack(raw)
    return dict(id=tid, flags=flags, path_len=path_len, name_len=name_len, url_len=url_len,
                ref_len=ref_len, user_len=user_len, eigen=eigen, size=size, done=done, start=start,
                finish=finish, fail=fail, bt_files=bt_files, key=key)


def body_parts(info, body):
    at = 72
    out = {}

    def take(n):
        nonlocal at
        piece = body[at:at + n]
        at += n
        return piece

    out["path"] = take(info["path_len"])
    out["name"] = take(info["name_len"])
    if info["flags"] & 0xF == 1:
        out["seed"] = take(info["ref_len"])
        out["user"] = take(info["user_len"])
        count = info["url_len"]
        out["indexes"] = list(struct.unpack("<%dH" % count, take(2 * count))) if count else []
        out["files"] = [struct.unpack("<HHQQI", take(24)) for _ in range(count)]
    else:
        out["url"] = take(info["url_len"])
        out["ref"] = take(info["ref_len"])
        out["user"] = take(info["user_len"])
        out["tcid"] = take(20) if info["flags"] & (1 << 11) else b""
    out["rest"] = len(body) - at
    return out


def dump(path):
    data = open(path, "rb").read()
    lines = []
    if len(data) < 80:
        lines.append("header short=%d" % len(data))
        print("\n".join(lines))
        return
    _, version, _, counter = struct.unpack_from("<HHII", data, 0)
    running = struct.unpack_from("<16I", data, 12)
    n = struct.unpack_from("<I", data, 76)[0]
    ids = list(struct.unpack_from("<%dI" % min(n, 65535), data, 80)) if n <= 65535 else []
    lines.append("header version=%d counter=%d running=%s order=%d ids=%s" % (
        version, counter, ",".join(map(str, running)), n, ",".join(map(str, ids[:20]))))
    at = RECORDS
    valid = disabled = 0
    stop = "end"
    while at + 1 < len(data):
        if at + 8 > len(data):
            stop = "damage"
            break
        flag, crc, length = struct.unpack_from("<HHI", data, at)
        if flag not in (0, 1) or length > MAX_BODY or length < 72:
            stop = "damage"
            break
        if at + 8 + length > len(data):
            stop = "torn"
            break
        body = data[at + 8:at + 8 + length]
        info = parse_info(body[:72])
        parts = body_parts(info, body)
        t = info["flags"] & 0xF
        text = ("record at=%d valid=%d crc=%d crc_ok=%d len=%d id=%d type=%d state=%d flags=0x%x "
                "path=%s name=%s" % (at, flag, crc, int(crc16_x25(body) == crc), length, info["id"], t,
                                     (info["flags"] >> 4) & 0xF, info["flags"],
                                     parts["path"].decode("latin-1"), parts["name"].decode("latin-1")))
        if t == 1:
            text += " seed=%s user=%s files=%s" % (
                parts["seed"].decode("latin-1"), parts["user"].hex(),
                ";".join("%d:%d:%d:%d:%d" % f for f in parts["files"]))
        else:
            text += " url=%s ref=%s user=%s tcid=%s" % (
                parts["url"].decode("latin-1"), parts["ref"].decode("latin-1"), parts["user"].hex(),
                parts["tcid"].hex())
        text += " size=%d done=%d key=%d rest=%d" % (info["size"], info["done"], info["key"], parts["rest"])
        lines.append(text)
        if flag == 1:
            valid += 1
        else:
            disabled += 1
        at += 8 + length
    lines.append("end at=%d size=%d stop=%s valid=%d disabled=%d" % (at, len(data), stop, valid, disabled))
    print("\n".join(lines))


def p2sp_record(tid, name, url, state=0, eigen=None):
    path = b"/tmp/d"
    name = name.encode()
    url = url.encode()
    flags = (state & 0xF) << 4
    eigen = eigen if eigen is not None else bytes(20)
    info = INFO.pack(tid, flags, len(path), len(name), len(url), 0, 0, eigen, 0, 0, 0, 0, 0, 0, 0)
    body = info + path + name + url
    return struct.pack("<HHI", 1, crc16_x25(body), len(body)) + body


def id_list(text):
    return [int(x, 0) for x in text.split(",") if x]


def id_map(text):
    return {int(k, 0): int(v, 0) for k, v in (x.split(":") for x in text.split(",") if x)}


def make(path, n, extra=()):
    opts = dict(e.split("=", 1) for e in extra)
    ids = id_list(opts["ids"]) if "ids" in opts else list(range(1, n + 1))
    order = id_list(opts["order"]) if "order" in opts else ids
    counter = int(opts.get("counter", str(len(ids))), 0)
    states = id_map(opts.get("state", ""))
    groups = id_map(opts.get("eigen", ""))
    repeated = len(set(ids)) != len(ids)
    header = bytearray(RECORDS)
    struct.pack_into("<HHII", header, 0, 0, 1, 0, counter)
    struct.pack_into("<I", header, 76, len(order))
    struct.pack_into("<%dI" % len(order), header, 80, *order)
    with open(path, "wb") as f:
        f.write(header)
        if not ids:
            f.write(b"\0")
        for k, tid in enumerate(ids, 1):
            group = groups.get(tid, 0x10000 + k)
            eigen = struct.pack("<II", 0xE16E, group) + bytes(12)
            name = "t%d_%d.bin" % (tid, k) if repeated else "t%d.bin" % tid
            f.write(p2sp_record(tid, name, "http://127.0.0.1/%s" % name, states.get(tid, 0), eigen))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The tests' one independent reader of the engine's resume file (<name>.bv.cfg), written from
docs/resume-file.md (and docs/temporary-file-layouts.md for the block index array) alone and
sharing no code with the engine.

It reads the stored layout field by field (little-endian integers, texts without terminator):

  version u32 (3..6) | unit size u32 (versions 5, 6; 65536 for 3, 4) | file size u64 |
  temporary-suffix flag u8 | name (u32 length + bytes) | origin URL | referrer URL |
  block size u32 | content-id length u32 (20) | CID valid u32 (+ 20 bytes when 1) |
  range count u32 | ranges (first unit u32, unit count u32), ascending |
  checked-map flag u32 (versions 4..6) (+ map length u32 + map bytes when 1) |
  block-index variant flag u32 (version 6) (+ the block index array when not 0)

Bytes after the last field are stale contents of an earlier, longer save and are never read.
A CID-valid word other than 1 means that no CID follows, as the engine reads it; the writer only
ever stores 0 or 1 (validate).

  resume_file_reader.py dump CFG             prints the fields as JSON
  resume_file_reader.py fields CFG           prints one "key=value" line per field (hex for byte
                                             runs, "-" for an absent one; the block index array
                                             is not read), "error=<what>" when the file is not a
                                             valid resume file
  resume_file_reader.py check CFG BV SOURCE  every byte range listed as written holds the
                                             source's bytes at the same place of the temporary
                                             file (the writer's promises checked first)
Exit codes: 0 good, 1 a written range differs from the source, 2 the file is not a valid
resume file.
"""
import json
import struct
import sys

MAX_NAME = 504
MAX_URL = 1024
CID_LEN = 20


class FormatError(Exception):
    pass


class _Fields:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n, what):
        if self.at + n > len(self.data):
            raise FormatError("short read at %d: %s" % (self.at, what))
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u8(self, what):
        return self.take(1, what)[0]

    def u32(self, what):
        return struct.unpack("<I", self.take(4, what))[0]

    def u64(self, what):
        return struct.unpack("<Q", self.take(8, what))[0]

    def text(self, limit, what):
        n = self.u32(what + " length")
        if n > limit:
            raise FormatError("%s length %d above %d" % (what, n, limit))
        return self.take(n, what).decode("utf-8", "replace")


def parse(data, block_index=True):
    """The fields; with block_index, also the block index array that a version-6 flag announces."""
    f = _Fields(data)
    cfg = {}
    version = f.u32("version")
    if version not in (3, 4, 5, 6):
        raise FormatError("version %d" % version)
    cfg["version"] = version
    if version >= 5:
        unit = f.u32("unit size")
        if unit == 0:
            raise FormatError("unit size 0")
    else:
        unit = 65536
    cfg["unit_size"] = unit
    cfg["file_size"] = f.u64("file size")
    cfg["temp_suffix"] = 1 if f.u8("suffix flag") else 0
    cfg["name"] = f.text(MAX_NAME, "name")
    cfg["origin_url"] = f.text(MAX_URL, "origin URL")
    cfg["ref_url"] = f.text(MAX_URL, "referrer URL")
    cfg["block_size"] = f.u32("block size")
    cid_len = f.u32("content-id length")
    if cid_len != CID_LEN:
        raise FormatError("content-id length %d" % cid_len)
    cid_valid = f.u32("CID valid")
    cfg["cid_valid"] = cid_valid
    cfg["cid"] = f.take(CID_LEN, "CID").hex() if cid_valid == 1 else None
    count = f.u32("range count")
    ranges = []
    for i in range(count):
        ranges.append((f.u32("range %d first unit" % i), f.u32("range %d unit count" % i)))
    cfg["ranges"] = ranges
    cfg["checked_map"] = None
    if version >= 4:
        has_map = f.u32("checked-map flag")
        if has_map not in (0, 1):
            raise FormatError("checked-map flag %d" % has_map)
        if has_map == 1:
            m = f.u32("map length")
            cfg["checked_map"] = f.take(m, "checked map").hex()
    cfg["block_index"] = None
    cfg["block_index_flag"] = f.u32("block-index variant flag") if version == 6 else None
    cfg["fields_end"] = f.at
    if block_index and cfg["block_index_flag"]:
        slots = f.u32("slot count")
        used = f.u32("used slots")
        f.take(8, "reserved words")
        table = [(f.u32("slot block"), f.u32("slot used flag")) for _ in range(slots)]
        cfg["block_index"] = {"slots": slots, "used": used, "table": table}
    cfg["end"] = f.at
    return cfg


def validate(cfg):
    """What the writer promises beyond the field checks of the layout."""
    size = cfg["file_size"]
    unit = cfg["unit_size"]
    if cfg["cid_valid"] not in (0, 1):
        raise FormatError("CID valid flag %d" % cfg["cid_valid"])
    if cfg["temp_suffix"] != (1 if cfg["name"].endswith(".bv") else 0):
        raise FormatError("suffix flag %d for name %r" % (cfg["temp_suffix"], cfg["name"]))
    last_end = -1
    for first, n in cfg["ranges"]:
        if n == 0:
            raise FormatError("empty range at unit %d" % first)
        if first <= last_end:
            raise FormatError("ranges not ascending or overlapping at unit %d" % first)
        last_end = first + n - 1
        if size and first * unit >= size:
            raise FormatError("range at unit %d beyond the file size %d" % (first, size))
    if size and cfg["checked_map"] is not None and cfg["block_size"]:
        blocks = (size + cfg["block_size"] - 1) // cfg["block_size"]
        if len(cfg["checked_map"]) // 2 != (blocks + 7) // 8:
            raise FormatError("checked map of %d bytes for %d blocks"
                              % (len(cfg["checked_map"]) // 2, blocks))


def byte_ranges(cfg):
    """The written ranges as (start, end) byte offsets of the finished file, cut at its size."""
    size = cfg["file_size"]
    out = []
    for first, n in cfg["ranges"]:
        start = first * cfg["unit_size"]
        end = (first + n) * cfg["unit_size"]
        if size:
            end = min(end, size)
        if start < end:
            out.append((start, end))
    return out


def _temp_offset(cfg, pos):
    """Where byte pos of the file lies in the temporary file."""
    index = cfg["block_index"]
    if index is None:
        return pos
    block = pos // cfg["block_size"]
    for slot, (number, used) in enumerate(index["table"]):
        if used == 1 and number == block:
            return slot * cfg["block_size"] + pos % cfg["block_size"]
    raise FormatError("written block %d has no used slot" % block)


def check(cfg_path, bv_path, source_path):
    with open(cfg_path, "rb") as f:
        cfg = parse(f.read())
    validate(cfg)
    with open(source_path, "rb") as f:
        source = f.read()
    if cfg["file_size"] not in (0, len(source)):
        raise FormatError("file size %d, source %d" % (cfg["file_size"], len(source)))
    checked = 0
    with open(bv_path, "rb") as bv:
        for start, end in byte_ranges(cfg):
            pos = start
            while pos < end:
                step = end - pos
                if cfg["block_index"] is not None:
                    step = min(step, cfg["block_size"] - pos % cfg["block_size"])
                bv.seek(_temp_offset(cfg, pos))
                got = bv.read(step)
                if got != source[pos:pos + step]:
                    bad = next((i for i in range(min(len(got), step)) if got[i] != source[pos + i]),
                               len(got))
                    return 1, "byte %d (range %d-%d) differs from the source" % (pos + bad, start, end)
                pos += step
                checked += step
    return 0, "ok %d bytes in %d ranges" % (checked, len(cfg["ranges"]))


def fields_text(cfg):
    """The fields as "key=value" lines, in the file's order; the end is where the fields end."""
    def absent(value):
        return "-" if value is None else value
    ranges = ",".join("%d:%d" % r for r in cfg["ranges"])
    lines = [("version", cfg["version"]), ("unit", cfg["unit_size"]), ("size", cfg["file_size"]),
             ("bv", cfg["temp_suffix"]), ("name", cfg["name"]), ("url", cfg["origin_url"]),
             ("ref", cfg["ref_url"]), ("block", cfg["block_size"]), ("cid", absent(cfg["cid"])),
             ("ranges", ranges or "-"), ("map", absent(cfg["checked_map"])),
             ("bi_flag", absent(cfg["block_index_flag"])), ("end", cfg["fields_end"])]
    return "".join("%s=%s\n" % line for line in lines)


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "dump":
            with open(argv[2], "rb") as f:
                print(json.dumps(parse(f.read())))
            return 0
        if len(argv) == 3 and argv[1] == "fields":
            with open(argv[2], "rb") as f:
                data = f.read()
            try:
                sys.stdout.write(fields_text(parse(data, block_index=False)))
            except FormatError as e:
                print("error=%s" % e)
                return 2
            return 0
        if len(argv) == 5 and argv[1] == "check":
            code, text = check(argv[2], argv[3], argv[4])
            print(text)
            return code
    except FormatError as e:
        print("invalid resume file: %s" % e)
        return 2
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))

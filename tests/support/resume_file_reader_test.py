#!/usr/bin/python3
"""The resume-file reader on hand-built files: the fields, the unit conversions of the old
versions, the format errors, stale bytes after the end, and the byte check against a source."""
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import resume_file_reader as r  # noqa: E402


def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def cfg(version=5, unit=16384, size=100000, name="x.bin.bv", ranges=((0, 3),), cid=None,
        checked_map=None, block_size=262144, cid_len=20, tail=b""):
    out = struct.pack("<I", version)
    if version >= 5:
        out += struct.pack("<I", unit)
    out += struct.pack("<Q", size) + bytes([1 if name.endswith(".bv") else 0])
    out += text(name) + text("http://127.0.0.1/x.bin") + text("")
    out += struct.pack("<III", block_size, cid_len, 0 if cid is None else 1)
    if cid is not None:
        out += cid
    out += struct.pack("<I", len(ranges))
    for first, n in ranges:
        out += struct.pack("<II", first, n)
    if version >= 4:
        if checked_map is None:
            out += struct.pack("<I", 0)
        else:
            out += struct.pack("<II", 1, len(checked_map)) + checked_map
    return out + tail


class Fields(unittest.TestCase):
    def test_a_fresh_download_of_three_units(self):
        c = r.parse(cfg())
        self.assertEqual((c["version"], c["unit_size"], c["file_size"], c["temp_suffix"]),
                         (5, 16384, 100000, 1))
        self.assertEqual((c["name"], c["origin_url"], c["ref_url"]), ("x.bin.bv", "http://127.0.0.1/x.bin", ""))
        self.assertEqual((c["block_size"], c["cid"], c["ranges"], c["checked_map"]),
                         (262144, None, [(0, 3)], None))
        self.assertEqual(r.byte_ranges(c), [(0, 49152)])
        r.validate(c)

    def test_version_3_ranges_are_in_64_kib_units(self):
        c = r.parse(cfg(version=3, ranges=((1, 2),), size=1 << 20))
        self.assertEqual(c["unit_size"], 65536)
        self.assertEqual(r.byte_ranges(c), [(65536, 196608)])

    def test_a_range_past_the_end_is_cut_at_the_file_size(self):
        c = r.parse(cfg(version=4, ranges=((0, 1),), size=20000))
        self.assertEqual(r.byte_ranges(c), [(0, 20000)])

    def test_cid_and_checked_map(self):
        c = r.parse(cfg(cid=bytes(range(20)), checked_map=b"\x01"))
        self.assertEqual(c["cid"], bytes(range(20)).hex())
        self.assertEqual(c["checked_map"], "01")
        r.validate(c)

    def test_stale_bytes_after_the_end_are_not_read(self):
        c = r.parse(cfg(tail=b"\xff" * 40))
        self.assertEqual(c["ranges"], [(0, 3)])

    def test_format_errors(self):
        full = cfg()
        for what, data in [("version 7", struct.pack("<I", 7) + full[4:]),
                           ("unit size 0", cfg(unit=0)),
                           ("content-id length 16", cfg(cid_len=16)),
                           ("cut", full[:30]),
                           ("cut in the ranges", full[:-6])]:
            with self.subTest(what):
                with self.assertRaises(r.FormatError):
                    r.parse(data)

    def test_a_cid_flag_other_than_1_means_no_cid(self):
        data = cfg()
        at = data.index(struct.pack("<III", 262144, 20, 0)) + 8
        c = r.parse(data[:at] + struct.pack("<I", 2) + data[at + 4:])
        self.assertEqual((c["cid"], c["ranges"]), (None, [(0, 3)]))
        with self.assertRaises(r.FormatError):
            r.validate(c)

    def test_fields_text(self):
        c = r.parse(cfg(cid=bytes(range(20)), ranges=((0, 3), (5, 1)), tail=b"\xff" * 8))
        self.assertEqual(r.fields_text(c),
                         "version=5\nunit=16384\nsize=100000\nbv=1\nname=x.bin.bv\n"
                         "url=http://127.0.0.1/x.bin\nref=\nblock=262144\ncid=%s\n"
                         "ranges=0:3,5:1\nmap=-\nbi_flag=-\nend=%d\n"
                         % (bytes(range(20)).hex(), len(cfg(cid=bytes(range(20)),
                                                          ranges=((0, 3), (5, 1))))))

    def test_promises_of_the_writer(self):
        for what, data in [("overlapping ranges", cfg(ranges=((0, 3), (2, 1)))),
                           ("range beyond the size", cfg(ranges=((7, 1),))),
                           ("suffix flag without .bv", cfg(name="x.bin")[:16] + b"\x01" + cfg(name="x.bin")[17:]),
                           ("map of the wrong length", cfg(checked_map=b"\x01\x00"))]:
            with self.subTest(what):
                with self.assertRaises(r.FormatError):
                    r.validate(r.parse(data))


class Check(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.source = os.urandom(100000)
        self.paths = [os.path.join(self.dir.name, n) for n in ("x.bin.bv.cfg", "x.bin.bv", "src")]
        with open(self.paths[2], "wb") as f:
            f.write(self.source)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, data, bv):
        with open(self.paths[0], "wb") as f:
            f.write(data)
        with open(self.paths[1], "wb") as f:
            f.write(bv)

    def test_written_ranges_hold_the_source(self):
        bv = bytearray(100000)
        bv[16384:49152] = self.source[16384:49152]
        bv[81920:] = self.source[81920:]
        self.write(cfg(ranges=((1, 2), (5, 2))), bytes(bv))
        code, report = r.check(*self.paths)
        self.assertEqual(code, 0, report)
        self.assertIn("ok %d bytes" % (32768 + 18080), report)

    def test_a_wrong_byte_inside_a_range_is_found(self):
        bv = bytearray(self.source)
        bv[40000] ^= 0xFF
        self.write(cfg(ranges=((1, 2),)), bytes(bv))
        code, report = r.check(*self.paths)
        self.assertEqual(code, 1)
        self.assertIn("byte 40000", report)

    def test_a_short_temporary_file_is_a_difference(self):
        self.write(cfg(ranges=((0, 3),)), self.source[:30000])
        self.assertEqual(r.check(*self.paths)[0], 1)

    def test_block_index_layout_maps_blocks_to_slots(self):
        block = 16384
        data = cfg(version=6, unit=16384, size=2 * block, block_size=block, ranges=((1, 1),),
                   name="x.bin.bv")
        source = os.urandom(2 * block)
        with open(self.paths[2], "wb") as f:
            f.write(source)
        # block 1 is stored in slot 0
        data += struct.pack("<I", 1) + struct.pack("<IIII", 2, 1, 0xFFFFFFFF, 0xFFFFFFFF)
        data += struct.pack("<IIII", 1, 1, 0, 0)
        self.write(data, source[block:] + bytes(block))
        code, report = r.check(*self.paths)
        self.assertEqual(code, 0, report)


if __name__ == "__main__":
    unittest.main()

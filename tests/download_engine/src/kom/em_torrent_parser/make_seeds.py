#!/usr/bin/python3
"""Makes the seed parser's test torrents in DIR and prints one JSON line per torrent.

one.torrent and many.torrent come from mktorrent (v1), hybrid.torrent from libtorrent (v1 and v2
in one). Each line holds the path, the SHA-1 of the raw bytes of the "info" value found by this
script's own bencode walk, the title and the number of v1 files ("files", or one for a single
"length"), then libtorrent's reading of the files, one line each:
  seed PATH INFO_HASH TITLE V1_FILES
  file SIZE OFFSET PATH

Usage: make_seeds.py DIR"""
import hashlib
import os
import subprocess
import sys

import libtorrent as lt


def walk(data, i):
    """The end of the value at i, and the value (dictionaries as lists of pairs)."""
    c = data[i:i + 1]
    if c == b"i":
        e = data.index(b"e", i)
        return e + 1, int(data[i + 1:e])
    if c in (b"l", b"d"):
        i += 1
        items = []
        while data[i:i + 1] != b"e":
            i, v = walk(data, i)
            items.append(v)
        if c == b"d":
            items = list(zip(items[0::2], items[1::2]))
        return i + 1, items
    colon = data.index(b":", i)
    n = int(data[i:colon])
    return colon + 1 + n, data[colon + 1:colon + 1 + n]


def info_span(data):
    i = 1
    while data[i:i + 1] != b"e":
        i, key = walk(data, i)
        start = i
        i, value = walk(data, i)
        if key == b"info":
            return data[start:i], dict(value)
    raise ValueError("no info")


def describe(path):
    data = open(path, "rb").read()
    raw, info = info_span(data)
    if b"files" in info:
        v1 = [[[p.decode() for p in dict(f)[b"path"]], dict(f)[b"length"]] for f in info[b"files"]]
    else:
        v1 = [[[info[b"name"].decode()], info[b"length"]]]
    ti = lt.torrent_info(path)
    fs = ti.files()
    files = [[fs.file_path(i), fs.file_size(i), fs.file_offset(i), bool(int(fs.file_flags(i)) & int(lt.file_storage.flag_pad_file))]
             for i in range(fs.num_files())]
    lines = ["seed %s %s %s %d" % (path, hashlib.sha1(raw).hexdigest(), info[b"name"].decode(),
                                   len(v1))]
    lines += ["file %d %d %s" % (size, offset, p) for p, size, offset, _ in files]
    return "\n".join(lines)


def main():
    out = sys.argv[1]
    src = os.path.join(out, "src")
    os.makedirs(os.path.join(src, "T", "a", "b"))
    sizes = {"T/a/b/c.txt": 4000, "T/d.txt": 4000, "T/e.bin": 1 << 20, "T/a/f.dat": 70000}
    for rel, size in sizes.items():
        with open(os.path.join(src, rel), "wb") as f:
            f.write(bytes((i * 7 + len(rel)) & 0xFF for i in range(size)))
    with open(os.path.join(src, "one.bin"), "wb") as f:
        f.write(os.urandom(40000))
    one = os.path.join(out, "one.torrent")
    many = os.path.join(out, "many.torrent")
    for target, what in ((one, "one.bin"), (many, "T")):
        subprocess.run(["mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o", target,
                        os.path.join(src, what)], check=True, stdout=subprocess.DEVNULL)
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(src, "T"))
    t = lt.create_torrent(fs, 16384)  # v1 and v2 together by default
    lt.set_piece_hashes(t, src)
    hybrid = os.path.join(out, "hybrid.torrent")
    with open(hybrid, "wb") as f:
        f.write(lt.bencode(t.generate()))
    for p in (one, many, hybrid):
        print(describe(p))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Content ids of a file, computed independently with hashlib: prints the CID and the GCID in
hexadecimal. The CID hashes the whole file up to 61440 bytes, else the 20480 bytes at offset 0,
at size // 3 and at the end; the GCID hashes the block hashes, the block size starting at
262144 and doubling while below 2097152 and 512 blocks would not cover the file."""
import hashlib
import sys

data = open(sys.argv[1], "rb").read()
size = len(data)
if size > 61440:
    part = 20480
    cid = hashlib.sha1(data[:part] + data[size // 3:size // 3 + part] + data[size - part:]).hexdigest()
else:
    cid = hashlib.sha1(data).hexdigest()
block = 262144
while block < 2097152 and block * 512 < size:
    block *= 2
hashes = b"".join(hashlib.sha1(data[i:i + block]).digest() for i in range(0, size, block))
print(cid.upper(), hashlib.sha1(hashes).hexdigest().upper(), block)

#!/usr/bin/env python3
"""An independent reader of .torrent files for the tests.

  torrent_reader.py FILE

Prints one fact a line; byte strings that may not be text are printed as hex:
  info_hash HEX          SHA-1 of the bytes of the top-level "info" value as they stand
  name HEX               info "name"
  piece_length N
  pieces_length N        length of the "pieces" string
  file LENGTH HEX/HEX..  one line per file, in order: its length and path elements (a single-file
                         torrent gives one line with its name as the path)
  tracker URL            "announce", then every URL of "announce-list" in order
Exits 1 with a message on a file it cannot read.
"""
import hashlib
import sys


def decode(data, i=0):
    """(value, end) of the value at i; byte strings stay bytes, dictionaries keep their spans
    in a '__spans__' entry: {key: (start, end)}."""
    c = data[i:i + 1]
    if c == b'i':
        end = data.index(b'e', i)
        return int(data[i + 1:end]), end + 1
    if c == b'l':
        i += 1
        out = []
        while data[i:i + 1] != b'e':
            value, i = decode(data, i)
            out.append(value)
        return out, i + 1
    if c == b'd':
        i += 1
        out = {}
        spans = {}
        while data[i:i + 1] != b'e':
            key, i = decode(data, i)
            start = i
            value, i = decode(data, i)
            if key not in out:
                out[key] = value
                spans[key] = (start, i)
        out['__spans__'] = spans
        return out, i + 1
    if c.isdigit():
        colon = data.index(b':', i)
        length = int(data[i:colon])
        start = colon + 1
        if start + length > len(data):
            raise ValueError('string past the end')
        return data[start:start + length], start + length
    raise ValueError('unexpected byte %r at %d' % (c, i))


def main():
    data = open(sys.argv[1], 'rb').read()
    top, _ = decode(data)
    start, end = top['__spans__'][b'info']
    info = top[b'info']
    print('info_hash', hashlib.sha1(data[start:end]).hexdigest().upper())
    print('name', info[b'name'].hex())
    print('piece_length', info[b'piece length'])
    print('pieces_length', len(info[b'pieces']))
    if b'files' in info:
        for f in info[b'files']:
            print('file', f[b'length'], '/'.join(p.hex() for p in f[b'path']))
    else:
        print('file', info[b'length'], info[b'name'].hex())
    if b'announce' in top:
        print('tracker', top[b'announce'].decode('latin-1'))
    for tier in top.get(b'announce-list', []):
        for url in tier:
            print('tracker', url.decode('latin-1'))


if __name__ == '__main__':
    try:
        main()
    except (OSError, ValueError, KeyError, IndexError) as e:
        print('torrent_reader: %s' % e, file=sys.stderr)
        sys.exit(1)

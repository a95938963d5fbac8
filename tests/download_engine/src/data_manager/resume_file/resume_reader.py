#!/usr/bin/python3
"""Independent reader of ".bv.cfg" resume files, for the tests.

Prints one "key=value" line per field (hex for byte runs, "-" for an absent field) and
"error=<where>" with exit status 1 when the file is short or damaged. Written from the
documented layout only (docs/resume-file.md), sharing no code with the engine."""
import struct
import sys


class Short(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n, what):
        if self.pos + n > len(self.data):
            raise Short(what)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self, what):
        return self.take(1, what)[0]

    def u32(self, what):
        return struct.unpack('<I', self.take(4, what))[0]

    def u64(self, what):
        return struct.unpack('<Q', self.take(8, what))[0]

    def text(self, what, limit):
        n = self.u32(what + '_len')
        if n > limit:
            raise ValueError(what + '_len')
        return self.take(n, what).decode('utf-8', 'replace')


def parse(data):
    r = Reader(data)
    out = []
    version = r.u32('version')
    if version not in (3, 4, 5, 6):
        raise ValueError('version')
    out.append(('version', version))
    unit = 65536 if version < 5 else r.u32('unit')
    if unit == 0:
        raise ValueError('unit')
    out.append(('unit', unit))
    out.append(('size', r.u64('size')))
    out.append(('bv', 1 if r.u8('bv') else 0))
    out.append(('name', r.text('name', 504)))
    out.append(('url', r.text('url', 1024)))
    out.append(('ref', r.text('ref', 1024)))
    out.append(('block', r.u32('block')))
    if r.u32('cid_len') != 20:
        raise ValueError('cid_len')
    cid_valid = r.u32('cid_valid')
    out.append(('cid', r.take(20, 'cid').hex() if cid_valid == 1 else '-'))
    count = r.u32('count')
    ranges = []
    for _ in range(count):
        first = r.u32('range')
        num = r.u32('range')
        ranges.append('%d:%d' % (first, num))
    out.append(('ranges', ','.join(ranges) if ranges else '-'))
    bitmap = '-'
    if version >= 4 and r.u32('map_flag') == 1:
        m = r.u32('map_len')
        bitmap = r.take(m, 'map').hex()
    out.append(('map', bitmap))
    out.append(('bi_flag', r.u32('bi_flag') if version == 6 else '-'))
    out.append(('end', r.pos))
    return out


def main():
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    try:
        fields = parse(data)
    except (Short, ValueError) as e:
        print('error=%s' % e)
        return 1
    for key, value in fields:
        print('%s=%s' % (key, value))
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Writes common/src/common/ob_iconv_tables.cpp: the GBK and Big5 tables of the code-page
converter, taken from the C library's own iconv converters "GBK" and "CP950" (called through
ctypes, one code at a time, so that every code is decided on its own).

    python3 tools/gen/gen_codepage_tables.py [output]

The output is committed, so the build needs neither Python nor this script; the code-page
oracle test checks every code of the tables against iconv again. Index spaces:

GBK (21,796 entries, code order):
  leads 0x81-0xA0, trails 0x40-0xFE without 0x7F (190 each)         indexes     0 -  6079
  the assigned codes of leads 0xA1-0xA9 up to 0xA9EF (sorted list)   indexes  6080 -  6947
  leads 0xAA-0xAF, trails 0x40-0xA0 without 0x7F (96 each)           indexes  6948 -  7523
  leads 0xB0-0xF7, trails 0x40-0xFE without 0x7F                     indexes  7524 - 21203
  leads 0xF8-0xFE, trails 0x40-0xA0 without 0x7F, up to 0xFE4F       indexes 21204 - 21795
Big5 (13,973 entries): leads 0xA1-0xF9, 157 trails each (0x40-0x7E, 0xA1-0xFE), in code order,
  so that every two-byte code of code page 950 has its place (the euro sign at 0xA3E1, the
  lead 0xC8 and the codes after 0xF9D5 among them).
Entries without a character hold 0xFFFF. The reverse tables list, sorted, every Unicode value
that iconv encodes as one of the table's two-byte codes, with that code (so a value that two
codes decode to goes back to the code that iconv chooses).
"""
import ctypes
import os
import sys

NONE = 0xFFFF
MAX_UNICODE = 0xFFE5  # the converter's UTF-8 writer stops here

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                        ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_char_p),
                        ctypes.POINTER(ctypes.c_size_t)]
_libc.iconv_close.argtypes = [ctypes.c_void_p]
_FAILED = ctypes.c_size_t(-1).value


def iconv(source, target, data):
    """The whole of data converted, or None when iconv refuses any of it."""
    cd = _libc.iconv_open(target.encode(), source.encode())
    if cd is None or cd == _FAILED:
        raise RuntimeError("iconv cannot convert %s to %s" % (source, target))
    try:
        inbuf = ctypes.create_string_buffer(data, len(data))
        outbuf = ctypes.create_string_buffer(64)
        in_ptr = ctypes.c_char_p(ctypes.addressof(inbuf))
        in_left = ctypes.c_size_t(len(data))
        out_ptr = ctypes.c_char_p(ctypes.addressof(outbuf))
        out_left = ctypes.c_size_t(len(outbuf))
        if _libc.iconv(cd, ctypes.byref(in_ptr), ctypes.byref(in_left), ctypes.byref(out_ptr),
                       ctypes.byref(out_left)) == _FAILED or in_left.value != 0:
            return None
        if _libc.iconv(cd, None, None, ctypes.byref(out_ptr), ctypes.byref(out_left)) == _FAILED:
            return None
        return outbuf.raw[:len(outbuf) - out_left.value]
    finally:
        _libc.iconv_close(cd)


def decode(codepage, code):
    """The Unicode value of a two-byte code, or None."""
    out = iconv(codepage, "UTF-16BE", bytes([code >> 8, code & 0xFF]))
    if out is None or len(out) != 2:
        return None
    value = out[0] << 8 | out[1]
    return value if value <= MAX_UNICODE else None


def encode(codepage, value):
    """The two-byte code that iconv gives for a Unicode value, or None."""
    out = iconv("UTF-16BE", codepage, bytes([value >> 8, value & 0xFF]))
    return (out[0] << 8 | out[1]) if out is not None and len(out) == 2 else None


def trails(low, high):
    return [t for t in range(low, high + 1) if t != 0x7F]


def gbk_codes():
    """(list of codes in index order, sorted list of the assigned codes of leads 0xA1-0xA9)."""
    codes = []
    for lead in range(0x81, 0xA1):
        codes += [lead << 8 | t for t in trails(0x40, 0xFE)]
    symbols = [lead << 8 | t for lead in range(0xA1, 0xAA) for t in trails(0x40, 0xFE)
               if (lead << 8 | t) <= 0xA9EF and decode("GBK", lead << 8 | t) is not None]
    codes += symbols
    for lead in range(0xAA, 0xB0):
        codes += [lead << 8 | t for t in trails(0x40, 0xA0)]
    for lead in range(0xB0, 0xF8):
        codes += [lead << 8 | t for t in trails(0x40, 0xFE)]
    for lead in range(0xF8, 0xFF):
        codes += [lead << 8 | t for t in trails(0x40, 0xA0) if (lead << 8 | t) <= 0xFE4F]
    return codes, symbols


def big5_codes():
    return [lead << 8 | t for lead in range(0xA1, 0xFA)
            for t in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))]


def reverse(codepage, codes, forward):
    known = set(codes)
    pairs = {}
    for value in forward:
        if value == NONE or value in pairs:
            continue
        back = encode(codepage, value)
        if back in known:
            pairs[value] = back
    return sorted(pairs.items())


def emit(out, ctype, name, values, per_line=12):
    out.append("extern const %s %s[%d] = {" % (ctype, name, len(values)))
    for i in range(0, len(values), per_line):
        out.append("  " + ", ".join("0x%04X" % v for v in values[i:i + per_line]) + ",")
    out.append("};")
    out.append("")


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "common", "src", "common", "ob_iconv_tables.cpp")
    gcodes, symbols = gbk_codes()
    bcodes = big5_codes()
    assert len(gcodes) == 21796 and len(symbols) == 868, (len(gcodes), len(symbols))
    assert len(bcodes) == 13973, len(bcodes)
    gbk = [decode("GBK", c) for c in gcodes]
    big5 = [decode("CP950", c) for c in bcodes]
    gbk = [NONE if v is None else v for v in gbk]
    big5 = [NONE if v is None else v for v in big5]
    grev = reverse("GBK", gcodes, gbk)
    brev = reverse("CP950", bcodes, big5)

    out = ["// Generated by tools/gen/gen_codepage_tables.py from the C library's GBK and CP950",
           "// iconv converters. Do not edit: run the generator again. The index spaces are",
           "// described there.",
           "#include \"common/ob_iconv_tables.h\"",
           ""]
    emit(out, "u16", "g_ob_gbk_symbol_codes", symbols)
    emit(out, "u16", "g_ob_gbk_to_unicode", gbk)
    emit(out, "u16", "g_ob_big5_to_unicode", big5)
    emit(out, "u16", "g_ob_unicode_of_gbk", [u for u, _ in grev])
    emit(out, "u16", "g_ob_gbk_of_unicode", [c for _, c in grev])
    emit(out, "u16", "g_ob_unicode_of_big5", [u for u, _ in brev])
    emit(out, "u16", "g_ob_big5_of_unicode", [c for _, c in brev])
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(out))
    print("%s: gbk %d mapped, big5 %d mapped, reverse %d / %d" % (
        path, sum(v != NONE for v in gbk), sum(v != NONE for v in big5), len(grev), len(brev)))


if __name__ == "__main__":
    main()

// Code-page conversion and the code-page guess. See ob_iconv.h.
#include "common/ob_iconv.h"

#include <algorithm>
#include <cstring>

#include "common/ob_iconv_tables.h"

namespace {

constexpr u16 kNoChar = 0xFFFF;

// Position of a trail byte among 0x40..0xFE (or 0x40..0xA0) without 0x7F; -1 when outside.
int trail_index(u32 trail, u32 last) {
  if (trail < 0x40 || trail > last || trail == 0x7F) return -1;
  return static_cast<int>(trail < 0x7F ? trail - 0x40 : trail - 0x41);
}

// Index of a two-byte GBK code in g_ob_gbk_to_unicode, or -1.
int gbk_index(u16 code) {
  const u32 lead = code >> 8, trail = code & 0xFF;
  if (lead >= 0x81 && lead <= 0xA0) {
    int t = trail_index(trail, 0xFE);
    return t < 0 ? -1 : static_cast<int>((lead - 0x81) * 190) + t;
  }
  if (lead >= 0xA1 && lead <= 0xA9) {
    const u16* end = g_ob_gbk_symbol_codes + OB_GBK_SYMBOL_COUNT;
    const u16* hit = std::lower_bound(g_ob_gbk_symbol_codes, end, code);
    if (hit == end || *hit != code) return -1;
    return 6080 + static_cast<int>(hit - g_ob_gbk_symbol_codes);
  }
  if (lead >= 0xAA && lead <= 0xAF) {
    int t = trail_index(trail, 0xA0);
    return t < 0 ? -1 : 6948 + static_cast<int>((lead - 0xAA) * 96) + t;
  }
  if (lead >= 0xB0 && lead <= 0xF7) {
    int t = trail_index(trail, 0xFE);
    return t < 0 ? -1 : 7524 + static_cast<int>((lead - 0xB0) * 190) + t;
  }
  if (lead >= 0xF8 && lead <= 0xFE && code <= 0xFE4F) {
    int t = trail_index(trail, 0xA0);
    return t < 0 ? -1 : 21204 + static_cast<int>((lead - 0xF8) * 96) + t;
  }
  return -1;
}

// Index of a two-byte Big5 code in g_ob_big5_to_unicode (leads 0xA1 to 0xF9, 157 trails
// each), or -1.
int big5_index(u16 code) {
  const u32 lead = code >> 8, trail = code & 0xFF;
  if (lead < 0xA1 || lead > 0xF9) return -1;
  int t;
  if (trail >= 0x40 && trail <= 0x7E) {
    t = static_cast<int>(trail - 0x40);
  } else if (trail >= 0xA1 && trail <= 0xFE) {
    t = static_cast<int>(trail - 0xA1) + 63;
  } else {
    return -1;
  }
  return static_cast<int>(lead - 0xA1) * 157 + t;
}

u16 gbk_to_unicode(u16 code) {
  int i = gbk_index(code);
  return i < 0 ? kNoChar : g_ob_gbk_to_unicode[i];
}

u16 big5_to_unicode(u16 code) {
  int i = big5_index(code);
  return i < 0 ? kNoChar : g_ob_big5_to_unicode[i];
}

// Reverse look-up in a sorted table; kNoChar when the value has no code.
u16 reverse_lookup(const u16* values, const u16* codes, size_t n, u32 unicode) {
  if (unicode >= kNoChar) return kNoChar;
  const u16* end = values + n;
  const u16* hit = std::lower_bound(values, end, static_cast<u16>(unicode));
  if (hit == end || *hit != unicode) return kNoChar;
  return codes[hit - values];
}

u16 unicode_to_gbk(u32 unicode) {
  return reverse_lookup(g_ob_unicode_of_gbk, g_ob_gbk_of_unicode, OB_GBK_REVERSE_SIZE, unicode);
}

u16 unicode_to_big5(u32 unicode) {
  return reverse_lookup(g_ob_unicode_of_big5, g_ob_big5_of_unicode, OB_BIG5_REVERSE_SIZE,
                        unicode);
}

u16 two_bytes(const char* p) {
  return static_cast<u16>(static_cast<u8>(p[0]) << 8 | static_cast<u8>(p[1]));
}

s32 put_two_bytes(u16 code, char* out) {
  if (code == kNoChar) return -1;
  out[0] = static_cast<char>(code >> 8);
  out[1] = static_cast<char>(code & 0xFF);
  return 2;
}

s32 put_utf8(u16 unicode, char* out) {
  if (unicode == kNoChar) return -1;
  return ob_unicode_to_uft8(unicode, out);
}

// --- the string conversion loop ---

enum class Page { kGbk, kBig5, kUtf8 };

// Length of a well-formed UTF-8 sequence at p that the text holds whole (2 to 4; no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
u32 utf8_length(const u8* p, u32 remaining) {
  const u8 c = p[0];
  u32 n;
  u8 low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (remaining < n || p[1] < low || p[1] > high) return 0;
  for (u32 i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

// Length of the character at p in its page: 1 for a byte below 0x80; 2 for a lead byte of
// GBK or Big5 (0x81 to 0xFE) with a byte after it (whether the pair is a character, the table
// says); 2 to 4 for well-formed UTF-8. 0 for a byte that starts no character of the page or a
// character cut short by the end of the text: the text is not in that page.
u32 char_length(Page from, const u8* p, u32 remaining) {
  if (p[0] < 0x80) return 1;
  if (from == Page::kUtf8) return utf8_length(p, remaining);
  return p[0] != 0x80 && p[0] != 0xFF && remaining >= 2 ? 2 : 0;
}

// One character from one page to another into out (3 bytes of room); bytes written or -1.
s32 convert_char(Page from, Page to, const char* in, char* out) {
  u32 unicode;
  switch (from) {
    case Page::kGbk:
      unicode = gbk_to_unicode(two_bytes(in));
      break;
    case Page::kBig5:
      unicode = big5_to_unicode(two_bytes(in));
      break;
    default:
      unicode = ob_uft8_to_unicode(in);
      break;
  }
  if (unicode == kNoChar) return -1;
  switch (to) {
    case Page::kGbk:
      return put_two_bytes(unicode_to_gbk(unicode), out);
    case Page::kBig5:
      return put_two_bytes(unicode_to_big5(unicode), out);
    default:
      return put_utf8(static_cast<u16>(unicode), out);
  }
}

s32 convert_str(Page from, Page to, const char* text, u32 length, char* out, u32* out_len) {
  if (text == nullptr || out_len == nullptr || std::strlen(text) != length) return -1;
  const u32 size = *out_len;
  const u32 room_needed = to == Page::kUtf8 ? 3 : 2;
  if (out != nullptr) std::memset(out, 0, size);
  const u8* p = reinterpret_cast<const u8*>(text);
  u32 pos = 0, written = 0;
  s32 converted = 0;
  char scratch[4];
  auto fail = [&]() {
    if (out != nullptr) std::memset(out, 0, size);
    return -1;
  };
  while (pos < length) {
    // An invalid or cut sequence fails the conversion: its bytes are never copied, and the
    // bytes after it are never taken into it.
    const u32 n = char_length(from, p + pos, length - pos);
    if (n == 0) return fail();
    if (n == 1) {
      if (out != nullptr) {
        if (written >= size) return fail();
        out[written] = static_cast<char>(p[pos]);
      }
      ++written;
      ++pos;
      continue;
    }
    if (n > 3) return fail();  // beyond the tables' plane
    if (out != nullptr && size - written < room_needed) return fail();
    s32 bytes = convert_char(from, to, text + pos, scratch);
    if (bytes < 0) return fail();
    if (out != nullptr) std::memcpy(out + written, scratch, static_cast<size_t>(bytes));
    written += static_cast<u32>(bytes);
    pos += n;
    ++converted;
  }
  if (out != nullptr && written >= size) return fail();  // no room left for the terminator
  *out_len = written;
  return converted;
}

// The length of the longest prefix of at most limit bytes that ends on a character boundary,
// or -1 when the text is not valid in the page (a GBK or Big5 pair must be a character of the
// table; UTF-8 must be well-formed).
s64 valid_prefix(Page page, const u8* p, u32 length, u32 limit) {
  u32 pos = 0, whole = 0;
  while (pos < length) {
    const u32 n = char_length(page, p + pos, length - pos);
    if (n == 0) return -1;
    if (n == 2 && page != Page::kUtf8) {
      const u16 code = two_bytes(reinterpret_cast<const char*>(p + pos));
      if ((page == Page::kGbk ? gbk_to_unicode(code) : big5_to_unicode(code)) == kNoChar) return -1;
    }
    pos += n;
    if (pos <= limit) whole = pos;
  }
  return whole;
}

// The 0-or-minus-one form of a string conversion.
s32 as_status(s32 result, u32* out_len) {
  if (result < 0) {
    if (out_len != nullptr) *out_len = 0;
    return -1;
  }
  return 0;
}

// --- the guess ---

struct Counts {
  u32 total = 0;    // characters of the candidate
  u32 common = 0;   // GBK regions 0 and 3
  u32 ext = 0;      // region 1
  u32 ext_low = 0;  // region 2
  bool alive = true;
  void count_region(u16 gbk_code) {
    switch (ob_get_gbk_type(gbk_code)) {
      case OB_GBK_GB2312_IDEOGRAPH:
      case OB_GBK_GB2312_SYMBOL:
        ++common;
        break;
      case OB_GBK_EXT_BEFORE:
        ++ext;
        break;
      case OB_GBK_EXT_LOW:
        ++ext_low;
        break;
      default:
        break;
    }
  }
  void kill() { *this = Counts{}, alive = false; }
};

struct Utf8Counts {
  Counts c;
  u32 no_gbk = 0;  // characters without a GBK equivalent (Un)
};

void scan_double_byte(const u8* p, Counts& g, Counts& b) {
  size_t i = 0;
  while (p[i] != 0 && (g.alive || b.alive)) {
    if (p[i] < 0x81 || p[i] > 0xFE) {
      ++i;
      continue;
    }
    if (p[i + 1] == 0) {  // a lead byte at the end of the text
      g.kill();
      b.kill();
      return;
    }
    const u16 code = static_cast<u16>(p[i] << 8 | p[i + 1]);
    if (g.alive) {
      if (is_gbk_char(code)) {
        ++g.total;
        g.count_region(code);
      } else {
        g.kill();
      }
    }
    if (b.alive) {
      if (is_big5_char(code)) {
        ++b.total;
        u16 gbk = unicode_to_gbk(big5_to_unicode(code));
        if (gbk != kNoChar) b.count_region(gbk);
      } else {
        b.kill();
      }
    }
    i += 2;
  }
}

void scan_utf8(const u8* p, Utf8Counts& u) {
  size_t i = 0;
  while (p[i] != 0) {
    if (p[i] < 0x81 || p[i] > 0xFE) {
      ++i;
      continue;
    }
    if (p[i] < 0xC0 || p[i] > 0xEF || p[i + 1] < 0x80 || p[i + 1] > 0xBF) {
      u = Utf8Counts{};
      u.c.alive = false;
      return;
    }
    ++u.c.total;
    u16 gbk = unicode_to_gbk(ob_uft8_to_unicode(reinterpret_cast<const char*>(p + i)));
    if (gbk != kNoChar) {
      u.c.count_region(gbk);
    } else {
      ++u.no_gbk;
    }
    i += (p[i] >= 0xE0 && p[i + 2] >= 0x80 && p[i + 2] <= 0xBF) ? 3 : 2;
  }
}

// The decision between a double-byte candidate d (answering `mine`) and UTF-8.
s32 decide(const Counts& d, const Utf8Counts& uc, s32 mine) {
  const u32 U = uc.c.total, Uc = uc.c.common, U1 = uc.c.ext, U2 = uc.c.ext_low, Un = uc.no_gbk;
  const u32 D = d.total, Dc = d.common, D1 = d.ext, D2 = d.ext_low;
  if (U == 0) return mine;
  if (Un != 0 && Uc == 0 && U1 == 0 && U2 == 0 && Dc == 0) return OB_CODE_PAGE_UTF8;
  if (D == Dc) return mine;
  if (U == Un + Uc) return OB_CODE_PAGE_UTF8;
  if (Uc < Dc) return mine;
  if (Dc < Uc) return OB_CODE_PAGE_UTF8;
  const u32 T = Uc + U1 + Un;
  if (D == Dc + D1) {
    if (U1 < D1) return mine;
    if (U != T) return mine;
  } else {
    if (U == T) return OB_CODE_PAGE_UTF8;
    if (U1 < D1) return mine;
  }
  if (D1 < U1) return OB_CODE_PAGE_UTF8;
  return (D2 <= U1 && D2 < U2) ? OB_CODE_PAGE_UTF8 : mine;
}

s32 any_format_to(Page target, const char* text, u32 length, char* buffer, u32* out_len) {
  if (text == nullptr || out_len == nullptr || length == 0) return -1;
  const s32 page = ob_conjecture_code_page(text);
  const bool copy = page == OB_CODE_PAGE_ASCII ||
                    (target == Page::kGbk && page == OB_CODE_PAGE_GBK) ||
                    (target == Page::kUtf8 && page == OB_CODE_PAGE_UTF8);
  if (copy) {
    // Copied only when the text is valid in the target, and cut on a character boundary, so
    // the output is always well-formed.
    const u32 limit = buffer != nullptr ? std::min(length, *out_len) : length;
    const s64 n = valid_prefix(target, reinterpret_cast<const u8*>(text), length, limit);
    if (n < 0) {
      *out_len = 0;
      return -1;
    }
    if (buffer != nullptr) std::memcpy(buffer, text, static_cast<size_t>(n));
    *out_len = static_cast<u32>(n);
    return 0;
  }
  Page from = page == OB_CODE_PAGE_GBK ? Page::kGbk
              : page == OB_CODE_PAGE_BIG5 ? Page::kBig5
                                          : Page::kUtf8;
  return as_status(convert_str(from, target, text, length, buffer, out_len), out_len);
}

}  // namespace

s32 ob_unicode_to_uft8(u32 code_point, char* out) {
  if (code_point > 0xFFE5 || out == nullptr) return -1;
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    out[1] = 0;
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    out[2] = 0;
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (code_point >> 12));
  out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 3;
}

u32 ob_uft8_to_unicode(const char* bytes) {
  if (bytes == nullptr) return kNoChar;
  const u8* p = reinterpret_cast<const u8*>(bytes);
  if (p[0] == 0 || p[0] >= 0xF0) return kNoChar;
  if (p[0] < 0xC0) return p[0];
  // Continuation bytes are taken as they come, but never read past the terminator.
  if (p[1] == 0) return kNoChar;
  if (p[0] < 0xE0) return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
  if (p[2] == 0) return kNoChar;
  return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
}

s32 ob_gbk_2_utf8_char(const char* gbk, char* out) {
  if (gbk == nullptr || out == nullptr) return -1;
  return put_utf8(gbk_to_unicode(two_bytes(gbk)), out);
}

s32 ob_utf8_2_gbk_char(const char* utf8, char* out) {
  if (utf8 == nullptr || out == nullptr) return -1;
  return put_two_bytes(unicode_to_gbk(ob_uft8_to_unicode(utf8)), out);
}

s32 ob_big5_2_utf8_char(const char* big5, char* out) {
  if (big5 == nullptr || out == nullptr) return -1;
  return put_utf8(big5_to_unicode(two_bytes(big5)), out);
}

s32 ob_utf8_2_big5_char(const char* utf8, char* out) {
  if (utf8 == nullptr || out == nullptr) return -1;
  return put_two_bytes(unicode_to_big5(ob_uft8_to_unicode(utf8)), out);
}

s32 ob_big5_2_gbk_char(const char* big5, char* out) {
  if (big5 == nullptr || out == nullptr) return -1;
  return put_two_bytes(unicode_to_gbk(big5_to_unicode(two_bytes(big5))), out);
}

s32 is_gbk_char(u16 code) { return gbk_to_unicode(code) != kNoChar ? 1 : 0; }

s32 is_big5_char(u16 code) { return big5_to_unicode(code) != kNoChar ? 1 : 0; }

s32 ob_get_gbk_type(u16 code) {
  const u32 lead = code >> 8, trail = code & 0xFF;
  if (lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA0 && trail <= 0xFE) {
    return OB_GBK_GB2312_IDEOGRAPH;
  }
  if (lead >= 0x81 && lead <= 0xA0 && trail >= 0x40 && trail != 0xFF) return OB_GBK_EXT_BEFORE;
  if (lead >= 0xAA && lead <= 0xFE && trail >= 0x40 && trail <= 0xA0) return OB_GBK_EXT_LOW;
  if (lead >= 0xA1 && lead <= 0xA9 && trail >= 0xA0 && trail <= 0xEF) return OB_GBK_GB2312_SYMBOL;
  if (lead >= 0xA8 && lead <= 0xA9 && trail >= 0x40 && trail <= 0x95) return OB_GBK_SYMBOL_LOW;
  return OB_GBK_OTHER;
}

s32 ob_gbk_2_utf8_str(const char* text, u32 length, char* out, u32* out_len) {
  return convert_str(Page::kGbk, Page::kUtf8, text, length, out, out_len);
}

s32 ob_big5_2_utf8_str(const char* text, u32 length, char* out, u32* out_len) {
  return convert_str(Page::kBig5, Page::kUtf8, text, length, out, out_len);
}

s32 ob_big5_2_gbk_str(const char* text, u32 length, char* out, u32* out_len) {
  return convert_str(Page::kBig5, Page::kGbk, text, length, out, out_len);
}

s32 ob_utf8_2_gbk_str(const char* text, u32 length, char* out, u32* out_len) {
  return convert_str(Page::kUtf8, Page::kGbk, text, length, out, out_len);
}

s32 ob_utf8_2_big5_str(const char* text, u32 length, char* out, u32* out_len) {
  return convert_str(Page::kUtf8, Page::kBig5, text, length, out, out_len);
}

s32 ob_gbk_2_utf8(const char* text, u32 length, char* out, u32* out_len) {
  return as_status(ob_gbk_2_utf8_str(text, length, out, out_len), out_len);
}

s32 ob_big5_2_utf8(const char* text, u32 length, char* out, u32* out_len) {
  return as_status(ob_big5_2_utf8_str(text, length, out, out_len), out_len);
}

s32 ob_utf8_2_gbk(const char* text, u32 length, char* out, u32* out_len) {
  return as_status(ob_utf8_2_gbk_str(text, length, out, out_len), out_len);
}

s32 ob_utf8_2_big5(const char* text, u32 length, char* out, u32* out_len) {
  return as_status(ob_utf8_2_big5_str(text, length, out, out_len), out_len);
}

s32 ob_conjecture_code_page(const char* text) {
  if (text == nullptr || text[0] == 0) return OB_CODE_PAGE_ASCII;
  const u8* p = reinterpret_cast<const u8*>(text);
  Counts g, b;
  scan_double_byte(p, g, b);
  if (!g.alive) g = Counts{};
  if (!b.alive) b = Counts{};
  Utf8Counts u;
  scan_utf8(p, u);
  if (g.total == 0 && b.total == 0 && u.c.total == 0) return OB_CODE_PAGE_ASCII;
  if (b.total > g.total) return decide(b, u, OB_CODE_PAGE_BIG5);
  if (g.total == 0) return OB_CODE_PAGE_UTF8;
  return decide(g, u, OB_CODE_PAGE_GBK);
}

s32 ob_any_format_to_gbk(const char* text, u32 length, char* buffer, u32* out_len) {
  return any_format_to(Page::kGbk, text, length, buffer, out_len);
}

s32 ob_any_format_to_utf8(const char* text, u32 length, char* buffer, u32* out_len) {
  return any_format_to(Page::kUtf8, text, length, buffer, out_len);
}

/*
 * Decodes UTF-8 into code points and builds the UTF-16 and trimming helpers on that decoder, so
 * they agree on how malformed bytes count. The ASCII and path helpers work on the bytes directly,
 * which is sound because a byte below 0x80 never occurs inside a multi-byte UTF-8 sequence. The
 * functions share no state and return new values.
 */
#include "platform/ui/ui_text.h"

namespace ui {

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length; 0 marks a continuation byte or an
    // impossible lead byte.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. The bytes C0 80 decode to 0,
    // below kMin[2], so this overlong form is refused.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Stepping over one byte, not the whole sequence, lets a valid character right after a
      // broken lead byte still be decoded.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string utf8FromCodePoint(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (char32_t cp : codePoints(s)) n += cp >= 0x10000 ? 2 : 1;
  return n;
}

// Walks the text from the start, with n as the unit index of the current character. U+1F600 gives
// v = 0xF600, so its two units are 0xD83D and 0xDE00.
char16_t utf16At(std::string_view s, std::size_t index) {
  std::size_t n = 0;
  for (char32_t cp : codePoints(s)) {
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      if (index == n) return static_cast<char16_t>(0xD800 + (v >> 10));
      if (index == n + 1) return static_cast<char16_t>(0xDC00 + (v & 0x3FF));
      n += 2;
    } else {
      if (index == n) return static_cast<char16_t>(cp);
      ++n;
    }
  }
  return 0;
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
bool isBlank(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\r': case '\n': case '\v': case '\f':
    case 0x85: case 0xA0: case 0x2028: case 0x2029: case 0x3000:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string trimWhitespace(std::string_view text) {
  auto cps = codePoints(text);
  size_t b = 0, e = cps.size();
  while (b < e && isBlank(cps[b])) ++b;
  while (e > b && isBlank(cps[e - 1])) --e;
  // Untouched text goes back byte for byte; once something is trimmed, the rest is re-encoded and
  // malformed bytes come out as U+FFFD.
  if (b == 0 && e == cps.size()) return std::string(text);
  std::string out;
  for (size_t i = b; i < e; ++i) out += utf8FromCodePoint(cps[i]);
  return out;
}

std::string lastPathComponent(std::string_view path) {
  if (path.empty()) return {};
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above stops at one character, so "///" also ends up here as "/".
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
  std::string last = lastPathComponent(path);
  auto dot = last.rfind('.');
  // A leading dot marks a name, not an extension: ".profile" gives "", and so does "a." because
  // nothing follows its dot.
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size check must come first: for a shorter text the subtraction would wrap around and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLowercase(a) == asciiLowercase(b);
}

}  // namespace ui

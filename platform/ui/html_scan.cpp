/*
 * Reads pages by plain string search, without building a tree. scanTags() and rawTitle() search a
 * lower-cased copy but cut values from the original at the same offsets, so lower-casing must keep
 * the length. metaCharset() builds on scanTags(). toUtf8() has to run before decodeEntities(),
 * because the latter appends UTF-8 and would otherwise mix two encodings in one string.
 */
#include "platform/ui/html_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/ob_iconv.h"
#include "platform/ui/ui_text.h"

namespace ui {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The position just past the element's end tag (for script and style), else npos.
size_t skipRawText(std::string_view lower, size_t from, const std::string& name) {
  // Yields the offset of the "</" itself, or the text's length when the element never closes. The
  // caller resumes on that end tag, finds no name after '<' and steps over it.
  size_t end = lower.find("</" + name, from);
  return end == std::string_view::npos ? lower.size() : end;
}

}  // namespace

std::vector<HtmlTag> scanTags(std::string_view html, const std::vector<std::string>& names) {
  std::vector<HtmlTag> out;
  std::string lower = asciiLowercase(html);
  size_t i = 0;
  while ((i = lower.find('<', i)) != std::string::npos) {
    // A comment that is never closed swallows the rest of the page.
    if (lower.compare(i, 4, "<!--") == 0) {
      size_t e = lower.find("-->", i + 4);
      i = e == std::string::npos ? lower.size() : e + 3;
      continue;
    }
    size_t j = i + 1;
    size_t name_start = j;
    while (j < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[j])) || lower[j] == '-')) ++j;
    std::string name = lower.substr(name_start, j - name_start);
    // End tags, doctypes and a stray '<' land here, since '/', '!' and blanks are not name
    // characters. Moving one character on lets the search find the next '<'.
    if (name.empty()) {
      ++i;
      continue;
    }
    HtmlTag tag;
    tag.name = name;
    // Attributes up to the closing '>' (quotes may hold one).
    while (j < lower.size() && lower[j] != '>') {
      while (j < lower.size() && (isSpace(lower[j]) || lower[j] == '/')) ++j;
      size_t a = j;
      while (j < lower.size() && !isSpace(lower[j]) && lower[j] != '=' && lower[j] != '>' && lower[j] != '/') ++j;
      std::string attr = lower.substr(a, j - a);
      while (j < lower.size() && isSpace(lower[j])) ++j;
      std::string value;
      if (j < lower.size() && lower[j] == '=') {
        ++j;
        while (j < lower.size() && isSpace(lower[j])) ++j;
        if (j < lower.size() && (lower[j] == '"' || lower[j] == '\'')) {
          char q = lower[j++];
          size_t v = j;
          while (j < lower.size() && lower[j] != q) ++j;
          value = std::string(html.substr(v, j - v));
          if (j < lower.size()) ++j;
        } else {
          size_t v = j;
          while (j < lower.size() && !isSpace(lower[j]) && lower[j] != '>') ++j;
          value = std::string(html.substr(v, j - v));
        }
      }
      // The first of a repeated attribute wins, and one without '=' is kept with an empty value.
      if (!attr.empty() && !tag.attributes.count(attr)) tag.attributes[attr] = value;
      if (attr.empty() && j < lower.size() && lower[j] != '>') ++j;
    }
    i = j;
    // The given names must be lower case to match, as the tag's name was cut from the lower-cased
    // copy.
    for (const auto& n : names)
      if (n == name) out.push_back(tag);
    // Without this jump, markup inside script strings would be reported as tags of the page.
    if (name == "script" || name == "style") i = skipRawText(lower, i, name);
  }
  return out;
}

std::string rawTitle(std::string_view html) {
  std::string lower = asciiLowercase(html);
  size_t t = lower.find("<title");
  if (t == std::string::npos) return {};
  size_t gt = lower.find('>', t);
  if (gt == std::string::npos) return {};
  size_t end = lower.find("</title", gt);
  // An unclosed title runs to the end of the page.
  if (end == std::string::npos) end = lower.size();
  return std::string(html.substr(gt + 1, end - gt - 1));
}

std::string metaCharset(std::string_view html) {
  // The first meta tag naming a charset decides, through its own attribute or inside content:
  // "text/html; charset=GB2312" gives "gb2312", the 8 being the length of "charset=".
  for (const auto& m : scanTags(html, {"meta"})) {
    auto cs = m.attributes.find("charset");
    if (cs != m.attributes.end()) return asciiLowercase(trimWhitespace(cs->second));
    auto content = m.attributes.find("content");
    if (content == m.attributes.end()) continue;
    std::string c = asciiLowercase(content->second);
    auto at = c.find("charset=");
    if (at == std::string::npos) continue;
    std::string v = c.substr(at + 8);
    return trimWhitespace(v.substr(0, v.find(';')));
  }
  return {};
}

std::string toUtf8(std::string_view bytes, const std::string& charset) {
  std::string cs = asciiLowercase(charset);
  bool gbk = cs == "gb2312" || cs == "gbk" || cs == "gb18030" || cs == "x-gbk";
  bool big5 = cs == "big5" || cs == "big5-hkscs";
  if ((!gbk && !big5) || bytes.empty()) return std::string(bytes);
  std::string text(bytes);
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  // The converter runs twice: with no output buffer to learn the length, then to fill it. When
  // either call fails, the unconverted text is returned.
  u32 need = 0;
  s32 r = gbk ? ob_gbk_2_utf8(text.c_str(), static_cast<u32>(text.size()), nullptr, &need)
              : ob_big5_2_utf8(text.c_str(), static_cast<u32>(text.size()), nullptr, &need);
  if (r != 0) return text;
  std::string out(need + 1, '\0');
  u32 size = need + 1;
  r = gbk ? ob_gbk_2_utf8(text.c_str(), static_cast<u32>(text.size()), out.data(), &size)
          : ob_big5_2_utf8(text.c_str(), static_cast<u32>(text.size()), out.data(), &size);
  if (r != 0) return text;
  out.resize(size);
  return out;
}

std::string decodeEntities(std::string_view text) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isSpace(c)) {
      // A blank is only noted here and written before the next visible character, so "  a \n b "
      // becomes "a b" with nothing at either end.
      if (!out.empty()) blank = true;
      continue;
    }
    if (blank) {
      out += ' ';
      blank = false;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    size_t semi = text.find(';', i);
    // A semicolon further than 10 characters away is not taken as the end of a reference, so a
    // bare '&' in prose stays literal.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += c;
      continue;
    }
    std::string name(text.substr(i + 1, semi - i - 1));
    std::string rep;
    if (name == "amp") rep = "&";
    else if (name == "lt") rep = "<";
    else if (name == "gt") rep = ">";
    else if (name == "quot") rep = "\"";
    else if (name == "apos") rep = "'";
    else if (name == "nbsp") rep = " ";
    else if (!name.empty() && name[0] == '#') {
      long cp = name.size() > 1 && (name[1] == 'x' || name[1] == 'X') ? std::strtol(name.c_str() + 2, nullptr, 16)
                                                                      : std::strtol(name.c_str() + 1, nullptr, 10);
      if (cp > 0 && cp <= 0x10FFFF) rep = utf8FromCodePoint(static_cast<char32_t>(cp));
    }
    // An unknown name or a number out of range emits just the '&'; the following characters then
    // pass through as text, leaving "&foo;" unchanged.
    if (rep.empty()) {
      out += c;
      continue;
    }
    out += rep;
    i = semi;
  }
  return out;
}

}  // namespace ui

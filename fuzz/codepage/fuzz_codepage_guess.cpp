// Fuzzes the code-page guess and the string conversions, with output buffers of exactly the
// size they are given. The first byte chooses the output size. The C library's iconv checks
// every success: a direct conversion takes only text valid in its source page, and no output
// holds a byte sequence that is not valid in its target page.
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/ob_iconv.h"

namespace {

// true when iconv reads the whole text as the code page (to UTF-16).
bool valid_in(const char* page, const char* text, size_t length) {
  static iconv_t gbk = iconv_open("UTF-16LE", "GBK");
  static iconv_t big5 = iconv_open("UTF-16LE", "CP950");
  static iconv_t utf8 = iconv_open("UTF-16LE", "UTF-8");
  iconv_t cd = page[0] == 'G' ? gbk : page[0] == 'B' ? big5 : utf8;
  if (cd == reinterpret_cast<iconv_t>(-1)) return true;  // no converter: nothing to check
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string in(text, length);
  std::string out(length * 2 + 8, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  return iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const u32 room = 1 + data[0] * 8u;
  // The conversions take NUL-terminated texts whose length is their strlen.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));
  const u32 length = static_cast<u32>(text.size());

  s32 page = ob_conjecture_code_page(text.c_str());
  if (page < 0 || page > 3) __builtin_trap();

  struct Conversion {
    s32 (*convert)(const char*, u32, char*, u32*);
    const char* from;  // null: the guessed page
    const char* to;
  } conversions[] = {
      {ob_gbk_2_utf8_str, "GBK", "UTF-8"},   {ob_big5_2_utf8_str, "BIG5", "UTF-8"},
      {ob_big5_2_gbk_str, "BIG5", "GBK"},    {ob_utf8_2_gbk_str, "UTF-8", "GBK"},
      {ob_utf8_2_big5_str, "UTF-8", "BIG5"}, {ob_any_format_to_gbk, nullptr, "GBK"},
      {ob_any_format_to_utf8, nullptr, "UTF-8"}};
  auto buffer = std::make_unique<char[]>(room);
  for (const Conversion& c : conversions) {
    auto convert = c.convert;
    u32 need = 0;
    s32 sized = convert(text.c_str(), length, nullptr, &need);
    u32 out_len = room;
    s32 r = convert(text.c_str(), length, buffer.get(), &out_len);
    if (r >= 0 && out_len > room) __builtin_trap();
    if (r >= 0 && !valid_in(c.to, buffer.get(), out_len)) __builtin_trap();
    if (r >= 0 && c.from != nullptr && !valid_in(c.from, text.c_str(), length)) __builtin_trap();
    // With room for the result, the sized call and the real one agree.
    if (sized >= 0 && r >= 0 && convert != ob_any_format_to_gbk && convert != ob_any_format_to_utf8 &&
        need != out_len) {
      __builtin_trap();
    }
  }
  if (length >= 2) {
    char out[4];
    ob_gbk_2_utf8_char(text.c_str(), out);
    ob_big5_2_utf8_char(text.c_str(), out);
    ob_big5_2_gbk_char(text.c_str(), out);
    ob_utf8_2_gbk_char(text.c_str(), out);
    ob_utf8_2_big5_char(text.c_str(), out);
  }
  return 0;
}

// Fuzzes the code-page guess and the string conversions, with output buffers of exactly the
// size they are given. The first byte chooses the output size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/ob_iconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const u32 room = 1 + data[0] * 8u;
  // The conversions take NUL-terminated texts whose length is their strlen.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));
  const u32 length = static_cast<u32>(text.size());

  s32 page = ob_conjecture_code_page(text.c_str());
  if (page < 0 || page > 3) __builtin_trap();

  s32 (*conversions[])(const char*, u32, char*, u32*) = {
      ob_gbk_2_utf8_str, ob_big5_2_utf8_str, ob_big5_2_gbk_str, ob_utf8_2_gbk_str,
      ob_utf8_2_big5_str, ob_any_format_to_gbk, ob_any_format_to_utf8};
  auto buffer = std::make_unique<char[]>(room);
  for (auto convert : conversions) {
    u32 need = 0;
    s32 sized = convert(text.c_str(), length, nullptr, &need);
    u32 out_len = room;
    s32 r = convert(text.c_str(), length, buffer.get(), &out_len);
    if (r >= 0 && out_len > room) __builtin_trap();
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

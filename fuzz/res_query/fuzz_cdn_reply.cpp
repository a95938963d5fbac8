// Fuzzes the CDN manager's text reader on texts that fit its 1023-byte buffer: every entry's
// address is a terminated text of at most 128 characters.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "res_query/res_query_cmd_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1023) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!rq_cdn_reply_complete(text.c_str())) return 0;
  std::vector<rq_cdn_entry> entries;
  rq_extract_cdn_reply(text.c_str(), &entries);
  for (const rq_cdn_entry& e : entries) {
    if (std::memchr(e.host, 0, sizeof e.host) == nullptr) __builtin_trap();
    if (std::strstr(text.c_str(), e.host) == nullptr) __builtin_trap();
  }
  return 0;
}

// Fuzzes the response header parser and the split-header compaction over a header buffer of
// exactly the input's size, so that any read past it is caught; every pointer the parser sets
// must lie inside the buffer with its length (the cookie inside the record's composed text).
#include <cstdint>
#include <cstring>

#include "common/mempool.h"
#include "http_data_pipe/http_protocol.h"

namespace {

void check_inside(const http_respn_header& h, const char* p, u32 len) {
  if (!p) return;
  const char* begin = h._header_buffer;
  const char* end = begin + h._header_buffer_size;
  if (p < begin || p > end || len > static_cast<u32>(end - p)) __builtin_trap();
}

void check(const http_respn_header& h) {
  check_inside(h, h._location, h._location_len);
  check_inside(h, h._file_name, h._file_name_len);
  check_inside(h, h._last_modified, h._last_modified_len);
  // The cookie is composed into the record's own text, not left in the buffer.
  if (h._cookie && (h._cookie != h._cookie_text || h._cookie_len >= sizeof h._cookie_text ||
                    h._cookie_text[h._cookie_len] != '\0'))
    __builtin_trap();
  check_inside(h, h._content_encoding, h._content_encoding_len);
  check_inside(h, h._body_start, h._body_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > HTTP_HEADER_BUFFER_SIZE) return 0;
  http_respn_header h{};
  http_reset_respn_header(&h);
  void* block = nullptr;
  if (ob_malloc(static_cast<u32>(size), &block) != 0) return 0;
  std::memcpy(block, data, size);
  h._header_buffer = static_cast<char*>(block);
  h._header_buffer_size = static_cast<u32>(size);
  h._header_buffer_len = static_cast<u32>(size);
  if (http_parse_header(&h) == 0) check(h);
  // The compaction before a further receive, and a parse of what is left.
  http_header_discard_excrescent(&h);
  if (h._header_buffer_len > size) __builtin_trap();
  if (http_parse_header(&h) == 0) check(h);
  http_reset_respn_header(&h);
  return 0;
}

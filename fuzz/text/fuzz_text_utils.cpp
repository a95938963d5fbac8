// Text utilities fed with outside text (names, ids, query pieces): the input is split at the
// first two NUL bytes into a text, a pattern and a replacement.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/ob_string.h"
#include "common/ob_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // The third part takes all that is left, later NULs included: a, NUL, b, NUL, c gives three
    // one-letter parts. With no NUL the whole input is the text and the others stay empty.
    size_t end = i < 2 ? input.find('\0', at) : std::string::npos;
    parts[i] = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::string& text = parts[0];

  // A 3-byte text gets 14 bytes. A long replacement can need more, so the replacing must respect
  // the capacity.
  const u32 capacity = static_cast<u32>(text.size() * 2 + 8);
  std::string buffer = text;
  buffer.resize(capacity);
  if (!parts[1].empty()) ob_replace_str(buffer.data(), capacity, parts[1].c_str(), parts[2].c_str());
  if (ob_strlen(buffer.c_str()) >= capacity) __builtin_trap();

  ob_get_sub_utf8_str_len(text.c_str(), static_cast<u32>(parts[1].size()));
  u8 cid[CID_SIZE];
  ob_string_to_cid(text.c_str(), cid);
  u64 value = 0;
  ob_str_to_u64(text.c_str(), ob_strlen(text.c_str()), &value);
  ob_get_file_type_from_name(text.c_str());
  u32 address = 0;
  ob_inet_aton(text.c_str(), &address);

  // Trimming works in place on a copy, leaving the text's own length for the last call.
  std::string trimmed = text;
  ob_trim_prefix_lws(trimmed.data());
  ob_trim_postfix_lws(trimmed.data());
  char out[32];
  // The size given runs from 0 to 31, so cut output and no room at all are both tried.
  ob_snprintf(out, static_cast<u32>(parts[2].size() % sizeof out), "%s|%u", trimmed.c_str(),
              static_cast<u32>(text.size()));
  return 0;
}

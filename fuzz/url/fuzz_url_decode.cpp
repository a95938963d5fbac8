// Fuzzes the percent-decoders, the encoder, the encode-mode guess and the numbered retry steps
// with output buffers of exactly the size they are given, so that any write past it is caught.
// The first byte chooses the buffer size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/url.h"

namespace {

void check_terminated(const char* buffer, u32 size) {
  if (std::memchr(buffer, 0, size) == nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2 * MAX_URL_LEN) return 0;
  const u32 room = 1 + data[0] * 4u;  // 1..1021 bytes
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto buffer = std::make_unique<char[]>(room);

  url_object_decode_ex(text.c_str(), buffer.get(), room);
  check_terminated(buffer.get(), room);
  url_object_decode(text.c_str(), buffer.get(), room);
  check_terminated(buffer.get(), room);
  url_object_encode(text.c_str(), buffer.get(), room);
  check_terminated(buffer.get(), room);

  url_get_encode_mode(text.c_str(), static_cast<u32>(text.size()));
  for (u32 step = 0; step <= 9; ++step) {
    url_convert_format_to_step(text.c_str(), static_cast<u32>(text.size()), buffer.get(), room, step);
    check_terminated(buffer.get(), room);
  }

  // The file-name helpers work in place on 504-byte buffers.
  char name[MAX_FILE_NAME_BUFFER_LEN] = {};
  char suffix[MAX_URL_SUFFIX_LEN] = {};
  std::memcpy(name, text.data(), text.size() < sizeof(name) - 1 ? text.size() : sizeof(name) - 1);
  std::memcpy(suffix, text.data(), text.size() < 8 ? text.size() : 8);
  char decoded_name[MAX_FILE_NAME_BUFFER_LEN];
  std::memcpy(decoded_name, name, sizeof(name));
  ob_decode_file_name(decoded_name, suffix);
  check_terminated(decoded_name, sizeof(decoded_name));
  ob_get_valid_name(name, suffix);
  check_terminated(name, sizeof(name));
  ob_is_binary_file(name, suffix);
  return 0;
}

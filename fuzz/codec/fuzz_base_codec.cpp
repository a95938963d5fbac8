// The base64, base32 and base16 decoders over arbitrary text. The first byte picks the decoder
// and the output room; the output buffer is exactly that large, so any write past the room the
// decoder was given is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const u32 room = data[0] >> 2;  // 0 to 63 bytes
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<u8> out(room);
  u8* buffer = room != 0 ? out.data() : reinterpret_cast<u8*>(&out);  // a non-null pointer
  switch (data[0] & 3) {
    case 0: {
      u32 count = 0;
      s32 ret = ob_base64_decode(text.c_str(), room != 0 ? buffer : nullptr, room, &count);
      if (ret == 0 && (count == 0 || count - 1 > room)) std::abort();
      break;
    }
    case 1: {
      // No whole number of bytes leaves 1, 3 or 6 characters after the groups of 8.
      const size_t tail = text.size() % 8;
      if (ob_decode_base32(text.data(), static_cast<u32>(text.size()), buffer, room) == 0 &&
          (tail == 1 || tail == 3 || tail == 6)) {
        std::abort();
      }
      break;
    }
    case 2:
      ob_decode_base16(text.data(), static_cast<u32>(text.size()), buffer, room);
      break;
    default: {
      // Round trip: whatever is encoded decodes to itself (plus the "==" padding zero), except
      // a text that ends in '/', whose last character the decoder drops by design.
      std::vector<char> encoded(ob_base64_encoded_size(static_cast<u32>(text.size())));
      ob_base64_encode(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()),
                       encoded.data());
      const size_t length = std::strlen(encoded.data());
      if (length > OB_BASE64_MAX_TEXT || (length > 0 && encoded[length - 1] == '/')) break;
      std::vector<u8> back(text.size() + 2);
      u32 count = 0;
      if (ob_base64_decode(encoded.data(), back.data(), static_cast<u32>(back.size()), &count) != 0)
        std::abort();
      if (count - 1 < text.size() || std::memcmp(back.data(), text.data(), text.size()) != 0)
        std::abort();
      break;
    }
  }
  return 0;
}

// Inflating arbitrary bytes: every input either inflates within its bound (16 times its length,
// at least 184,320 bytes) into a buffer that the caller frees, or answers 19463 with nothing
// allocated.
#include <stdint.h>
#include <zlib.h>

#include <cstring>

#include "common/mempool.h"
#include "interface/ob_zlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  char* out = nullptr;
  u32 length = 0;
  const s32 ret = ob_zlib_uncompress(reinterpret_cast<const char*>(data), static_cast<u32>(size), &out, &length);
  if (ret != SUCCESS) {
    if (out != nullptr || length != 0) __builtin_trap();
    return 0;
  }
  const u64 room = static_cast<u64>(size) * OB_ZLIB_OUTPUT_FACTOR;
  if (out == nullptr || length > (room < OB_ZLIB_MIN_OUTPUT ? OB_ZLIB_MIN_OUTPUT : room)) __builtin_trap();
  // What inflated must match zlib's own answer for the same stream.
  uLongf again = length;
  unsigned char* check = new unsigned char[length + 1];
  uLong used = static_cast<uLong>(size);
  const int z = uncompress2(check, &again, data, &used);
  if (z != Z_OK || again != length || std::memcmp(check, out, length) != 0) __builtin_trap();
  delete[] check;
  ob_free(out);
  return 0;
}

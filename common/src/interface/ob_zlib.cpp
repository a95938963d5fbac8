/*
 * Compresses into a caller's buffer and decompresses into a newly allocated block. The two are not
 * a matching pair: compression uses the gz encoder, while decompression accepts only zlib-wrapped
 * streams, as inflateInit expects. Both work on the complete input in one call and hand out a
 * result only on full success.
 */
#include "interface/ob_zlib.h"

#include <string.h>

#include <zlib.h>

#include <vector>

#include "interface/ob_customed_interface.h"
#include "interface/ob_gz.h"
#include "interface/ob_mem.h"

s32 ob_zip_data(const char* data, u32 length, char* out, u32* capacity) {
  if (data == nullptr || length == 0 || out == nullptr || capacity == nullptr || *capacity == 0)
    return OB_ERR_INVALID_ARGUMENT;
  // Encoding goes to a scratch buffer first, so out and *capacity stay unchanged when the result
  // is refused.
  std::vector<char> tmp(static_cast<size_t>(length) + 18);
  u32 size = 0;
  if (ob_gz_encode_buffer(data, length, tmp.data(), static_cast<u32>(tmp.size()), &size) != SUCCESS)
    return -1;
  // A result that saves nothing is refused too: 100 bytes that encode to 100 answer -1.
  if (size >= length || size > *capacity) return -1;
  memcpy(out, tmp.data(), size);
  *capacity = size;
  return SUCCESS;
}

s32 ob_zlib_uncompress(const char* data, u32 length, char** out, u32* out_length) {
  OB_CI_OVERRIDE(CI_ZLIB_UNCOMPRESS, s32 (*)(const char*, u32, char**, u32*), data, length, out, out_length);
  if (data == nullptr || length == 0 || out == nullptr || out_length == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  *out_length = 0;
  const u64 wanted = static_cast<u64>(length) * OB_ZLIB_OUTPUT_FACTOR;
  // The product is formed in 64 bits so that it cannot wrap, then held between the minimum and the
  // largest u32.
  const u32 room = wanted < OB_ZLIB_MIN_OUTPUT ? OB_ZLIB_MIN_OUTPUT : wanted > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(wanted);
  void* block = nullptr;
  const s32 got = ob_block_alloc(room, &block);
  if (got != SUCCESS) return got;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    ob_block_free(block);
    return OB_ERR_UNCOMPRESS_UNAVAILABLE;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = length;
  z.next_out = static_cast<Bytef*>(block);
  z.avail_out = room;
  // One call with all the input and all the room: anything but the stream's end is a failure
  // (damaged data, input that stops early, or output that does not fit).
  const int ret = inflate(&z, Z_FINISH);
  // avail_out counts down from room as inflate writes, so the difference is the output length.
  const u32 produced = room - z.avail_out;
  inflateEnd(&z);
  if (ret != Z_STREAM_END) {
    // The block is released on failure; on success it passes to the caller through *out.
    ob_block_free(block);
    return OB_ERR_UNCOMPRESS_UNAVAILABLE;
  }
  *out = static_cast<char*>(block);
  *out_length = produced;
  return SUCCESS;
}

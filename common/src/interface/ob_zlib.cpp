#include "interface/ob_zlib.h"

#include <string.h>

#include <vector>

#include "interface/ob_customed_interface.h"
#include "interface/ob_gz.h"

s32 ob_zip_data(const char* data, u32 length, char* out, u32* capacity) {
  if (data == nullptr || length == 0 || out == nullptr || capacity == nullptr || *capacity == 0)
    return OB_ERR_INVALID_ARGUMENT;
  std::vector<char> tmp(static_cast<size_t>(length) + 18);
  u32 size = 0;
  if (ob_gz_encode_buffer(data, length, tmp.data(), static_cast<u32>(tmp.size()), &size) != SUCCESS)
    return -1;
  if (size >= length || size > *capacity) return -1;
  memcpy(out, tmp.data(), size);
  *capacity = size;
  return SUCCESS;
}

s32 ob_zlib_uncompress(const char* data, u32 length, char** out, u32* out_length) {
  OB_CI_OVERRIDE(CI_ZLIB_UNCOMPRESS, s32 (*)(const char*, u32, char**, u32*), data, length, out, out_length);
  return OB_ERR_UNCOMPRESS_UNAVAILABLE;
}

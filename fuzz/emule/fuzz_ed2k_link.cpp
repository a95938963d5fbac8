// Fuzzes the eD2k link parser: any text either parses into a record whose texts are terminated,
// whose size is in range and whose owned buffers have the lengths they claim, or leaves the
// record cleared.
#include <cstdint>
#include <cstring>
#include <string>

#include "emule/emule_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  emule_ed2k_link_info info;
  std::memset(&info, 0x5A, sizeof(info));
  const int ret = emule_extract_ed2k_link(text.c_str(), &info);
  if (ret == 0) {
    if (std::memchr(info._file_name, 0, sizeof(info._file_name)) == nullptr) __builtin_trap();
    if (std::memchr(info._source_url, 0, sizeof(info._source_url)) == nullptr) __builtin_trap();
    if (info._file_size == 0 || info._file_size > ED2K_MAX_FILE_SIZE) __builtin_trap();
    if ((info._sources == nullptr) != (info._source_count == 0)) __builtin_trap();
    if ((info._part_hash == nullptr) != (info._part_hash_len == 0)) __builtin_trap();
    if (info._part_hash_len % 16 != 0) __builtin_trap();
    u8 touch = 0;
    for (u32 i = 0; i < info._part_hash_len; ++i) touch ^= info._part_hash[i];
    for (u32 i = 0; i < info._source_count; ++i) touch ^= static_cast<u8>(info._sources[i]._port);
    volatile u8 sink = touch;  // every byte read, so the sanitizer sees the whole record
    (void)sink;
    emule_ed2k_link_info_free(&info);
  } else {
    const emule_ed2k_link_info zero{};
    if (std::memcmp(&info, &zero, sizeof(info)) != 0) __builtin_trap();
  }
  return 0;
}

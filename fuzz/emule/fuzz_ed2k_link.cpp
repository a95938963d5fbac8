// Fuzzes the eD2k link parser: any text either parses into a record whose texts are terminated
// and whose size is in range, or leaves the record cleared.
#include <cstdint>
#include <cstring>
#include <string>

#include "emule/emule_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ed2k_link_info info;
  std::memset(&info, 0x5A, sizeof(info));
  const int ret = emule_extract_ed2k_link(text.c_str(), &info);
  if (ret == 0) {
    if (std::memchr(info._file_name, 0, sizeof(info._file_name)) == nullptr) __builtin_trap();
    if (std::memchr(info._source_url, 0, sizeof(info._source_url)) == nullptr) __builtin_trap();
    if (info._file_size == 0 || info._file_size > ED2K_MAX_FILE_SIZE) __builtin_trap();
  } else {
    const ed2k_link_info zero{};
    if (std::memcmp(&info, &zero, sizeof(info)) != 0) __builtin_trap();
  }
  return 0;
}

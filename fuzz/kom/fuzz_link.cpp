// Link analysis over arbitrary links: the magnet parse answers 0, 102439, 1624 or -1 and leaves
// a terminated name; a link's file name is null or a terminated text of at most 511 bytes; the
// URL type is -1 to 7.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kom/em_common/em_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string link(reinterpret_cast<const char*>(data), size);
  const char* text = link.c_str();  // stops at the first NUL, as a C caller's link does
  u8 hash[20];
  char name[EM_LINK_NAME_SIZE];
  memset(name, 'x', sizeof name);
  u64 file_size = 0;
  const s32 ret = em_parse_magnet_url(text, hash, name, (size & 1) ? &file_size : nullptr);
  if (ret != 0 && ret != KOM_ERR_BAD_URL && ret != KOM_ERR_INVALID_ARGUMENT && ret != -1) abort();
  if (ret == 0 && memchr(name, 0, sizeof name) == nullptr) abort();
  const char* file_name = em_get_file_name_from_url(text, static_cast<u32>(size));
  if (file_name != nullptr && (file_name[0] == '\0' || strnlen(file_name, EM_LINK_NAME_SIZE) >= EM_LINK_NAME_SIZE)) abort();
  const s32 type = em_get_url_type(text);
  if (type < -1 || type > EM_URL_BARE_TORRENT) abort();
  return 0;
}

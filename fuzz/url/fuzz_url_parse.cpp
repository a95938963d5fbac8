// Fuzzes the URL parser and what is derived from a parsed URL: the path rules, the file name,
// the text without credentials and the retry conversions of the path.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <strings.h>

#include "common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * MAX_URL_LEN) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const u32 length = static_cast<u32>(size);

  url_object url;
  if (ob_url_to_object(text.c_str(), length, &url) == 0) {
    // The scheme is the one the text begins with (blanks aside), whatever the rest names; the
    // fragment never stays; a port names a server.
    size_t start = 0;
    while (start < text.size() && std::strchr(" \t\r\n", text[start]) != nullptr && text[start] != 0) {
      ++start;
    }
    const char* scheme = g_url_type[url.type].scheme;
    if (strncasecmp(text.c_str() + start, scheme, std::strlen(scheme)) != 0) __builtin_trap();
    if (std::strchr(url.path, '#') != nullptr || url.port == 0 || url.port > 65535) __builtin_trap();
    if (url.host[0] == 0 || url.path[0] != '/') __builtin_trap();
    // The parts lie inside the path.
    if (url.dir_len > 0 && url.dir_offset + url.dir_len > std::strlen(url.path)) __builtin_trap();
    if (url.file_name_len > 0 && url.file_name_offset + url.file_name_len > std::strlen(url.path)) {
      __builtin_trap();
    }
    url_object copy = url;
    ob_url_object_set_path(&copy, url.path, static_cast<u32>(std::strlen(url.path)));

    u32 mode = 0;
    char variant[MAX_URL_LEN];
    for (int i = 0; i < 12 && url_convert_format(url.path, static_cast<u32>(std::strlen(url.path)),
                                                 variant, sizeof(variant), &mode) == 0;
         ++i) {
    }
  }

  char name[MAX_FILE_NAME_BUFFER_LEN];
  if (ob_get_file_name_from_url(text.c_str(), length, name) == 0 &&
      std::strlen(name) >= MAX_FILE_NAME_BUFFER_LEN) {
    __builtin_trap();
  }
  auto noauth = std::make_unique<char[]>(MAX_URL_LEN);
  url_object_to_noauth_decode_string(text.c_str(), noauth.get(), MAX_URL_LEN);
  ob_is_url_has_user_name(text.c_str());
  ob_check_if_in_nat_url(text.c_str());

  u8 cid[20], gcid[20];
  u64 file_size = 0;
  ob_get_cid_filesize_from_lan_url(text.c_str(), cid, &file_size);
  ob_parse_pomoro_vod_url(text.c_str(), 0, cid, gcid, &file_size, name);
  return 0;
}

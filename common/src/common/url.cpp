// The URL object. See url.h.
#include "common/url.h"

const url_type_entry g_url_type[11] = {
    {"http://", 80},   {"ftp://", 21},   {"mms://", 1755},  {"https://", 443},
    {"mmst://", 1755}, {"peer://", 3077}, {"rtsp://", 554}, {"rtspt://", 554},
    {"ftps://", 21},   {"sftp://", 80},  {"UNKNOWN", 80}};

const char* url_object_dir(const url_object* url) {
  return url == nullptr || url->dir_len == 0 ? nullptr : url->path + url->dir_offset;
}

const char* url_object_file_name(const url_object* url) {
  return url == nullptr || url->file_name_len == 0 ? nullptr : url->path + url->file_name_offset;
}

s32 ob_get_url_hash_value(const char* text, u32 n, u32* hash) {
  if (text == nullptr || n == 0 || hash == nullptr) return -1;
  u32 h = 0;
  for (u32 i = 0; i < n; ++i) {
    h = (h << 4) + static_cast<u32>(static_cast<s32>(static_cast<s8>(text[i])));
    u32 g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  *hash = h & 0x7FFFFFFFu;
  return 0;
}

s32 ob_get_url_sum(const char* text, u32 n, s32* sum) {
  if (text == nullptr || sum == nullptr) return -1;
  s32 total = 0;
  for (u32 i = 0; i < n; ++i) {
    if (text[i] == 0) return -1;  // shorter than n
    total += static_cast<s8>(text[i]);
  }
  *sum = total;
  return 0;
}

// The page scan over arbitrary page files: the first byte picks the page URL's site and whether
// the rest is written as it is or gzip-compressed; every answer is 0 with records whose texts
// are terminated and whose types are known, or an error with no records.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "interface/ob_gz.h"
#include "kom/em_common/em_link.h"
#include "kom/em_common/em_webpage.h"

namespace {

constexpr size_t k_max_input = 64 * 1024;

const std::string& work_path() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/fuzz_webpage." + std::to_string(getpid());
  }();
  return path;
}

bool put(const std::string& path, const char* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// Sites 1, 2 and 4 by their prefixes; 0 and 3 scan as no site does or not at all.
int read_setting(const char* key, char* buffer) {
  const char* sites[] = {"", "dir.example", "films.example", "share.example", "soft.example"};
  const size_t n = strlen(EM_SPECIAL_SITE_SETTING);
  if (strncmp(key, EM_SPECIAL_SITE_SETTING, n) != 0 || key[n] < '0' || key[n] > '4') return -1;
  strcpy(buffer, sites[key[n] - '0']);
  return 0;
}

int fake_ed2k(const char* link, t_kom_ed2k_url_info* info) {
  if (strlen(link) < 20) return -1;
  memcpy(info->_file_name, link + 7, 10);
  info->_file_size = 1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > k_max_input) return 0;
  em_link_set_setting_reader(read_setting);
  em_link_set_ed2k_parser(fake_ed2k);
  const char* urls[] = {"http://host/d/p.html", "http://dir.example/p", "http://films.example/p",
                        "http://share.example/p", "http://soft.example/p", "https://host",
                        "ftp://h", "no url"};
  const char* url = urls[data[0] & 7];
  const char* body = reinterpret_cast<const char*>(data) + 1;
  std::string bytes(body, size - 1);
  if (data[0] & 8) {
    std::string gz(bytes.size() + 64, '\0');
    u32 n = 0;
    if (ob_gz_encode_buffer(bytes.data(), static_cast<u32>(bytes.size()), gz.data(), static_cast<u32>(gz.size()), &n) != 0) return 0;
    bytes.assign(gz.data(), n);
  }
  const std::string& path = work_path();
  if (!put(path, bytes.data(), bytes.size())) return 0;
  u32 count = 7;
  t_enb_downloadable_url* records = reinterpret_cast<t_enb_downloadable_url*>(1);
  const s32 ret = em_get_downloadable_url_from_webpage(path.c_str(), url, &count, &records);
  if (ret != 0 && (count != 0 || records != nullptr)) abort();
  if ((count == 0) != (records == nullptr)) abort();
  for (u32 i = 0; i < count; ++i) {
    const t_enb_downloadable_url& r = records[i];
    if (memchr(r._url, 0, sizeof r._url) == nullptr || memchr(r._name, 0, sizeof r._name) == nullptr) abort();
    if (r._url_type > EM_URL_TORRENT) abort();
  }
  free(records);
  unlink(path.c_str());
  return 0;
}

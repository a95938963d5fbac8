// Fuzzes the redirect resolver and the file-name choice of the HTTP resource: the first byte
// picks the resource's URL and the server's file name, the rest is the Location value.
#include <cstdint>
#include <cstring>
#include <memory>

#include "http_data_pipe/http_resource.h"

namespace {

const char* const k_urls[] = {
    "http://h.test/a/b.php?id=1",
    "http://h.test/a/b.php",
    "http://user:pw@h.test:8080/d/f.zip",
    "http://h.test/",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = init_http_resource_module() == 0;
  if (!started || size < 1 || size > 2 * MAX_URL_LEN) return 0;
  const u8 pick = data[0];
  const char* url = k_urls[pick % 4];
  http_resource* res = nullptr;
  if (http_resource_create(url, static_cast<u32>(std::strlen(url)), nullptr, 0, 1, &res) != 0)
    __builtin_trap();
  // An exactly-sized copy of the location, not terminated, so that reads past it are caught.
  const u32 len = static_cast<u32>(size - 1);
  auto location = std::make_unique<char[]>(len ? len : 1);
  std::memcpy(location.get(), data + 1, len);
  if (http_resource_set_redirect_url(res, location.get(), len) == 0) {
    const url_object* target = http_resource_get_redirect_url_object(res);
    if (!target || !std::memchr(target->path, 0, sizeof target->path)) __builtin_trap();
  }
  if (pick & 4) http_resource_set_server_return_file_name(res, location.get(), len);
  const u32 room = 1 + (pick >> 3) * 16u;
  auto name = std::make_unique<char[]>(room);
  http_resource_get_file_name(res, name.get(), room, (pick >> 2) & 1);
  if (!std::memchr(name.get(), 0, room)) __builtin_trap();
  http_resource_destroy(&res);
  return 0;
}

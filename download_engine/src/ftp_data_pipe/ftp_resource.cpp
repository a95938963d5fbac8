// The FTP server resource: the URL, what SIZE and FEAT told about the server, and the path
// encodings that worked.
#include <string.h>

#include <string_view>

#include "common/mempool.h"
#include "interface/ob_fs.h"
#include "ftp_data_pipe/ftp_data_pipe.h"

namespace {

slab* g_res_slab = nullptr;

using sv = std::string_view;

bool has_control_byte(sv text) {
  for (char ch : text) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return true;
  }
  return false;
}

// The name decoded with its suffix and checked; false when it is not a usable file name or
// does not fit the caller's buffer.
bool vouched_name(sv name, const char* suffix, char* buffer, u32 size) {
  char work[MAX_FILE_NAME_BUFFER_LEN];
  if (name.empty() || name.size() >= sizeof work) return false;
  memcpy(work, name.data(), name.size());
  work[name.size()] = 0;
  if (!ob_decode_file_name(work, suffix) || !ob_is_file_name_valid(work)) return false;
  size_t len = strlen(work);
  if (len >= size) return false;
  memcpy(buffer, work, len + 1);
  return true;
}

}  // namespace

int init_ftp_resource_slab(void) {
  return mpool_create_slab_once(&g_res_slab, sizeof(ftp_resource), FTP_SLAB_SIZE);
}

void uninit_ftp_resource_slab(void) { mpool_destroy_slab_once(&g_res_slab); }

int ftp_resource_create(const char* url, u32 url_len, u32 is_origin, ftp_resource** out) {
  if (out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (url == nullptr || url_len == 0 || url_len >= MAX_URL_LEN) return FTP_ERR_BAD_URL;
  // A line break in the URL or its decoded user and password would end a command early and
  // let the URL add commands of its own.
  if (has_control_byte(sv(url, url_len))) return FTP_ERR_BAD_URL;
  url_object parsed{};
  if (ob_url_to_object(url, url_len, &parsed) != 0 || parsed.type != URL_TYPE_FTP ||
      parsed.has_query != 0 || strchr(parsed.path, '?') != nullptr || parsed.host[0] == 0 || parsed.path[0] == 0 ||
      parsed.file_name_len == 0 || parsed.file_name_offset == 0 ||
      has_control_byte(parsed.user) || has_control_byte(parsed.password)) {
    return FTP_ERR_BAD_URL;
  }
  const char* name = url_object_file_name(&parsed);
  if (name == nullptr || name[0] == 0 || name[0] == '/') return FTP_ERR_BAD_URL;
  void* item = nullptr;
  int ret = mpool_get_slip(g_res_slab, &item);
  if (ret != SUCCESS) return ret;
  memset(item, 0, sizeof(ftp_resource));
  auto* res = static_cast<ftp_resource*>(item);
  init_resource_info(&res->_base, FTP_RESOURCE);
  res->_url = parsed;
  res->_is_origin = is_origin;
  if (is_origin) set_resource_level(&res->_base, RESOURCE_MAX_LEVEL);
  *out = res;
  return SUCCESS;
}

int ftp_resource_destroy(ftp_resource** res) {
  if (res == nullptr || *res == nullptr || (*res)->_base._resource_type != FTP_RESOURCE) {
    return FTP_ERR_NOT_FTP_RESOURCE;
  }
  uninit_resource_info(&(*res)->_base);
  memset(*res, 0, sizeof(ftp_resource));
  mpool_free_slip(g_res_slab, *res);
  *res = nullptr;
  return SUCCESS;
}

s32 ftp_resource_get_file_name(ftp_resource* res, char* buffer, u32 size, u32 must) {
  if (res == nullptr || buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  const url_object& url = res->_url;
  const char* name = url_object_file_name(&url);
  if (name == nullptr || url.file_name_len == 0 || url.file_name_len >= size) return 0;
  sv file(name, url.file_name_len);
  char ext[MAX_FILE_NAME_BUFFER_LEN] = {};
  char suffix[MAX_URL_SUFFIX_LEN] = {};
  const size_t dot = file.rfind('.');
  bool binary = false;
  if (dot != sv::npos && file.size() - dot < sizeof ext) {
    memcpy(ext, file.data() + dot, file.size() - dot);
    binary = ob_is_binary_file(ext, suffix) != 0;
  }
  if (!binary && must != 1) return 0;
  return vouched_name(file, binary ? suffix : "", buffer, size) ? 1 : 0;
}

u32 ftp_resource_is_support_range(ftp_resource* res) {
  return res != nullptr ? res->_rest_support : 0;
}

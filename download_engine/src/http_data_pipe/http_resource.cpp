/*
 * Creates and destroys the records that describe an HTTP source, and keeps what is learned about
 * it later: redirect target, server file name, cookies and transfer flags. The records come from
 * one slab, so the module has to be initialised before the first create, and each record goes back
 * to that slab on destroy. Text from outside is checked for line breaks or cut at them before it
 * is stored. Setters that allocate do so before they touch the old value. The file name getter
 * draws on the server name, the redirect target and the source URL together.
 */
#include "http_data_pipe/http_resource.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/mempool.h"
#include "http_data_pipe/http_protocol.h"
#include "interface/ob_fs.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

// Doubles as the "initialised" mark: null before init and again after uninit.
slab* g_http_resource_slab = nullptr;
char g_dynamic_path[HTTP_DYNAMIC_PATH_BUFFER];

// The explicit length 3 makes the NUL part of the searched set; built from the bare literal, the
// view would end before it and NULs would pass.
bool has_line_break_or_nul(sv text) { return text.find_first_of(sv("\r\n\0", 3)) != npos; }

// A NUL-terminated heap copy of the text (null for an empty one).
int copy_text(sv text, char** out) {
  *out = nullptr;
  // Empty text succeeds with null, so callers store null for "no text" and need no separate case
  // for it.
  if (text.empty()) return SUCCESS;
  void* block = nullptr;
  int ret = ob_malloc(static_cast<u32>(text.size()) + 1, &block);
  if (ret != SUCCESS) return ret;
  std::memcpy(block, text.data(), text.size());
  static_cast<char*>(block)[text.size()] = 0;
  *out = static_cast<char*>(block);
  return SUCCESS;
}

// The length comes from the URL object, so the result is a view into that object and must not
// outlive it.
sv file_part(const url_object& url) {
  const char* name = url_object_file_name(&url);
  return name ? sv(name, url.file_name_len) : sv();
}

// The name decoded with its suffix and checked; false when it is not a usable file name or
// does not fit the caller's buffer.
bool vouched_name(sv name, const char* suffix, char* buffer, u32 size) {
  // Decoding works in place, hence the local copy. The caller's buffer is written only once the
  // name has passed the checks.
  char work[MAX_FILE_NAME_BUFFER_LEN];
  if (name.empty() || name.size() >= sizeof work) return false;
  std::memcpy(work, name.data(), name.size());
  work[name.size()] = 0;
  if (!ob_decode_file_name(work, suffix) || !ob_is_file_name_valid(work)) return false;
  // Measured again because decoding can change the length. A size of 8 takes at most 7 characters,
  // since the terminator needs the last byte.
  size_t len = std::strlen(work);
  if (len >= size) return false;
  std::memcpy(buffer, work, len + 1);
  return true;
}

}  // namespace

int init_http_resource_module(void) {
  // A repeated call keeps the existing slab, so records already handed out stay valid.
  if (g_http_resource_slab) return SUCCESS;
  int ret = mpool_create_slab(sizeof(http_resource), HTTP_RESOURCE_SLAB_SIZE, 0,
                              &g_http_resource_slab);
  return OB_PASS_UP(ret);
}

int uninit_http_resource_module(void) {
  if (g_http_resource_slab) mpool_destory_slab(g_http_resource_slab);
  g_http_resource_slab = nullptr;
  return SUCCESS;
}

int http_resource_create(const char* url, u32 url_len, const char* ref_url, u32 ref_len,
                         u32 is_origin, http_resource** out) {
  if (!out) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!url || url_len == 0 || url_len >= MAX_URL_LEN) return HTTP_ERR_BAD_URL;
  if (has_line_break_or_nul(sv(url, url_len))) return HTTP_ERR_BAD_URL;
  // Parsed into a local before a slip is taken, so a refused URL leaves nothing to give back.
  url_object parsed{};
  if (ob_url_to_object(url, url_len, &parsed) != SUCCESS || parsed.type != URL_TYPE_HTTP)
    return HTTP_ERR_BAD_URL;
  void* item = nullptr;
  int ret = mpool_get_slip(g_http_resource_slab, &item);
  if (ret != SUCCESS) return OB_PASS_UP(ret);
  auto* res = static_cast<http_resource*>(item);
  // Sets the pointers to null and the flags to 0; destroy and the getters rely on fields that were
  // never set reading this way.
  std::memset(static_cast<void*>(res), 0, sizeof *res);
  init_resource_info(&res->_base, HTTP_RESOURCE);
  res->_url = parsed;
  // The referrer is optional: one that is too long, holds a line break or does not parse is
  // dropped, and creation still succeeds.
  if (ref_url && ref_len > 0 && ref_len < MAX_URL_LEN) {
    sv ref(ref_url, ref_len);
    url_object ref_parsed{};
    if (!has_line_break_or_nul(ref) && ob_url_to_object(ref_url, ref_len, &ref_parsed) == SUCCESS)
      copy_text(ref, &res->_ref_url);  // without memory the referrer is left out
  }
  res->_is_origin = is_origin;
  // Range support and connection reuse start out as assumed.
  res->_is_support_range = 1;
  res->_keep_connection = 1;
  if (is_origin) set_resource_level(&res->_base, RESOURCE_MAX_LEVEL);
  *out = res;
  return SUCCESS;
}

int http_resource_destroy(http_resource** res) {
  if (!res || !*res) return OB_ERR_INVALID_ARGUMENT;
  http_resource* r = *res;
  // These blocks are separate from the record, so they are freed before the slip that holds their
  // pointers goes back to the slab.
  ob_free(r->_cookies);
  ob_free(r->_ref_url);
  ob_free(r->_redirect_url);
  ob_free(r->_server_return_name);
  ob_free(r->_reserved[0]);
  ob_free(r->_reserved[1]);
  uninit_resource_info(&r->_base);
  mpool_free_slip(g_http_resource_slab, r);
  *res = nullptr;
  return SUCCESS;
}

url_object* http_resource_get_url_object(http_resource* res) {
  return res && res->_url.host[0] ? &res->_url : nullptr;
}
url_object* http_resource_get_redirect_url_object(http_resource* res) {
  return res ? res->_redirect_url : nullptr;
}
const char* http_resource_get_ref_url(http_resource* res) { return res ? res->_ref_url : nullptr; }
const char* http_resource_get_cookies(http_resource* res) { return res ? res->_cookies : nullptr; }

const char* http_resource_get_dynamic_path(http_resource* res) {
  if (!res || res->_url.has_query != 1) return nullptr;
  sv path(res->_url.path);
  // The query goes first, because a slash inside it would mislead the search for the last one:
  // "/a/b.php?x=/y" becomes "/a/b.php" and then "/a/".
  size_t query = path.find('?');
  if (query != npos) path = path.substr(0, query);
  size_t slash = path.rfind('/');
  if (slash == npos) return nullptr;
  path = path.substr(0, slash + 1);
  // A directory of 511 characters still fits with its terminator; from 512 on the answer is null.
  if (path.size() >= sizeof g_dynamic_path) return nullptr;
  std::memcpy(g_dynamic_path, path.data(), path.size());
  g_dynamic_path[path.size()] = 0;
  return g_dynamic_path;
}

int http_resource_set_redirect_url(http_resource* res, const char* location, u32 len) {
  if (!res || !location || len == 0) return HTTP_ERR_BAD_REDIRECT;
  const sv loc(location, len);
  if (has_line_break_or_nul(loc)) return HTTP_ERR_BAD_REDIRECT;
  // The new target is built here and copied into the record only after everything that can fail,
  // so an earlier redirect survives an error.
  url_object target{};
  if (len < MAX_URL_LEN && ob_url_to_object(location, len, &target) == SUCCESS) {
    // An absolute location; https is refused like an https source, never followed in clear.
    if (target.type == URL_TYPE_HTTPS) return HTTP_ERR_BAD_URL;
  } else {
    // With a scheme present the location was meant as absolute, but it was too long or did not
    // parse; it must not be taken for a path.
    if (loc.find("://") != npos) return HTTP_ERR_BAD_REDIRECT;
    size_t slash = loc.find('/');
    if (slash == npos) return HTTP_ERR_BAD_REDIRECT;
    std::string path;
    if (slash == 0) {
      path = loc;
    } else if (loc.substr(0, slash).find(':') == npos) {
      // A relative location is appended to the source's directory: "c/d.zip" against
      // "/a/b.php?x=1" gives "/a/c/d.zip". The shared buffer is copied into the string at once,
      // before another call can overwrite it.
      const char* dynamic = http_resource_get_dynamic_path(res);
      path = dynamic ? dynamic : "/";
      path += loc;
    } else {
      path = loc.substr(slash);
    }
    // Starts from the source URL, so the host carries over and the path is then replaced.
    target = res->_url;
    if (ob_url_object_set_path(&target, path.data(), static_cast<u32>(path.size())) != SUCCESS)
      return HTTP_ERR_BAD_REDIRECT;
  }
  // The block is allocated once and overwritten by later redirects, so a pointer obtained from the
  // getter earlier then shows the new target.
  if (!res->_redirect_url) {
    void* block = nullptr;
    int ret = ob_malloc(sizeof(url_object), &block);
    if (ret != SUCCESS) return ret;
    res->_redirect_url = static_cast<url_object*>(block);
  }
  *res->_redirect_url = target;
  return SUCCESS;
}

int http_resource_set_server_return_file_name(http_resource* res, const char* name, u32 len) {
  if (!res || !name) return OB_ERR_INVALID_ARGUMENT;
  sv text(name, len);
  // Cut at a NUL because the stored name is later read as a C string.
  size_t nul = text.find('\0');
  if (nul != npos) text = text.substr(0, nul);
  if (text.size() > HTTP_SERVER_NAME_MAX) text = text.substr(0, HTTP_SERVER_NAME_MAX);
  char* copy = nullptr;
  int ret = copy_text(text, &copy);
  if (ret != SUCCESS) return ret;
  // The old name goes only after the copy succeeded. An empty name stores null, which sends the
  // file name getter back to the URLs.
  ob_free(res->_server_return_name);
  res->_server_return_name = copy;
  return SUCCESS;
}

s32 http_resource_get_file_name(http_resource* res, char* buffer, u32 size, u32 must) {
  if (!res || !buffer || size == 0) return 0;
  buffer[0] = 0;
  const char* server = res->_server_return_name;
  // Once a server name exists, the URL names are no longer considered, even when the server name
  // is not vouched for.
  if (server) {
    const char* dot = std::strrchr(server, '.');
    char ext[MAX_FILE_NAME_BUFFER_LEN] = {};
    char suffix[MAX_URL_SUFFIX_LEN] = {};
    if (dot) {
      std::strncpy(ext, dot, sizeof ext - 1);
      if (ob_is_binary_file(ext, suffix) && vouched_name(server, suffix, buffer, size)) return 1;
    }
  } else {
    const url_object& url = res->_url;
    const url_object* redirect = res->_redirect_url;
    // The redirect's name wins when the source has a query and the target has none, as when
    // "/get.php?id=5" leads to "/files/a.zip". If that name fails the check, the source's own is
    // not tried in its place.
    if (redirect && redirect->is_binary_file && redirect->file_name_len && url.has_query == 1 &&
        redirect->has_query != 1) {
      if (vouched_name(file_part(*redirect), redirect->suffix, buffer, size)) return 1;
    } else if (url.is_binary_file && url.file_name_len) {
      if (vouched_name(file_part(url), url.suffix, buffer, size)) return 1;
    }
  }
  buffer[0] = 0;
  // Without must the buffer stays empty. With it, a fallback is taken from the server name, the
  // source URL's file part, or the host, so "example.com" gives "example.com.html".
  if (must != 1) return 0;
  char name[MAX_FILE_NAME_BUFFER_LEN] = {};
  std::string chosen;
  if (server) {
    chosen = server;
  } else if (res->_url.file_name_len) {
    chosen = file_part(res->_url);
  } else {
    chosen = std::string(res->_url.host) + ".html";
  }
  std::strncpy(name, chosen.c_str(), sizeof name - 1);
  char no_suffix[MAX_URL_SUFFIX_LEN] = {};
  ob_decode_file_name(name, no_suffix);
  ob_get_valid_name(name, no_suffix);
  // The name is cut to size - 1 characters. The result is 0 although the buffer is filled, so 0
  // alone does not mean "no name".
  std::strncpy(buffer, name, size - 1);
  buffer[size - 1] = 0;
  return 0;
}

int http_resource_set_last_modified(http_resource*) { return SUCCESS; }

u32 http_resource_is_support_range(http_resource* res) { return res ? res->_is_support_range : 0; }

int http_resource_set_cookies(http_resource* res, const char* text, u32 len) {
  if (!res) return OB_ERR_INVALID_ARGUMENT;
  char* cookies = nullptr;
  if (text) {
    // len may exceed the text, but the text must be NUL-terminated even when len is shorter,
    // because strlen reads to its end.
    sv t(text, std::min<size_t>(len, std::strlen(text)));
    size_t brk = t.find_first_of("\r\n");
    // "Cookie: a=1\r\nX: y" is kept as "Cookie: a=1" and gets its own line end below, so the
    // stored text is exactly one line.
    if (brk != npos) t = t.substr(0, brk);
    if (!t.empty()) {
      std::string line(t);
      line += "\r\n";
      int ret = copy_text(line, &cookies);
      if (ret != SUCCESS) return ret;
    }
  }
  // Freed after the copy, so a failed allocation keeps the old cookies and text may even point
  // into them.
  ob_free(res->_cookies);
  res->_cookies = cookies;
  return SUCCESS;
}

int http_resource_set_post_content_len(http_resource* res, u64 len) {
  if (!res) return OB_ERR_INVALID_ARGUMENT;
  res->_post_content_len = len;
  // A length other than 0 turns the request into a POST; a later 0 resets the length but leaves
  // that mark.
  if (len != 0) res->_is_post = 1;
  return SUCCESS;
}
u64 http_resource_get_post_content_len(http_resource* res) {
  return res ? res->_post_content_len : 0;
}

int http_resource_set_gzip(http_resource* res, u32 on) {
  if (!res) return OB_ERR_INVALID_ARGUMENT;
  res->_gzip = on;
  return SUCCESS;
}
u32 http_resource_get_gzip(http_resource* res) { return res ? res->_gzip : 0; }
int http_resource_set_send_gzip(http_resource* res, u32 on) {
  if (!res) return OB_ERR_INVALID_ARGUMENT;
  res->_send_gzip = on;
  return SUCCESS;
}
u32 http_resource_get_send_gzip(http_resource* res) { return res ? res->_send_gzip : 0; }
int http_resource_set_nubisk(http_resource* res, u32 on) {
  if (!res) return OB_ERR_INVALID_ARGUMENT;
  res->_is_nubisk = on;
  return SUCCESS;
}
// Like the other flag getters, answers 0 for a null record, which a caller cannot tell from a flag
// that is off.
u32 http_resource_is_nubisk(http_resource* res) { return res ? res->_is_nubisk : 0; }

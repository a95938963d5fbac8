/*
 * Keeps the link records of scanned web pages in memory and tells whether a link is already among
 * the cached cloud tasks. A page's array is stored once under its key; asking for the page's ids
 * then enters those links in a second map, which the lookup by id and the marking of a created
 * link depend on. Ids must therefore be fetched before either can succeed. The cloud check itself
 * walks the task map and writes only to the record it is given.
 */
#include "kom/nubisk/nb_found_links.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "common/ob_utility.h"
#include "common/url.h"
#include "kom/em_common/em_link.h"
#include "kom/nubisk/nb_task_map.h"

namespace {

constexpr char kWrappedScheme[] = "brevand://";
constexpr u32 kWrappedSchemeLen = sizeof kWrappedScheme - 1;

// The arrays come from malloc, so the default delete of unique_ptr would not match.
struct free_deleter {
  void operator()(t_enb_downloadable_url* p) const { std::free(p); }
};

struct page {
  u32 count = 0;
  std::unique_ptr<t_enb_downloadable_url, free_deleter> records;
};

std::map<u32, page> g_pages;
std::map<u32, t_enb_downloadable_url*> g_links;

u32 url_hash(const std::string& url) {
  u32 hash = 0;
  if (!url.empty()) ob_get_url_hash_value(url.data(), static_cast<u32>(url.size()), &hash);
  return hash;
}

}  // namespace

u32 nb_page_key(const char* page_url) { return page_url != nullptr ? url_hash(page_url) : 0; }

// Keeping the older array matters because g_links may already point into it; replacing it would
// leave those pointers dangling.
void nb_found_links_add_page(u32 page_key, u32 count, t_enb_downloadable_url* records) {
  page p;
  p.records.reset(records);
  p.count = records != nullptr ? count : 0;
  g_pages.emplace(page_key, std::move(p));  // an entry already there stays; p frees the new one
}

s32 nb_found_links_has_page(u32 page_key, u32* count) {
  auto it = g_pages.find(page_key);
  if (it == g_pages.end()) return 0;
  if (count != nullptr) *count = it->second.count;
  return 1;
}

// Both maps go together, since g_links holds bare pointers into the arrays that g_pages frees.
void nb_found_links_free(void) {
  g_links.clear();
  g_pages.clear();
}

s32 nb_get_downloadable_url_ids(const char* page_url, u32* ids, u32* count) {
  if (count == nullptr) return -1;
  auto it = page_url != nullptr ? g_pages.find(nb_page_key(page_url)) : g_pages.end();
  if (it == g_pages.end()) {
    *count = 0;
    return KOM_ERR_BAD_URL;
  }
  const page& p = it->second;
  // A pure count query enters nothing in g_links, so these links stay unknown to the lookup by id.
  if (ids == nullptr) {
    *count = p.count;
    return 0;
  }
  // With room for 10 ids and 3 links, n is 3; with room for 2, the third link is not handed out.
  const u32 n = *count < p.count ? *count : p.count;
  for (u32 i = 0; i < n; ++i) {
    t_enb_downloadable_url* link = p.records.get() + i;
    ids[i] = link->_url_id;
    g_links[link->_url_id] = link;
  }
  *count = n;
  return 0;
}

s32 nb_get_downloadable_url_info(u32 link_id, t_enb_downloadable_url* out) {
  if (out == nullptr) return -1;
  auto it = g_links.find(link_id);
  if (it == g_links.end()) return KOM_ERR_BAD_URL;
  *out = *it->second;
  // The stored status may carry the mark of a created link. It is restored when the search finds
  // no match, so the link still counts as a cloud task before the cache lists it.
  const bool created = out->_status == NB_LINK_IN_CLOUD;
  out->_status = 0;
  if (nb_get_downloadable_url_status_in_nubisk(out) != 0 && created) out->_status = NB_LINK_IN_CLOUD;
  return 0;
}

s32 nb_get_downloadable_url_status_in_nubisk(t_enb_downloadable_url* record) {
  if (record == nullptr) return -1;
  std::string url(record->_url, strnlen(record->_url, sizeof record->_url));
  std::string hex;
  if (record->_url_type == 5) return KOM_ERR_BAD_URL;
  if (record->_url_type == 2) {
    if (!url.empty() && url.back() == '/') url.pop_back();
    if (url.size() <= kWrappedSchemeLen) return KOM_ERR_BAD_URL;
    char decoded[1024];
    u32 n = 0;
    if (em_base64_decode(url.data() + kWrappedSchemeLen, static_cast<u32>(url.size() - kWrappedSchemeLen), decoded,
                         sizeof decoded, &n) != 0) {
      return KOM_ERR_BAD_URL;
    }
    // Two characters wrap the link at each end; a text of 4 or fewer wraps nothing.
    if (n <= 4) return KOM_ERR_BAD_URL;
    // A decoded text of 14 characters yields the 10 that start at offset 2.
    url.assign(decoded + 2, n - 4);
  } else if (record->_url_type == 4) {
    u8 hash[20];
    char name[EM_LINK_NAME_SIZE];
    if (const s32 ret = em_parse_magnet_url(url.c_str(), hash, name, nullptr); ret != 0) return ret;
    char text[41] = {};
    str2hex(hash, 20, text, 40);
    hex.assign(text, 40);
  }
  const u32 hash = url_hash(url);
  for (const auto& [id, e] : nb_task_map()) {
    // A magnet link matches on its 40 hex digits anywhere in a BitTorrent task's source; other
    // links need the same length, hash and bytes, and the length test keeps memcmp within bounds.
    const bool match = record->_url_type == 4
                           ? e->info._res_type == NB_RES_TYPE_BT && std::strstr(e->source_url, hex.c_str()) != nullptr
                           : e->source_url_len == url.size() && e->source_url_hash == hash &&
                                 std::memcmp(e->source_url, url.data(), url.size()) == 0;
    if (match) {
      record->_status = NB_LINK_IN_CLOUD;
      return 0;
    }
  }
  return -1;
}

s32 nb_set_downloadable_url_status_to_nubisk(const char* created_url) {
  if (created_url == nullptr || created_url[0] == '\0') return OB_ERR_INVALID_ARGUMENT;
  auto it = g_links.find(url_hash(created_url));
  if (it == g_links.end() || std::strcmp(it->second->_url, created_url) != 0) return KOM_ERR_BAD_URL;
  it->second->_status = NB_LINK_IN_CLOUD;
  return 0;
}

// Links found on a scanned page: ids and copies handed out, the page map keeping the first
// result, and the check whether a link is a cloud task (an http or https URL by its source URL,
// a magnet link by the info hash inside a BitTorrent task's source URL, a wrapped "brevand://"
// link by the URL inside it; ".torrent" links and wrappers of 4 characters or fewer refused);
// marking a created link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/url.h"
#include "kom/nubisk/nb_found_links.h"
#include "kom/nubisk/nb_task_map.h"

namespace {

// Exercises two stores that the calls reach without a handle: the links of scanned pages and the
// cached cloud tasks. The helpers fill both with hand-made records; a test then takes a page's
// link ids first and copies by id afterwards, because a link is known only once its id was handed
// out. Ids default to URL hashes, so a test can compute the id it expects. Both tests use the same
// page address, so the stores must be emptied between them.
const char kPage[] = "http://pages.example/list.html";
const char kHash[] = "0123456789ABCDEF0123456789ABCDEF01234567";

u32 hash_of(const std::string& url) {
  u32 h = 0;
  ob_get_url_hash_value(url.data(), static_cast<u32>(url.size()), &h);
  return h;
}

// "brevand://" and the base64 of "AA" + url + "ZZ".
std::string wrapped(const std::string& url) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = "AA" + url + "ZZ";
  std::string out = "brevand://";
  for (size_t i = 0; i < in.size(); i += 3) {
    // The casts to u8 keep bytes above 0x7F from being sign-extended where char is signed, which
    // would set bits of the neighbouring characters.
    u32 v = static_cast<u8>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<u8>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<u8>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    // A missing second or third byte becomes "=". For an empty URL the input is "AAZZ": three
    // bytes give "QUFa" and the last one gives "Wg==".
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

struct Link {
  u32 type;
  std::string url;
  u32 id;  // 0: the URL's hash
};

class NbFoundLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptied before the test as well as after: the first result of a page key stays, so a
    // leftover page would hide the one the test adds.
    nb_found_links_free();
    nb_clear_task_map();
    nb_set_cache_logged_in(1);
  }
  void TearDown() override {
    nb_found_links_free();
    nb_clear_task_map();
    nb_set_cache_logged_in(0);
  }
  static void add_page(const char* page, const std::vector<Link>& links) {
    // Zeroed memory, so each record starts with status 0 and only the three fields below need
    // filling.
    auto* records = static_cast<t_enb_downloadable_url*>(std::calloc(links.size(), sizeof(t_enb_downloadable_url)));
    for (size_t i = 0; i < links.size(); ++i) {
      records[i]._url_type = links[i].type;
      records[i]._url_id = links[i].id != 0 ? links[i].id : hash_of(links[i].url);
      std::snprintf(records[i]._url, sizeof records[i]._url, "%s", links[i].url.c_str());
    }
    // The heap array is handed over here and not freed by this helper, also when the page key is
    // already present.
    nb_found_links_add_page(nb_page_key(page), static_cast<u32>(links.size()), records);
  }
  static void cache_task(u64 id, u32 res_type, const std::string& source) {
    auto e = std::make_unique<nb_task_entry>();
    e->info._task_id = id;
    e->info._res_type = res_type;
    std::snprintf(e->source_url, sizeof e->source_url, "%s", source.c_str());
    // Length and hash come from the whole source string, while the copy above is cut at the
    // field's size, so sources must fit for the three to agree.
    e->source_url_len = static_cast<u32>(source.size());
    e->source_url_hash = hash_of(source);
    ASSERT_EQ(nb_add_task_to_map(std::move(e)), 0);
  }
};

TEST_F(NbFoundLinks, IdsAndCopiesOfAScannedPage) {
  u32 ids[5];
  u32 n = 5;
  EXPECT_EQ(nb_get_downloadable_url_ids(kPage, ids, &n), KOM_ERR_BAD_URL) << "a page not scanned";
  EXPECT_EQ(n, 0u);
  add_page(kPage, {{0, "http://h.example/a.zip", 0}, {1, "ftp://h.example/b.zip", 0}, {3, "ed2k://|file|c|1|AB|/", 0}});
  add_page(kPage, {{0, "http://h.example/other.zip", 0}});  // the same key: the first result stays
  // A null id array asks for the count only and does not count as handing the links out, as the
  // next lookup shows.
  ASSERT_EQ(nb_get_downloadable_url_ids(kPage, nullptr, &n), 0);
  EXPECT_EQ(n, 3u);
  t_enb_downloadable_url info{};
  EXPECT_EQ(nb_get_downloadable_url_info(hash_of("http://h.example/a.zip"), &info), KOM_ERR_BAD_URL)
      << "only links handed out as ids are known";
  // The count goes in as the array's capacity and comes back as the number of ids written, here 5
  // in and 3 out.
  n = 5;
  ASSERT_EQ(nb_get_downloadable_url_ids(kPage, ids, &n), 0);
  ASSERT_EQ(n, 3u) << "a count of 5 for 3 links";
  EXPECT_EQ(ids[0], hash_of("http://h.example/a.zip"));
  ASSERT_EQ(nb_get_downloadable_url_info(ids[1], &info), 0);
  EXPECT_STREQ(info._url, "ftp://h.example/b.zip");
  EXPECT_EQ(info._status, 0u);
  u32 count = 0;
  EXPECT_EQ(nb_found_links_has_page(nb_page_key(kPage), &count), 1);
  EXPECT_EQ(count, 3u);
  nb_found_links_free();
  EXPECT_EQ(nb_found_links_has_page(nb_page_key(kPage), &count), 0);
  EXPECT_EQ(nb_get_downloadable_url_info(ids[1], &info), KOM_ERR_BAD_URL);
}

TEST_F(NbFoundLinks, WhichLinksAreCloudTasks) {
  cache_task(1, 1, "http://h.example/in-cloud.mkv");
  // The "&dn=x" tail is absent from the magnet links checked below, so a match can only come from
  // the hash, not from comparing whole URLs.
  cache_task(2, NB_RES_TYPE_BT, std::string("magnet:?xt=urn:btih:") + kHash + "&dn=x");
  cache_task(3, 1, "https://h.example/secure.mkv");
  const std::string other_hash = "1111111111111111111111111111111111111111";
  // Two kinds of refusal are told apart: -1 for a well-formed link without a cached task,
  // KOM_ERR_BAD_URL for one that cannot be checked. The wrapped cached URL is 29 characters, so 33
  // bytes encode to 44 characters without "="; the "/" appended there is itself a base64 character
  // and must not be decoded as data.
  struct Case {
    const char* what;
    u32 type;
    std::string url;
    s32 ret;
  } const cases[] = {
      {"a cached http URL", 0, "http://h.example/in-cloud.mkv", 0},
      {"a cached https URL", 0, "https://h.example/secure.mkv", 0},
      {"an http URL not cached", 0, "http://h.example/not.mkv", -1},
      {"a magnet link whose hash a BitTorrent task holds", 4, std::string("magnet:?xt=urn:btih:") + kHash, 0},
      {"a magnet link of another hash", 4, "magnet:?xt=urn:btih:" + other_hash, -1},
      {"a magnet link without a hash", 4, "magnet:?dn=x", KOM_ERR_BAD_URL},
      {"a wrapped cached URL", 2, wrapped("http://h.example/in-cloud.mkv") + "/", 0},
      {"a wrapped URL not cached", 2, wrapped("http://h.example/not.mkv"), -1},
      {"a wrapper of 4 characters", 2, wrapped(""), KOM_ERR_BAD_URL},
      {"a wrapper that is not base64", 2, "brevand://***", KOM_ERR_BAD_URL},
      {"a .torrent link", 5, "http://h.example/in-cloud.torrent", KOM_ERR_BAD_URL},
  };
  for (const Case& c : cases) {
    t_enb_downloadable_url r{};
    r._url_type = c.type;
    std::snprintf(r._url, sizeof r._url, "%s", c.url.c_str());
    EXPECT_EQ(nb_get_downloadable_url_status_in_nubisk(&r), c.ret) << c.what;
    EXPECT_EQ(r._status, c.ret == 0 ? static_cast<u32>(NB_LINK_IN_CLOUD) : 0u) << c.what;
  }

  // Copies handed out carry the status; a link created as a cloud task shows it at once.
  add_page(kPage, {{0, "http://h.example/in-cloud.mkv", 0},
                   {0, "https://h.example/new.mkv", 0},
                   {4, std::string("magnet:?xt=urn:btih:") + kHash, 0}});
  u32 ids[3];
  u32 n = 3;
  ASSERT_EQ(nb_get_downloadable_url_ids(kPage, ids, &n), 0);
  t_enb_downloadable_url info{};
  // In page order; only the middle link has no cached task yet.
  const u32 want[] = {NB_LINK_IN_CLOUD, 0, NB_LINK_IN_CLOUD};
  for (u32 i = 0; i < 3; ++i) {
    ASSERT_EQ(nb_get_downloadable_url_info(ids[i], &info), 0);
    EXPECT_EQ(info._status, want[i]) << i;
  }
  EXPECT_EQ(nb_set_downloadable_url_status_to_nubisk(""), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(nb_set_downloadable_url_status_to_nubisk("https://h.example/elsewhere.mkv"), KOM_ERR_BAD_URL);
  ASSERT_EQ(nb_set_downloadable_url_status_to_nubisk("https://h.example/new.mkv"), 0);
  // Read again by id because marking changes the stored link, not earlier copies. The loop left
  // the third link in info, already in the cloud, so a failed read must stop the test here.
  ASSERT_EQ(nb_get_downloadable_url_info(ids[1], &info), 0);
  EXPECT_EQ(info._status, static_cast<u32>(NB_LINK_IN_CLOUD));
}

}  // namespace

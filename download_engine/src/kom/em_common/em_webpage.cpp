/*
 * Turns a saved page file into an array of link records. The page is read whole, inflated first if
 * it is gzip, then scanned: one pass per URL scheme followed by one over the href attributes, or a
 * single ftp pass, or none, depending on the site. Every scan ends in keep, which fills the
 * record, drops it if its key is already in the shared map, and lets the site-specific helpers
 * improve its name. The map is last flattened into a sorted array. The page text is only viewed,
 * so it must stay unchanged while the scans run, and em_set_page_url must come before the href
 * scan, which completes relative links from it.
 */
#include "kom/em_common/em_webpage.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface/ob_fs.h"
#include "interface/ob_gz.h"
#include "kom/em_common/em_file_io.h"
#include "kom/em_common/em_link.h"

namespace {

using sv = std::string_view;

constexpr size_t kMaxLink = EM_MAX_LINK_LEN;   // longer links are skipped
constexpr size_t kEndWindow = 2047;            // a link's end is looked for this far
constexpr size_t kMagnetCutWindow = 1019;      // a magnet link without an end stops at an '&'
constexpr size_t kMaxBase = 63;
constexpr size_t kDeepLink = 512;              // site 1 names links beginning further in
constexpr size_t kNameWindow = 507;
constexpr size_t kMaxSuffix = 14;
constexpr size_t kMaxArgument = 495;
constexpr size_t kTitleReach = 9;

constexpr const char* kMovieDefinitions[] = {"320p", "480p", "720p", "1080p"};

// Works on lengths rather than terminators, so a zero byte inside the page does not stop the
// search. The result points into text, and a start at or past the end gives null.
const char* find(sv text, size_t from, sv what) {
  if (from >= text.size()) return nullptr;
  return static_cast<const char*>(memmem(text.data() + from, text.size() - from, what.data(), what.size()));
}

// Only text is folded to lower case, so head must be passed in lower case already.
bool starts_with_ci(sv text, sv head) {
  if (text.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != head[i]) return false;
  return true;
}

// An empty tail matches any text, which is why a record without a suffix gets nothing appended in
// rename_keeping_suffix.
bool ends_with(sv text, sv tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/* 1 when the text begins with a URI scheme and ":" (a letter, then letters, digits, "+", "-" or
 * "."). */
bool has_scheme(sv link) {
  if (link.empty() || !std::isalpha(static_cast<unsigned char>(link[0]))) return false;
  for (size_t i = 1; i < link.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(link[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Cuts the name to leave room for the terminating zero that the memset supplies. The name must not
// be a view of r->_name, because that is cleared before the copy.
void set_record_name(t_enb_downloadable_url* r, sv name) {
  std::memset(r->_name, 0, sizeof r->_name);
  std::memcpy(r->_name, name.data(), std::min(name.size(), sizeof r->_name - 1));
}

/* The record name's suffix (from its last "."); false when it is longer than 14 characters. An
 * unnamed record has none. */
bool record_suffix(const t_enb_downloadable_url& r, std::string* suffix) {
  const char* dot = std::strrchr(r._name, '.');
  suffix->assign(dot != nullptr ? dot : "");
  return suffix->size() <= kMaxSuffix;
}

/* Renames a record after outside text, keeping its suffix unless the new name ends with it. */
void rename_keeping_suffix(t_enb_downloadable_url* r, sv text, const std::string& suffix) {
  char name[EM_LINK_NAME_SIZE];
  em_make_file_name(text.data(), static_cast<u32>(text.size()), name);
  std::string out(name);
  // With the suffix ".avi", "Film" becomes "Film.avi" and "Film.avi" stays as it is.
  if (!ends_with(out, suffix)) out += suffix;
  set_record_name(r, out);
}

/* Site 1, a link deep in the page: a "name=" value before the link's value="…" (with the movie
 * definition of its element's id), or the next argument of the script call it stands in. */
void name_on_directory_site(const em_webpage& page, size_t start, size_t end, t_enb_downloadable_url* r) {
  // Beyond being the site's rule, this keeps start - 7 and start - kDeepLink below from wrapping
  // under zero.
  if (start <= kDeepLink) return;
  std::string suffix;
  if (!record_suffix(*r, &suffix)) return;
  const sv text = page.text;
  if (text.compare(start - 7, 7, "value=\"") == 0) {
    // The window runs from start - 512 up to start - 5, so it stops inside the word value and
    // leaves out that attribute's opening quote. The last quote in it therefore closes the
    // previous attribute, and the backward walk can pair quotes.
    const sv before = text.substr(start - kDeepLink, kNameWindow);
    size_t pos = before.size();
    // Each turn takes one quoted value, from its closing quote back to its opening one, and goes
    // on before it until a value preceded by name= turns up. The nearest such value before the
    // link wins.
    while (pos > 0) {
      const size_t close = before.rfind('"', pos - 1);
      // A closing quote at position 0 has nothing before it, and close - 1 would wrap in the next
      // search.
      if (close == sv::npos || close == 0) return;
      const size_t open = before.rfind('"', close - 1);
      if (open == sv::npos) return;
      if (open >= 5 && before.compare(open - 5, 5, "name=") == 0) {
        const sv value = before.substr(open + 1, close - open - 1);
        if (value.size() < 2) return;
        char name[EM_LINK_NAME_SIZE];
        em_make_file_name(value.data(), static_cast<u32>(value.size()), name);
        std::string out(name);
        // The value's own extension gives way to the record's suffix: "film.avi" with the
        // definition 720p and the suffix ".mkv" ends as "film720p.mkv".
        const size_t dot = out.rfind('.');
        if (dot != std::string::npos) out.resize(dot);
        // The element that holds the link may say the film's definition in its id.
        const size_t lt = before.rfind('<');
        if (lt != sv::npos) {
          // Runs from the element's "<" exactly to the start of the link, since lt counts from
          // start - 512. An id written after the link's value is not seen.
          const sv element = text.substr(start - kDeepLink + lt, kDeepLink - lt);
          for (size_t at = element.find("id=\""); at != sv::npos; at = element.find("id=\"", at + 1)) {
            // Requires white space before id, so that an attribute such as grid="…" is not taken
            // for it.
            if (at > 0 && !std::isspace(static_cast<unsigned char>(element[at - 1]))) continue;
            const size_t value_end = element.find('"', at + 4);
            if (value_end == sv::npos) break;
            const sv id = element.substr(at + 4, value_end - at - 4);
            const s32 def = em_check_movie_definition(id.data(), static_cast<u32>(id.size()));
            if (def >= 0) out += kMovieDefinitions[def];
            break;
          }
        }
        out += suffix;
        set_record_name(r, out);
        return;
      }
      pos = open;
    }
    return;
  }
  // Matches a script call of the form f('link', 'name'): end stands on the quote that closes the
  // link, and the name begins four characters later.
  if (text.compare(end, 4, "', '") == 0) {
    const size_t from = end + 4;
    const size_t quote = text.find('\'', from);
    if (quote == sv::npos || quote == from || quote - from > kMaxArgument) return;
    rename_keeping_suffix(r, text.substr(from, quote - from), suffix);
  }
}

/* Site 4: a "brevand://" link is named by the page's first heading. */
void name_by_heading(const em_webpage& page, t_enb_downloadable_url* r) {
  const sv text = page.text;
  const size_t h1 = text.find("<h1");
  if (h1 == sv::npos) return;
  // Searching for ">" separately skips any attributes of the h1 tag.
  const size_t gt = text.find('>', h1);
  if (gt == sv::npos) return;
  const size_t close = text.find("</h1>", gt);
  // An empty heading names nothing, and one that would leave no room for the terminating zero is
  // refused rather than cut.
  if (close == sv::npos || close - gt - 1 >= EM_LINK_NAME_SIZE || close == gt + 1) return;
  char name[EM_LINK_NAME_SIZE] = {};
  std::memcpy(name, text.data() + gt + 1, close - gt - 1);
  em_name_to_utf8(name);
  set_record_name(r, name);
}

/* Elsewhere: a "brevand://" link is named by a title attribute just after it. */
void name_by_title(const em_webpage& page, size_t end, t_enb_downloadable_url* r) {
  const char* at = find(page.text, end, "title=\"");
  // The attribute must begin within 9 bytes of the link's end, as in link" title="…", where the
  // distance is 2. A title further on belongs to something else in the page.
  if (at == nullptr || static_cast<size_t>(at - page.text.data()) - end > kTitleReach) return;
  const size_t from = static_cast<size_t>(at - page.text.data()) + 7;
  const size_t quote = page.text.find('"', from);
  if (quote == sv::npos || quote == from || quote - from > kMaxArgument) return;
  std::string suffix;
  if (!record_suffix(*r, &suffix)) return;
  rename_keeping_suffix(r, page.text.substr(from, quote - from), suffix);
}

// The position test comes first, so on site 1 a deep link is handled by the directory rules
// whatever its URL type.
void special_names(const em_webpage& page, size_t start, size_t end, t_enb_downloadable_url* r) {
  if (page.site_id == EM_SITE_DIRECTORY && start > kDeepLink) {
    name_on_directory_site(page, start, end, r);
  } else if (r->_url_type == EM_URL_BREVAND) {
    if (page.site_id == EM_SITE_SOFTWARE) name_by_heading(page, r);
    else name_by_title(page, end, r);
  }
}

/* Fills the record of the link (already in r->_url) and keeps it unless its content is there. */
void keep(const em_webpage& page, size_t start, size_t end, u32 type, bool header_scan,
          t_enb_downloadable_url* r, em_url_map* map) {
  // Done before parsing, because the key and the name are both taken from the rewritten URL.
  if (std::strncmp(r->_url, "ed2k://%7", 9) == 0) em_replace_7c(r->_url);
  u32 key = 0;
  const s32 ret = header_scan ? em_parse_file_name_and_hash_value_from_url(r, type, &key)
                              : em_parse_file_name_and_hash_value_from_url_new(r, type, &key);
  if (ret != 0) return;
  // The first link with a key wins. Checking here also spares duplicates the search for a better
  // name.
  if (map->count(key) != 0) return;
  // Must follow the parsing, since the renaming helpers take the suffix from the name that the
  // parser left in the record.
  special_names(page, start, end, r);
  map->emplace(key, *r);
}

/* A link found by an attribute or the FTP-list scan: its URL type (completed from the page
 * when it has no scheme), or -1 when it gives no record. */
s32 complete(const em_webpage& page, t_enb_downloadable_url* r) {
  const s32 type = em_get_url_type(r->_url);
  // Other types pass through as they are, including a negative one, which the caller treats as no
  // record.
  if (type != EM_URL_BARE_FILE && type != EM_URL_BARE_TORRENT) return type;
  const bool torrent = type == EM_URL_BARE_TORRENT;
  const sv link(r->_url);
  // The cloud fetches https links; they are kept as written.
  if (starts_with_ci(link, "https://")) return torrent ? EM_URL_TORRENT : EM_URL_HTTP;
  // A link of a bare type that has its own scheme cannot be joined to the page's address, and
  // without a base there is nothing to join it to.
  if (has_scheme(link) || page.base.empty()) return -1;
  std::string full;
  if (link.compare(0, 2, "//") == 0) full = page.scheme + ":" + std::string(link);
  else if (link[0] == '/') full = page.base + std::string(link);
  else full = page.dir + std::string(link);
  if (full.size() > kMaxLink) return -1;
  // link is a view of this buffer, so it may be cleared only now that full holds its own copy.
  std::memset(r->_url, 0, sizeof r->_url);
  std::memcpy(r->_url, full.data(), full.size());
  return torrent ? EM_URL_TORRENT : EM_URL_HTTP;
}

/* The scan of links that start after marker (or with it) and end at the first stop character. */
void scan_to(const em_webpage& page, sv marker, bool with_marker, char stop, em_url_map* map) {
  const sv text = page.text;
  t_enb_downloadable_url r{};
  for (const char* at = find(text, 0, marker); at != nullptr;) {
    const size_t start = static_cast<size_t>(at - text.data()) + marker.size();
    const size_t from = with_marker ? start - marker.size() : start;
    const size_t end = text.find(stop, start);
    // If no stop character follows this link, none follows a later one either, so the scan is
    // over.
    if (end == sv::npos) return;
    const size_t n = end - from;
    if (n > 0 && n <= kMaxLink) {
      // The record is reused for each link. Clearing it terminates the URL and keeps fields of the
      // previous link out.
      std::memset(&r, 0, sizeof r);
      std::memcpy(r._url, text.data() + from, n);
      const s32 type = complete(page, &r);
      if (type >= 0) keep(page, from, end, static_cast<u32>(type), false, &r, map);
    }
    at = find(text, end, marker);
  }
}

/* The first n characters of a URL. */
std::string head_of(sv url, size_t n) { return std::string(url.substr(0, n)); }

// The number is the group's place in the result. Only files of the class "other" are split by URL
// type, so a video behind an eD2k link still counts as video.
u32 group_of(const t_enb_downloadable_url& r) {
  switch (r._file_class) {
    case EM_CLASS_VIDEO: return 0;
    case EM_CLASS_MUSIC: return 1;
    case EM_CLASS_DOCUMENT: return 5;
    case EM_CLASS_ARCHIVE: return 6;
    case EM_CLASS_PROGRAM: return 7;
    default: break;
  }
  if (r._file_class == EM_CLASS_OTHER) {
    if (r._url_type == EM_URL_ED2K) return 2;
    if (r._url_type == EM_URL_MAGNET) return 3;
    if (r._url_type == EM_URL_TORRENT) return 4;
  }
  return 8;
}

// Ten digits reach 9999999999, which needs more than 32 bits but cannot overflow the u64. The
// terminating zero also ends the loop.
u64 digits_at(const char* p) {
  u64 v = 0;
  for (int i = 0; i < 10 && *p >= '0' && *p <= '9'; ++i, ++p) v = v * 10 + static_cast<u64>(*p - '0');
  return v;
}

/* The page file whole, at most max bytes; 102448 when it is larger. */
s32 read_page(const char* path, std::string* out) {
  ob_file f = 0;
  s32 ret = ob_open_ex(path, OB_OPEN_RDONLY, &f);
  if (ret != 0) return ret;
  u64 size = 0;
  ret = ob_filesize(f, &size);
  if (ret == 0 && size == 0) ret = EM_ERR_EMPTY_PAGE;
  // Checked before the resize, so an oversized file costs no memory and the cast of size to u32
  // below loses nothing.
  if (ret == 0 && size > EM_OUTSIDE_FILE_MAX_SIZE) ret = EM_ERR_NOT_A_PAGE;
  if (ret == 0) {
    out->resize(size);
    ret = em_read_at(f, 0, out->data(), static_cast<u32>(size));
  }
  ob_close_ex(f);
  return ret;
}

bool is_html(sv text) { return find(text, 0, "<!") != nullptr; }

}  // namespace

s32 em_get_special_website_id(const char* page_url) {
  if (page_url == nullptr) return EM_SITE_NONE;
  const sv head = sv(page_url).substr(0, kMaxBase);
  for (int i = 0; i < EM_SPECIAL_SITE_COUNT; ++i) {
    char prefix[256] = "";
    const std::string key = EM_SPECIAL_SITE_SETTING + std::to_string(i);
    // An unreadable or empty setting must be skipped: an empty prefix would be found in every URL
    // and make this entry match.
    if (em_link_read_setting(key.c_str(), prefix) != 0 || prefix[0] == '\0') continue;
    if (head.find(prefix) != sv::npos) return i;
  }
  return EM_SITE_NONE;
}

s32 em_check_movie_definition(const char* text, u32 length) {
  if (text == nullptr) return -1;
  // Stops at length or at a zero byte, whichever comes first, so the text need not be terminated.
  std::string lower(text, strnlen(text, length));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Table order decides, not the position in the text: "1080p 720p" gives 2, the index of "720p".
  for (size_t i = 0; i < std::size(kMovieDefinitions); ++i)
    if (lower.find(kMovieDefinitions[i]) != std::string::npos) return static_cast<s32>(i);
  return -1;
}

s32 em_filename_cmp(const char* a, const char* b) {
  size_t i = 0;
  while (a[i] != '\0' && a[i] == b[i]) ++i;
  if (a[i] == b[i]) return 0;
  if (b[i] == '\0') return 1;
  const bool da = a[i] >= '0' && a[i] <= '9';
  const bool db = b[i] >= '0' && b[i] <= '9';
  if (da && db) {
    // "ep10" against "ep9" compares 10 with 9 and gives 1, where a plain byte comparison would put
    // "ep9" higher. Equal values, as in "07" and "7", fall through to the byte difference at the
    // end, so differing names do not compare equal here.
    const u64 x = digits_at(a + i), y = digits_at(b + i);
    if (x != y) return x > y ? 1 : -1;
  } else if (da != db) {
    return da ? 1 : -1;
  }
  return static_cast<s8>(a[i]) - static_cast<s8>(b[i]);
}

void em_set_page_url(em_webpage* page, const char* page_url) {
  page->scheme.clear();
  page->base.clear();
  page->dir.clear();
  if (page_url == nullptr) return;
  const sv url(page_url);
  const size_t colon = url.find("://");
  if (colon == sv::npos || colon == 0 || !has_scheme(url.substr(0, colon + 1))) return;
  size_t host_end = url.find_first_of("/?#", std::max<size_t>(colon + 3, 7));
  if (host_end == sv::npos) host_end = url.size();
  // A longer base leaves all three fields empty, and complete then drops the page's relative
  // links.
  if (host_end > kMaxBase) return;
  page->scheme = head_of(url, colon);
  page->base = head_of(url, host_end);
  const size_t path_end = std::min(url.find_first_of("?#", host_end), url.size());
  const size_t slash = url.substr(0, path_end).rfind('/');
  page->dir = slash != sv::npos && slash >= host_end ? head_of(url, slash + 1) : page->base + "/";
}

s32 em_get_url_end_pos(const char* link, u32 avail, u32 header_index) {
  if (link == nullptr) return -1;
  const size_t n = std::min<size_t>(avail, kEndWindow);
  bool open_paren = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = link[i];
    if (c == '\'' || c == '"' || c == '<' || c == '>' || c == ' ') return static_cast<s32>(i);
    if (c == '(') open_paren = true;
    if (c == ')' && !open_paren) return static_cast<s32>(i);
  }
  if (header_index != EM_URL_MAGNET) return -1;
  // Cuts at the last "&" in the window, which drops the parameter that may be incomplete and keeps
  // the whole ones before it.
  const sv head(link, std::min<size_t>(avail, kMagnetCutWindow));
  const size_t amp = head.rfind('&');
  return amp != sv::npos ? static_cast<s32>(amp) : -1;
}

void em_get_url_from_webpage(const em_webpage& page, u32 header_index, em_url_map* map) {
  const char* header = em_url_header(header_index);
  if (header == nullptr || map == nullptr) return;
  const sv text = page.text;
  const sv h(header);
  t_enb_downloadable_url r{};
  for (const char* at = find(text, 0, h); at != nullptr;) {
    const size_t start = static_cast<size_t>(at - text.data());
    const s32 len = em_get_url_end_pos(at, static_cast<u32>(std::min<size_t>(text.size() - start, kEndWindow)),
                                       header_index);
    if (len < 0) return;
    const size_t end = start + static_cast<size_t>(len);
    if (static_cast<size_t>(len) <= kMaxLink) {
      std::memset(&r, 0, sizeof r);
      std::memcpy(r._url, at, static_cast<size_t>(len));
      if (em_is_legal_url(r._url, header_index) && em_is_downloadable_url(r._url, header_index))
        keep(page, start, end, header_index, true, &r, map);
    }
    // Resumes at the link's end, and at least one byte further on, so the loop advances even for a
    // length of 0.
    at = find(text, std::max(end, start + 1), h);
  }
}

void em_get_url_from_html(const em_webpage& page, em_url_map* map) {
  // The marker leaves out the leading "h", so any attribute whose name ends in ref matches as
  // well.
  if (map != nullptr) scan_to(page, "ref=\"", false, '"', map);
}

void em_get_ftp_url_from_webpage(const em_webpage& page, em_url_map* map) {
  if (map != nullptr) scan_to(page, "ftp://", true, '&', map);
}

void em_copy_downloadable_url_to_array(const em_url_map& map, t_enb_downloadable_url* records) {
  // Sorts pointers instead of moving whole records. They stay valid because the map is not changed
  // here.
  std::vector<const t_enb_downloadable_url*> order;
  order.reserve(map.size());
  for (const auto& [key, record] : map) order.push_back(&record);
  if (order.size() > 1) {
    // The sort is stable, so records that compare equal keep the ascending key order of the map.
    std::stable_sort(order.begin(), order.end(), [](const t_enb_downloadable_url* x, const t_enb_downloadable_url* y) {
      const u32 gx = group_of(*x), gy = group_of(*y);
      if (gx != gy) return gx < gy;
      return em_filename_cmp(x->_name, y->_name) > 0;
    });
  }
  for (size_t i = 0; i < order.size(); ++i) records[i] = *order[i];
}

s32 em_get_downloadable_url_from_webpage(const char* page_path, const char* page_url, u32* count,
                                         t_enb_downloadable_url** records) {
  if (page_path == nullptr || count == nullptr || records == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  *count = 0;
  *records = nullptr;
  std::string text;
  s32 ret = read_page(page_path, &text);
  if (ret != 0) return ret;
  if (!is_html(text)) {
    // Only a gzip member is inflated, and only within the bound: a failure leaves the file.
    if (text.size() < 2 || static_cast<u8>(text[0]) != 0x1F || static_cast<u8>(text[1]) != 0x8B) return EM_ERR_NOT_A_PAGE;
    // Inflates the file in place, which is why it is read again from the same path and must pass
    // the "<!" test a second time.
    if (ob_unzip_file(page_path, EM_OUTSIDE_FILE_MAX_SIZE) != 0) return EM_ERR_NOT_A_PAGE;
    ret = read_page(page_path, &text);
    if (ret == EM_ERR_EMPTY_PAGE) return EM_ERR_NOT_A_PAGE;
    if (ret != 0) return ret;
    if (!is_html(text)) return EM_ERR_NOT_A_PAGE;
  }
  em_webpage page;
  // The view is taken only after the possible second read, which would have invalidated an earlier
  // one.
  page.text = text;
  page.site_id = em_get_special_website_id(page_url);
  em_set_page_url(&page, page_url);
  em_url_map map;
  if (page.site_id == EM_SITE_FTP_LIST) {
    em_get_ftp_url_from_webpage(page, &map);
  } else if (page.site_id != EM_SITE_FILE_SHARING) {
    // The scheme scans run before the href scan, so when both find the same content the record of
    // the scheme scan is the one kept.
    for (u32 h = 0; h < EM_URL_HEADER_COUNT; ++h) em_get_url_from_webpage(page, h, &map);
    em_get_url_from_html(page, &map);
  }
  // A page without links is a success with the count 0 and the null array set at the start. The
  // file-sharing site, which is not scanned, leaves the same way.
  if (map.empty()) return 0;
  auto* out = static_cast<t_enb_downloadable_url*>(std::malloc(map.size() * sizeof(t_enb_downloadable_url)));
  if (out == nullptr) return OB_ERR_NO_MEMORY;
  em_copy_downloadable_url_to_array(map, out);
  *count = static_cast<u32>(map.size());
  *records = out;
  return 0;
}

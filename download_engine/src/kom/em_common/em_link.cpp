/*
 * Classifies links by header and suffix, takes names, sizes and hashes out of them, and fills link
 * records. The type numbers from em_get_url_type select the route in fill, which takes the type as
 * given and does not classify the link again. Both record functions run through fill, and names
 * from every kind of link pass through to_utf8. The shared state is two atomic callbacks, the
 * settings reader and the eD2k parser; until they are installed, settings read as empty and eD2k
 * records fail. The name buffer of em_get_file_name_from_url belongs to the calling thread.
 */
#include "kom/em_common/em_link.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>

#include "common/base_codec.h"
#include "common/ob_iconv.h"
#include "common/url.h"
#include "kom/em_common/kom_define.h"

namespace {

constexpr u32 kMinLinkLen = 9;
constexpr u32 kHexHashLen = 40;
constexpr u32 kBase32HashLen = 32;
constexpr u32 kMaxFieldLen = 511;

// Only text is folded to lower case, so head must be given in lower case or it cannot match.
bool starts_with_ci(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != head[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The text of a field ("dn=", "xl=") up to the next '&', at most 511 characters. */
bool field(std::string_view link, std::string_view key, std::string_view* value) {
  // The first occurrence of the key decides, wherever it stands in the link.
  const size_t at = link.find(key);
  if (at == std::string_view::npos) return false;
  std::string_view rest = link.substr(at + key.size());
  // For the last field find gives npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find('&'));
  if (rest.size() > kMaxFieldLen) rest = rest.substr(0, kMaxFieldLen);
  *value = rest;
  return true;
}

/* Converts a name (504-byte buffer) to UTF-8 in place when the conversion succeeds; its result. */
s32 to_utf8(char* name) {
  char converted[MAX_FILE_NAME_BUFFER_LEN];
  u32 len = sizeof converted - 1;  // in: the room
  const u32 n = static_cast<u32>(std::strlen(name));
  // An empty name counts as converted; the converter is not called for it.
  if (n == 0) return 0;
  const s32 ret = ob_any_format_to_utf8(name, n, converted, &len);
  if (ret != 0) return ret;
  // Keeps the terminator inside the buffer whatever length the converter reports.
  if (len >= sizeof converted) len = sizeof converted - 1;
  converted[len] = '\0';
  // The converted text can be longer than the original, so name must have the full
  // MAX_FILE_NAME_BUFFER_LEN bytes and not just room for its present text.
  std::memcpy(name, converted, len + 1);
  return 0;
}

/* The name of an ordinary link (its file part, or the host and ".html"), into name. */
bool ordinary_name(const char* link, u32 length, char* name) {
  return ob_get_file_name_from_url(link, length, name) == 0;
}

}  // namespace

// Tries the hash as 40 hex digits first and as 32 base32 characters second. The results are
// written in the order hash, size, name, so an error return can leave the earlier ones already
// set.
s32 em_parse_magnet_url(const char* link, u8* hash, char* name, u64* size) {
  if (link == nullptr || hash == nullptr || name == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  const std::string_view text(link);
  const size_t btih = text.find("btih:");
  if (btih == std::string_view::npos) return KOM_ERR_BAD_URL;
  const std::string_view rest = text.substr(btih + 5);
  if (rest.size() < kBase32HashLen) return KOM_ERR_BAD_URL;
  size_t hash_len = kBase32HashLen;
  // Length alone does not prove hex: 32 base32 characters followed by "&dn=abcd" also make 40. The
  // '&' at position 32 then fails hex_value, the loop stops, and the base32 branch takes over.
  bool hex = rest.size() >= kHexHashLen;
  u8 bytes[20] = {};
  for (size_t i = 0; hex && i < kHexHashLen; i += 2) {
    const int hi = hex_value(rest[i]);
    const int lo = hex_value(rest[i + 1]);
    if (hi < 0 || lo < 0) hex = false;
    else bytes[i / 2] = static_cast<u8>(hi << 4 | lo);
  }
  if (hex) {
    u8 zero[20] = {};
    // Forty '0' digits are not accepted as a hex hash; the base32 decoder decides about such text.
    hex = std::memcmp(bytes, zero, sizeof bytes) != 0;
  }
  if (hex) {
    hash_len = kHexHashLen;
  } else {
    // 32 characters of 5 bits are 160 bits, which fill the 20 bytes exactly and replace what a
    // broken-off hex attempt left there.
    const s32 ret = ob_decode_base32(rest.data(), kBase32HashLen, bytes, sizeof bytes);
    if (ret != 0) return ret;
  }
  std::memcpy(hash, bytes, sizeof bytes);
  std::string_view dn;
  const bool has_name = field(text, "dn=", &dn);
  std::string_view xl;
  // A caller that passes no size skips this check, so a malformed "xl=" cannot fail its call.
  // Without "xl=" the caller's *size stays untouched, so it should be set beforehand.
  if (size != nullptr && field(text, "xl=", &xl)) {
    u64 value = 0;
    for (char c : xl) {
      // With a display name present, the digits before the bad character still count: "xl=12a4"
      // gives 12. Without one the whole link is refused.
      if (c < '0' || c > '9') {
        if (!has_name) return KOM_ERR_INVALID_ARGUMENT;
        break;
      }
      value = value * 10 + static_cast<u64>(c - '0');
    }
    *size = value;
  }
  // Clears all 512 bytes, which also supplies the terminator for the hash text copied below
  // without one.
  std::memset(name, 0, EM_LINK_NAME_SIZE);
  if (!has_name) {
    std::memcpy(name, rest.data(), hash_len);
    return 0;
  }
  return em_make_file_name(dn.data(), static_cast<u32>(dn.size()), name);
}

s32 em_make_file_name(const char* text, u32 length, char* name) {
  char decoded[MAX_FILE_NAME_BUFFER_LEN] = {};
  // The buffer starts zeroed and at most its size less one is copied, so the text stays
  // terminated. The length must not exceed what text really holds, as no terminator is looked for.
  std::memcpy(decoded, text, length < sizeof decoded - 1 ? length : sizeof decoded - 1);
  // Escapes are decoded before the name is made valid, so that characters which appear only
  // through decoding go through that step too.
  ob_decode_file_name(decoded, "");
  ob_get_valid_name(decoded, nullptr);
  // A failed conversion leaves decoded as it was, so name is still filled, with unconverted text,
  // and the caller gets the error code beside it.
  const s32 ret = to_utf8(decoded);
  std::memcpy(name, decoded, std::strlen(decoded) + 1);
  return ret;
}

s32 em_name_to_utf8(char* name) { return to_utf8(name); }

// Magnet links are parsed straight into the thread's buffer; the other kinds build the name in
// work and copy it at the end. A null answer can therefore still have overwritten the name
// returned earlier.
const char* em_get_file_name_from_url(const char* link, u32 length) {
  thread_local char name[EM_LINK_NAME_SIZE];
  if (link == nullptr) return nullptr;
  u32 n = 0;
  while (n < length && link[n] != '\0') ++n;
  if (n < kMinLinkLen) return nullptr;
  std::string text(link, n);
  char work[MAX_FILE_NAME_BUFFER_LEN] = {};
  if (starts_with_ci(text, "magnet:?")) {
    if (text.size() > EM_MAX_LINK_LEN) {
      text.resize(EM_MAX_LINK_LEN);
      // Cutting at 1023 characters can split a parameter, so the text goes back to the last '&'
      // and the partial one is dropped whole.
      const size_t amp = text.rfind('&');
      if (amp != std::string::npos) text.resize(amp);
    }
    u8 hash[20];
    // Here a display name that does not convert to UTF-8 gives null, unlike the other link kinds,
    // whose conversion result is ignored below.
    if (em_parse_magnet_url(text.c_str(), hash, name, nullptr) != 0 || name[0] == '\0') return nullptr;
    return name;
  }
  if (text.size() > EM_MAX_LINK_LEN) return nullptr;
  if (starts_with_ci(text, "ed2k://")) {
    // The separators may arrive percent-encoded; they must be bars again before the search for
    // "|file|".
    if (starts_with_ci(text, "ed2k://%7")) {
      em_replace_7c(text.data());
      // Each replacement shortens the text by two characters behind the string's back, so its size
      // has to be set again from the terminator.
      text.resize(std::strlen(text.c_str()));
    }
    const size_t at = text.find("|file|");
    if (at == std::string::npos) return nullptr;
    // Skips the 6 characters of "|file|"; the name runs to the next bar, and an empty name or a
    // missing bar gives null.
    const size_t from = at + 6;
    const size_t end = text.find('|', from);
    if (end == std::string::npos || end == from) return nullptr;
    const std::string piece = text.substr(from, std::min<size_t>(end - from, sizeof work - 1));
    std::memcpy(work, piece.data(), piece.size());
    ob_decode_file_name(work, "");
    ob_get_valid_name(work, nullptr);
  } else {
    if (starts_with_ci(text, "brevand://")) {
      char decoded[EM_MAX_LINK_LEN + 1];
      u32 decoded_len = 0;
      if (em_base64_decode(text.c_str() + 10, static_cast<u32>(text.size() - 10), decoded, sizeof decoded,
                           &decoded_len) != 0) {
        return nullptr;
      }
      // The wrapped URL stands between two characters at each end; nothing is left of 4 or fewer.
      if (decoded_len <= 4) return nullptr;
      // With 24 decoded characters this keeps the 20 from index 2 on, dropping two at each end.
      text.assign(decoded + 2, decoded_len - 4);
    }
    if (!ordinary_name(text.c_str(), static_cast<u32>(text.size()), work)) return nullptr;
  }
  // The result is ignored on purpose of the fallback: when conversion fails, work keeps its
  // original bytes and they are returned as the name.
  to_utf8(work);
  if (work[0] == '\0') return nullptr;
  std::memset(name, 0, sizeof name);
  std::memcpy(name, work, std::strlen(work) + 1);
  return name;
}

// Works in place because the write position cannot overtake the read position. The tests run left
// to right and stop at a terminator, so a text ending in "%" or "%7" is not read past its end.
void em_replace_7c(char* text) {
  if (text == nullptr) return;
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (in[0] == '%' && in[1] == '7' && (in[2] == 'C' || in[2] == 'c')) {
      *out++ = '|';
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

s32 em_base64_decode(const char* text, u32 length, char* out, u32 size, u32* out_len) {
  if (text == nullptr || out == nullptr || out_len == nullptr || size == 0) return -1;
  // Reads up to length or the terminator, whichever comes first. Links may omit the padding: 10
  // characters get two '=' to make 12.
  std::string padded(text, strnlen(text, length));
  while (padded.size() % 4 != 0) padded += '=';
  if (padded.size() > OB_BASE64_MAX_TEXT) return -1;
  u32 count = 0;
  // One byte of out is held back for the terminator.
  if (ob_base64_decode(padded.c_str(), reinterpret_cast<u8*>(out), size - 1, &count) != 0) return -1;
  // The decoder counts one past what it wrote; a final "==" group leaves its padding zero.
  u32 n = count > 0 ? count - 1 : 0;
  // The reported length ends at the first zero byte, which drops the padding zeros; data with a
  // zero inside is cut there as well, so the result is usable as text, not as arbitrary bytes.
  out[n] = '\0';
  *out_len = static_cast<u32>(strnlen(out, n));
  return 0;
}

// ---- link kinds ----

namespace {

// The order must match em_url_type 0 to 4, because header_of returns the index and em_get_url_type
// passes it on as the type.
constexpr const char* kHeaders[EM_URL_HEADER_COUNT] = {"http://", "ftp://", "brevand://", "ed2k://", "magnet:?"};

/* The downloadable suffixes; the last is the torrent suffix. */
constexpr const char* kSuffixes[] = {
    ".chm", ".doc", ".docx", ".pdf", ".txt", ".xls", ".xlsx", ".ppt", ".pptx", ".aac", ".ape", ".amr",
    ".mp3", ".ogg", ".wav", ".wma", ".qz",  ".avi", ".asf",  ".mpeg", ".mpga", ".mpg", ".mp4", ".m3u",
    ".mov", ".wmv", ".rmvb", ".rm", ".3gp", ".dat", ".flv", ".mkv", ".exe", ".msi", ".jar", ".ipa",
    ".apk", ".img", ".rar", ".zip", ".iso", ".bz2", ".tar", ".ra", ".gz", ".7z", ".bin", ".torrent"};
// suffix_kind recognises the torrent suffix by its being the last entry, so new suffixes must go
// before it.
constexpr size_t kSuffixCount = sizeof kSuffixes / sizeof kSuffixes[0];

// Unused places in a row are null and are skipped by the lookup. The video row fills all 16, so a
// further suffix there needs a larger array.
struct class_row {
  u32 file_class;
  const char* suffixes[16];
};
// These entries carry no dot, unlike kSuffixes, and must be lower case because em_get_file_type
// folds its input before comparing.
constexpr class_row kClasses[] = {
    {EM_CLASS_VIDEO, {"qz", "avi", "rmvb", "rm", "mpg", "mpeg", "flv", "3gp", "mp4", "mpga", "mkv", "mov", "asf", "m3u", "wmv", "dat"}},
    {EM_CLASS_MUSIC, {"mp3", "wav", "wma", "amr", "ogg", "ape", "aac"}},
    {EM_CLASS_ARCHIVE, {"rar", "zip", "bz2", "tar", "ra", "gz", "7z"}},
    {EM_CLASS_DOCUMENT, {"txt", "pdf", "doc", "chm", "docx", "xls", "xlsx", "ppt", "pptx"}},
    {EM_CLASS_PROGRAM, {"exe", "msi", "jar", "ipa", "apk", "img"}},
};

/* The suffix check: the table entry that the text from the link's last "." begins with and
 * that the end, "/" or "?" follows. 1 ordinary, 2 torrent, 0 none. */
int suffix_kind(std::string_view link) {
  const size_t dot = link.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const std::string_view tail = link.substr(dot);
  for (size_t i = 0; i < kSuffixCount; ++i) {
    const std::string_view s = kSuffixes[i];
    if (tail.compare(0, s.size(), s) != 0) continue;
    if (tail.size() == s.size() || tail[s.size()] == '/' || tail[s.size()] == '?')
      return i + 1 == kSuffixCount ? 2 : 1;
  }
  return 0;
}

std::atomic<em_link_setting_reader> g_reader{nullptr};

std::string file_send_host() {
  char host[256] = "";
  if (em_link_read_setting(EM_FILE_SEND_HOST_SETTING, host) != 0) return "";
  return host;
}

bool on_file_send_host(std::string_view link) {
  const std::string host = file_send_host();
  // The empty check matters: a search for an empty string succeeds at position 0, so an unset host
  // would otherwise match every link.
  return !host.empty() && link.find(host) != std::string_view::npos;
}

/* The header index of a link (its first 15 characters in lower case), or -1. */
int header_of(std::string_view link) {
  std::string head(link.substr(0, 15));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < EM_URL_HEADER_COUNT; ++i)
    if (head.compare(0, std::strlen(kHeaders[i]), kHeaders[i]) == 0) return i;
  return -1;
}

}  // namespace

void em_link_set_setting_reader(em_link_setting_reader reader) { g_reader.store(reader); }

// The buffer is emptied again on failure because the reader may have written to it before failing;
// callers can use it as a string in either case.
s32 em_link_read_setting(const char* key, char* buffer) {
  buffer[0] = '\0';
  em_link_setting_reader reader = g_reader.load();
  if (reader == nullptr || reader(key, buffer) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[255] = '\0';
  return 0;
}

const char* em_url_header(u32 header_index) {
  return header_index < EM_URL_HEADER_COUNT ? kHeaders[header_index] : nullptr;
}

s32 em_get_url_type(const char* link) {
  if (link == nullptr) return -1;
  const std::string_view text(link);
  const int header = header_of(text);
  // The buffers hold 1023 characters; a magnet link alone is cut where it is read.
  if (text.size() > EM_MAX_LINK_LEN && header != EM_URL_MAGNET) return -1;
  if (header > 0) return header;
  // Comes before the suffix check, so a ".torrent" link on this host is typed as plain HTTP and
  // not as a torrent.
  if (header == 0 && on_file_send_host(text)) return EM_URL_HTTP;
  const int kind = suffix_kind(text);
  if (kind == 0) return -1;
  if (header == 0) return kind == 2 ? EM_URL_TORRENT : EM_URL_HTTP;
  return kind == 2 ? EM_URL_BARE_TORRENT : EM_URL_BARE_FILE;
}

s32 em_is_url_downloadable(const char* link) {
  return link != nullptr && std::strlen(link) >= kMinLinkLen && em_get_url_type(link) >= 0 ? 1 : 0;
}

s32 em_is_legal_url(const char* link, u32 header_index) {
  const char* header = em_url_header(header_index);
  if (link == nullptr || header == nullptr) return 0;
  const std::string_view text(link);
  if (text.size() < kMinLinkLen) return 0;
  const size_t skip = std::strlen(header);
  return text.size() <= skip || text.find(header, skip) == std::string_view::npos ? 1 : 0;
}

s32 em_is_downloadable_url(const char* link, u32 header_index) {
  if (header_index != EM_URL_HTTP) return 1;
  if (link == nullptr) return 0;
  const std::string_view text(link);
  const size_t dot = text.rfind('.');
  if (dot != std::string_view::npos) {
    std::string tail(text.substr(dot + 1));
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Looking for "htm" anywhere after the last dot also catches "html", "shtml" and "xhtml".
    if (tail.find("htm") != std::string::npos) return 0;
  }
  const size_t query = text.find('?');
  if (query != std::string_view::npos && query >= 6) {
    const std::string_view before = text.substr(query - 5, 5);
    if (before.find("htm") != std::string_view::npos || before.find("HTM") != std::string_view::npos) return 0;
  }
  // The page checks stand above this line, so a page on the file-sending host is refused too.
  if (on_file_send_host(text)) return 1;
  return suffix_kind(text) != 0 ? 1 : 0;
}

u32 em_get_file_type(const char* suffix) {
  if (suffix == nullptr || suffix[0] != '.') return EM_CLASS_OTHER;
  std::string s(suffix + 1);
  // The whole suffix has to match after folding: ".MKV" is video, while ".mkv?x" falls to
  // EM_CLASS_OTHER.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const class_row& row : kClasses)
    for (const char* entry : row.suffixes)
      if (entry != nullptr && s == entry) return row.file_class;
  return EM_CLASS_OTHER;
}

// ---- link records ----

namespace {

std::atomic<em_link_ed2k_parser> g_ed2k_parser{nullptr};

constexpr char kUnknownName[] = "Unknown file name";

u32 hash_of(const void* bytes, u32 n) {
  u32 h = 0;
  ob_get_url_hash_value(static_cast<const char*>(bytes), n, &h);
  return h;
}

/* The record's name: converted to UTF-8, or "Unknown file name" when that fails. */
void set_name(t_enb_downloadable_url* r, char* name) {
  // The name must be a buffer of MAX_FILE_NAME_BUFFER_LEN bytes, since it is rewritten in place by
  // the conversion or the fallback text.
  if (to_utf8(name) != 0) std::strcpy(name, kUnknownName);
  std::memset(r->_name, 0, sizeof r->_name);
  std::memcpy(r->_name, name, std::min(std::strlen(name), sizeof r->_name - 1));
  // The class comes from the name as stored, after any cut to the field's size. The fallback name
  // has no dot and so gets EM_CLASS_OTHER.
  const char* dot = std::strrchr(r->_name, '.');
  r->_file_class = dot != nullptr ? em_get_file_type(dot) : static_cast<u32>(EM_CLASS_OTHER);
}

s32 fill(t_enb_downloadable_url* r, u32 type, u32* key, bool page) {
  if (r == nullptr || key == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  if (type > EM_URL_TORRENT || (!page && type == EM_URL_TORRENT)) return KOM_ERR_BAD_URL;
  // The terminator is forced first, as every branch below treats _url as a string.
  r->_url[sizeof r->_url - 1] = '\0';
  r->_url_type = type;
  r->_file_size = 0;
  char name[MAX_FILE_NAME_BUFFER_LEN] = {};
  switch (type) {
    case EM_URL_BREVAND: {
      std::string text(r->_url);
      // One trailing '/' is taken off the copy before decoding; the record's _url keeps it.
      if (!text.empty() && text.back() == '/') text.pop_back();
      char decoded[EM_MAX_LINK_LEN + 1];
      u32 len = 0;
      if (text.size() <= 10 || em_base64_decode(text.c_str() + 10, static_cast<u32>(text.size() - 10), decoded,
                                                sizeof decoded, &len) != 0) {
        return KOM_ERR_BAD_URL;
      }
      // The wrapped URL stands between two characters at each end; nothing is left of 4 or fewer.
      if (len <= 4) return KOM_ERR_BAD_URL;
      std::string wrapped(decoded + 2, len - 4);
      // Hashed before the conversion below, so both variants give the same id and key for the same
      // link.
      r->_url_id = hash_of(wrapped.data(), static_cast<u32>(wrapped.size()));
      *key = r->_url_id;
      if (!page) {
        char converted[EM_MAX_LINK_LEN + 1] = {};
        std::memcpy(converted, wrapped.data(), std::min(wrapped.size(), sizeof converted - 1));
        u32 room = sizeof converted - 1;
        char out[EM_MAX_LINK_LEN + 1] = {};
        if (ob_any_format_to_utf8(converted, static_cast<u32>(std::strlen(converted)), out, &room) == 0)
          wrapped.assign(out, std::min<u32>(room, sizeof out - 1));
      }
      const s32 ret = ob_get_file_name_from_url(wrapped.c_str(), static_cast<u32>(wrapped.size()), name);
      if (ret != 0) {
        // The page variant reports success here with an empty name, so its callers cannot take 0
        // as proof of a name.
        if (!page) return ret;
        std::memset(r->_name, 0, sizeof r->_name);
        r->_file_class = EM_CLASS_OTHER;
        return 0;
      }
      set_name(r, name);
      return 0;
    }
    case EM_URL_ED2K: {
      em_link_ed2k_parser parser = g_ed2k_parser.load();
      t_kom_ed2k_url_info info{};
      const s32 ret = parser != nullptr ? parser(r->_url, &info) : -1;
      if (ret != 0) return ret;
      std::memcpy(name, info._file_name, std::min(sizeof info._file_name, sizeof name - 1));
      name[sizeof name - 1] = '\0';
      ob_decode_file_name(name, "");
      ob_get_valid_name(name, nullptr);
      r->_file_size = info._file_size;
      // The id depends on the link's text and the key on the file's hash, so two differently
      // written links to one file have different ids but the same key.
      r->_url_id = hash_of(r->_url, static_cast<u32>(std::strlen(r->_url)));
      *key = hash_of(info._file_id, sizeof info._file_id);
      set_name(r, name);
      return 0;
    }
    case EM_URL_MAGNET: {
      u8 hash[20];
      u64 size = 0;
      char magnet_name[EM_LINK_NAME_SIZE] = {};
      const s32 ret = em_parse_magnet_url(r->_url, hash, magnet_name, &size);
      if (ret != 0) return ret;
      r->_file_size = size;
      r->_url_id = hash_of(r->_url, static_cast<u32>(std::strlen(r->_url)));
      char hex[41];
      // The key is taken from the decoded hash in upper-case hex, so the same hash written in
      // base32 or in lower-case hex gives one key. Each call writes two digits and a terminator,
      // the last at hex[40].
      for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", hash[i]);
      *key = hash_of(hex, 40);
      std::memcpy(name, magnet_name, std::strlen(magnet_name) + 1);
      set_name(r, name);
      return 0;
    }
    default: {
      char converted[sizeof r->_url] = {};
      u32 room = sizeof converted - 1;
      // The stored link itself is replaced by its UTF-8 form, and the id is hashed afterwards from
      // what is stored. When the conversion fails or does not fit, the link stays as it was.
      if (ob_any_format_to_utf8(r->_url, static_cast<u32>(std::strlen(r->_url)), converted, &room) == 0 &&
          room < sizeof r->_url) {
        std::memset(r->_url, 0, sizeof r->_url);
        std::memcpy(r->_url, converted, room);
      }
      const u32 len = static_cast<u32>(std::strlen(r->_url));
      const s32 ret = ob_get_file_name_from_url(r->_url, len, name);
      if (ret != 0) return ret;
      r->_url_id = hash_of(r->_url, len);
      *key = r->_url_id;
      set_name(r, name);
      const size_t n = std::strlen(r->_name);
      // The type can change from the one passed in: an HTTP or FTP link whose name ends in
      // ".torrent", in any case, becomes type 5, also in the variant that refuses type 5 as input.
      if (n >= 8 && strncasecmp(r->_name + n - 8, ".torrent", 8) == 0) r->_url_type = EM_URL_TORRENT;
      return 0;
    }
  }
}

}  // namespace

void em_link_set_ed2k_parser(em_link_ed2k_parser parser) { g_ed2k_parser.store(parser); }

s32 em_parse_file_name_and_hash_value_from_url(t_enb_downloadable_url* record, u32 type, u32* key) {
  return fill(record, type, key, false);
}

s32 em_parse_file_name_and_hash_value_from_url_new(t_enb_downloadable_url* record, u32 type, u32* key) {
  return fill(record, type, key, true);
}

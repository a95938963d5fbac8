// The URL object. See url.h.
#include "common/url.h"

#include <cstring>
#include <string_view>

#include "common/ob_iconv.h"
#include "common/ob_local_ip.h"
#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "interface/ob_fs.h"

// Indexed by the object's type, so the rows must keep the order of the URL_TYPE_ constants. The
// parser takes default ports from here, and the printed forms take both the scheme and the test
// for a port worth printing.
const url_type_entry g_url_type[11] = {
    {"http://", 80},   {"ftp://", 21},   {"mms://", 1755},  {"https://", 443},
    {"mmst://", 1755}, {"peer://", 3077}, {"rtsp://", 554}, {"rtspt://", 554},
    {"ftps://", 21},   {"sftp://", 80},  {"UNKNOWN", 80}};

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

}  // namespace

// Searched in table order for an entry found anywhere in a text, so order decides between entries
// that contain each other: ".rar" must stay ahead of ".ra". Entries must be lower case because the
// text is lowered first.
const char* const OB_BINARY_SUFFIXES[OB_BINARY_SUFFIX_COUNT] = {
    ".jpg",  ".png",  ".gif", ".bmp", ".tiff", ".raw", ".chm", ".doc",  ".docx", ".pdf",
    ".txt",  ".xls",  ".xlsx", ".ppt", ".pptx", ".aac", ".ape", ".amr", ".mp3",  ".ogg",
    ".wav",  ".wma",  ".qz",  ".avi", ".asf",  ".mpeg", ".mpga", ".mpg", ".mp4",  ".m3u",
    ".mov",  ".wmv",  ".rmvb", ".rm", ".3gp",  ".dat", ".flv", ".mkv",  ".zvmv", ".swf",
    ".exe",  ".msi",  ".jar", ".ipa", ".apk",  ".img", ".rar", ".zip",  ".iso",  ".bz2",
    ".tar",  ".ra",   ".gz",  ".7z",  ".bin",  ".torrent"};

namespace {

constexpr u32 kMaxPartLen = 1015;  // directory and file name parts
constexpr u32 kWorkBuffer = MAX_URL_LEN;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Folds ASCII letters only, whatever the locale, and leaves bytes of multi-byte characters alone.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns the first position where the pattern matches regardless of ASCII case. An empty pattern
// matches at 0.
size_t ci_find(sv text, sv pattern) {
  if (pattern.size() > text.size()) return npos;
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < pattern.size() && lower(text[i + k]) == lower(pattern[k])) ++k;
    if (k == pattern.size()) return i;
  }
  return npos;
}

bool ci_equal(sv a, sv b) { return a.size() == b.size() && ci_find(a, b) == 0; }

bool ends_with_ci(sv text, sv tail) {
  return text.size() >= tail.size() && ci_equal(text.substr(text.size() - tail.size()), tail);
}

// Copies the text with its terminator into a buffer of size bytes; false (buffer cleared when
// it has room at all) when it does not fit.
bool copy_text(char* out, u32 size, sv text) {
  if (out == nullptr || size == 0) return false;
  if (text.size() >= size) {
    out[0] = 0;
    return false;
  }
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return true;
}

// A NUL-terminated copy of at most kWorkBuffer - 1 characters.
struct WorkText {
  char data[kWorkBuffer];
  explicit WorkText(sv text) {
    size_t n = text.size() < kWorkBuffer ? text.size() : kWorkBuffer - 1;
    if (n > 0) std::memcpy(data, text.data(), n);
    data[n] = 0;
  }
};

// strchr also finds the terminator of its string, so a zero byte has to be excluded first.
bool is_reserved(u8 c) {
  return c != 0 && std::strchr("$&+,/:;=?@", c) != nullptr;
}

// Percent-decoding shared by both decoders; keep_reserved leaves the escapes of reserved
// characters as they are.
s32 decode(const char* text, char* buffer, u32 size, bool keep_reserved) {
  std::memset(buffer, 0, size);
  u32 out = 0;
  s32 decoded = 0;
  for (size_t i = 0; text[i] != 0;) {
    const char* piece = text + i;
    u32 piece_len = 1, consumed = 1;
    char byte;
    // The tests run left to right and a NUL is not a hex digit, so a text ending in "%4" is not
    // read past its end; such a '%' is copied as it is.
    if (text[i] == '%' && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      byte = static_cast<char>(ob_hex_2_int(text[i + 1]) << 4 | ob_hex_2_int(text[i + 2]));
      consumed = 3;
      // "%2F" stays three characters here, because a decoded '/' would split the path in a new
      // place. Escapes kept this way are not counted in the result.
      if (keep_reserved && is_reserved(static_cast<u8>(byte))) {
        piece_len = 3;  // stays encoded
      } else {
        piece = &byte;
        ++decoded;
      }
    }
    if (out + piece_len >= size) {  // no room left for the terminator
      std::memset(buffer, 0, size);
      return -1;
    }
    std::memcpy(buffer + out, piece, piece_len);
    out += piece_len;
    i += consumed;
  }
  return decoded;
}

// '%' is not listed because the answer depends on what follows it; the encoder decides that
// itself.
bool must_escape(u8 c) {
  return c < 0x20 || c >= 0x7F || (c != 0 && std::strchr(" \"#<>[\\]^`{|}~", c) != nullptr);
}

// Which '/' begins the file name, and the query's '?' (npos when none).
struct PathSplit {
  size_t first_slash, dir_end, query;
};

// The directory ends at the last '/' before the query, so slashes inside the query do not count:
// "/a/b?x=/c" gives dir_end 2 and query 4. Without the flag a '?' is an ordinary character.
PathSplit split_path(sv path, bool has_query) {
  PathSplit s;
  s.first_slash = path.find('/');
  s.query = has_query ? path.find('?') : npos;
  s.dir_end = s.query == npos ? path.rfind('/') : path.rfind('/', s.query);
  return s;
}

// The file name rules for a query that follows the directory directly ("/dir/?query").
void name_from_bare_query(sv path, size_t q, size_t* begin, size_t* end) {
  sv query = path.substr(q);  // with its '?'
  size_t last_q = query.rfind('?'), last_eq = query.rfind('=');
  // The value after the last '=' becomes the name: "?id=7&f=a.zip" gives "a.zip". The '=' must
  // follow the last '?' and have text behind it.
  if (last_eq != npos && last_q < last_eq && last_eq + 1 < query.size()) {
    *begin = q + last_eq + 1;
    *end = path.size();
    return;
  }
  // Otherwise the query text is the name, cut at its first '_' when a '.' comes earlier:
  // "?movie.mkv_720" gives "movie.mkv". A lone '?' leaves an empty range, which the caller treats
  // as no name.
  sv text = query.substr(1);
  size_t underscore = text.find('_'), dot = text.find('.');
  *begin = q + 1;
  *end = (underscore != npos && underscore > 0 && dot != npos && dot < underscore)
             ? q + 1 + underscore
             : path.size();
}

// Script links ("/down.php?file=movie.mkv&k=1"): the file name is the value that ends in the
// first binary suffix of the query. false when the rule does not apply.
bool name_from_script_query(sv path, size_t q, sv name, size_t* begin, size_t* end) {
  if (!ends_with_ci(name, ".php") && !ends_with_ci(name, ".htm") && !ends_with_ci(name, ".html") &&
      !ends_with_ci(name, ".shtml")) {
    return false;
  }
  // A copy is needed because ob_is_binary_file lowers the text in place. Lowering keeps the
  // length, so positions found in the copy also hold in the path.
  WorkText query(path.substr(q + 1));
  char suffix[MAX_URL_SUFFIX_LEN];
  if (ob_is_binary_file(query.data, suffix) != 1) return false;
  sv lowered(query.data);
  // For "file=movie.mkv&k=1" the suffix starts at 10, so cut is 14 and the last '=' before it is
  // at 4. With the '?' at 9 the name runs from 15 to 24 in the path, "movie.mkv".
  size_t cut = lowered.find(suffix) + std::strlen(suffix);
  size_t eq = lowered.substr(0, cut).rfind('=');
  if (eq == npos || eq == 0) return false;
  *begin = q + 1 + eq + 1;
  *end = q + 1 + cut;
  return true;
}

// Directory, file name, their encode modes and the suffix, from the object's path and its
// has-query flag.
s32 compute_path_parts(url_object* url, bool script_rule) {
  // Everything derived is reset first, since ob_url_object_set_path runs this on an object that
  // still describes its previous path.
  url->dir_offset = url->dir_len = 0;
  url->file_name_offset = url->file_name_len = 0;
  url->dir_encode_mode = url->file_name_encode_mode = 0;
  url->suffix[0] = 0;
  url->is_binary_file = 0;
  const sv path(url->path);
  const PathSplit s = split_path(path, url->has_query != 0);
  size_t file_begin = 0;
  if (s.dir_end != npos) {
    // A file directly under the root has no directory part: "/a.zip" leaves dir_len at 0, while
    // "/x/a.zip" gives 3 for "/x/". The length includes the closing slash.
    if (s.dir_end > s.first_slash) {
      if (s.dir_end + 1 > kMaxPartLen) return -1;
      url->dir_len = static_cast<u32>(s.dir_end + 1);
      url->dir_encode_mode = url_get_encode_mode(url->path, url->dir_len);
    }
    file_begin = s.dir_end + 1;
  }
  size_t begin = file_begin, end = file_begin;
  if (file_begin < path.size()) {
    if (s.query == npos) {
      end = path.size();
    } else if (s.query == file_begin) {
      name_from_bare_query(path, s.query, &begin, &end);
    } else {
      end = s.query;
      // The script rule is applied when a whole URL is parsed, but not for a path set later
      // through ob_url_object_set_path.
      if (script_rule) {
        name_from_script_query(path, s.query, path.substr(begin, end - begin), &begin, &end);
      }
    }
  }
  if (end > begin) {
    if (end - begin > kMaxPartLen) return -1;
    url->file_name_offset = static_cast<u32>(begin);
    url->file_name_len = static_cast<u32>(end - begin);
    // Name offset, length and the query flag must be in place before the suffix is computed, as
    // ob_get_file_suffix reads all three.
    url->file_name_encode_mode = url_get_encode_mode(url->path + begin, url->file_name_len);
    ob_get_file_suffix(url);
  } else if (url->type == URL_TYPE_FTP) {
    // An FTP path that ends in '/' serves as both directory and file name, so for "/pub/" both
    // lengths are 5. Other schemes get no name here, only the suffix of a page.
    url->dir_offset = url->file_name_offset = 0;
    url->dir_len = url->file_name_len = static_cast<u32>(path.size());
  } else {
    copy_text(url->suffix, sizeof(url->suffix), ".html");
  }
  return 0;
}

// Sets the suffix from the last '.' of the text when that part has 2 to 15 characters.
void suffix_from_last_dot(url_object* url, sv text) {
  size_t dot = text.rfind('.');
  if (dot == npos) return;
  sv part = text.substr(dot);
  if (part.size() >= 2 && part.size() < MAX_URL_SUFFIX_LEN) {
    copy_text(url->suffix, sizeof(url->suffix), part);
  }
}

// Parser step 3: the credentials of the authority (R up to its first '/' or '?'), if any; R
// then begins after them. Without an '@' there are none: a ':' there begins the port.
bool take_credentials(sv& r, url_object* url) {
  sv authority = r.substr(0, r.find_first_of("/?"));
  // The last '@' ends the credentials, so an unescaped one may occur in the password: "u:p@x@host"
  // gives user "u" and password "p@x".
  size_t at = authority.rfind('@');
  if (at == npos) return true;
  sv user, password;
  sv credentials = authority.substr(0, at);
  size_t colon = credentials.find(':');
  // With no colon this takes the whole text as the user name, and the password stays empty.
  user = credentials.substr(0, colon);
  if (colon != npos) password = credentials.substr(colon + 1);
  r.remove_prefix(at + 1);
  if (user.size() >= MAX_USER_NAME_LEN || password.size() >= MAX_PASSWORD_LEN) return false;
  char raw[MAX_USER_NAME_LEN];
  copy_text(raw, sizeof(raw), user);
  // Full decoding, reserved characters included: a "%40" in the credentials becomes '@' in the
  // stored name.
  if (url_object_decode_ex(raw, url->user, sizeof(url->user)) < 0) return false;
  copy_text(raw, sizeof(raw), password);
  if (url_object_decode_ex(raw, url->password, sizeof(url->password)) < 0) return false;
  return true;
}

// The scheme that the text begins with: http, https or ftp (any case), else unknown.
u32 scheme_at_start(sv text, size_t* rest) {
  static constexpr struct {
    sv scheme;
    u32 type;
  } kSchemes[] = {{"http://", URL_TYPE_HTTP}, {"https://", URL_TYPE_HTTPS}, {"ftp://", URL_TYPE_FTP}};
  for (const auto& s : kSchemes) {
    if (text.size() >= s.scheme.size() && ci_equal(text.substr(0, s.scheme.size()), s.scheme)) {
      *rest = s.scheme.size();
      return s.type;
    }
  }
  return URL_TYPE_UNKNOWN;
}

// An IPv6 literal in brackets: hex digits, ':' and '.' (an embedded IPv4 address), with at
// least one ':'.
bool is_ipv6_literal(sv host) {
  // The shortest text accepted is "[::]", four characters. This checks the characters only, not
  // the number or size of the groups.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  sv inside = host.substr(1, host.size() - 2);
  if (inside.find(':') == npos) return false;
  for (char c : inside) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// Text to one numbered retry step into a 1024-byte work buffer; false on failure or when the
// step yields nothing.
bool apply_step(sv url, u32 step, char* out) {
  // Step 1 decodes and step 2 encodes. Steps 3 and 4 turn GBK into UTF-8, 5 and 6 UTF-8 into GBK,
  // 7 and 8 Big5 into UTF-8; the odd one of each pair is percent-encoded afterwards, the even one
  // is left as raw bytes.
  if (step < 1 || step > 8) return false;
  WorkText in(url);
  if (step == 2) return url_object_encode(in.data, out, kWorkBuffer) >= 0 && out[0] != 0;
  char decoded[kWorkBuffer];
  // Conversion works on raw bytes, so escapes are resolved first. Those of reserved characters
  // stay, which keeps the URL's structure.
  if (url_object_decode(in.data, decoded, sizeof(decoded)) < 0) return false;
  if (step == 1) return copy_text(out, kWorkBuffer, decoded) && out[0] != 0;
  s32 (*convert)(const char*, u32, char*, u32*) =
      step <= 4 ? ob_gbk_2_utf8 : step <= 6 ? ob_utf8_2_gbk : ob_big5_2_utf8;
  char converted[kWorkBuffer];
  u32 len = sizeof(converted);
  if (convert(decoded, static_cast<u32>(std::strlen(decoded)), converted, &len) != 0 || len == 0) {
    return false;
  }
  converted[len] = 0;
  const bool encode = step % 2 == 1;
  if (!encode) return copy_text(out, kWorkBuffer, converted);
  return url_object_encode(converted, out, kWorkBuffer) >= 0 && out[0] != 0;
}

// Counts what step 1 or 2 would change: escapes decoded, or characters escaped.
s32 escapes_in_step(sv url, u32 step) {
  // A negative result means the text did not fit; callers test for more than 0, so that counts as
  // nothing to change.
  WorkText in(url);
  char out[kWorkBuffer];
  return step == 1 ? url_object_decode(in.data, out, sizeof(out))
                   : url_object_encode(in.data, out, sizeof(out));
}

}  // namespace

// Points into the object's path and is not terminated at the directory's end, so use it together
// with dir_len. It is valid only while the object lives and its path is unchanged.
const char* url_object_dir(const url_object* url) {
  return url == nullptr || url->dir_len == 0 ? nullptr : url->path + url->dir_offset;
}

const char* url_object_file_name(const url_object* url) {
  return url == nullptr || url->file_name_len == 0 ? nullptr : url->path + url->file_name_offset;
}

// ---- parsing ----

u32 ob_get_url_type(const char* text, u32 length) {
  if (text == nullptr || length < 9) return URL_TYPE_UNKNOWN;
  // Requires nine real characters, so a NUL before that gives unknown even when the caller states
  // a larger length.
  size_t n = strnlen(text, 9);
  if (n < 9) return URL_TYPE_UNKNOWN;
  sv head(text, 9);
  if (ci_find(head, "http://") != npos) return URL_TYPE_HTTP;
  if (ci_find(head, "ftp://") != npos) return URL_TYPE_FTP;
  if (ci_find(head, "https://") != npos) return URL_TYPE_HTTPS;
  return URL_TYPE_UNKNOWN;
}

const char* ob_find_url_head(const char* text, u32 length) {
  if (text == nullptr || length < 9) return nullptr;
  sv all(text, strnlen(text, length));
  for (sv scheme : {sv("http://"), sv("ftp://"), sv("https://")}) {
    size_t pos = ci_find(all, scheme);
    if (pos != npos && all.size() - pos > 9) return text + pos;
  }
  return nullptr;
}

s32 ob_url_check_host(const char* host) {
  if (host == nullptr || host[0] == 0) return -1;
  if (host[0] == '[') return is_ipv6_literal(host) ? 0 : -1;
  const char* dot = std::strchr(host, '.');
  if (dot == nullptr) return 0;  // one label: "localhost", a name of the local network
  // Refuses a leading dot and a first dot with nothing behind it: ".com" and "a." fail, "a.b"
  // passes.
  if (dot == host || std::strlen(dot) < 2) return -1;
  return 0;
}

s32 ob_url_to_object(const char* text, u32 length, url_object* url) {
  if (text == nullptr || url == nullptr || length < 9 || length >= MAX_URL_LEN) return -1;
  // The scheme is the text's own, at its start (blanks aside): a URL named inside another
  // one (a query's "next=http://...") never decides where a request goes.
  sv given(text, strnlen(text, length));
  while (!given.empty() && is_space(given.front())) given.remove_prefix(1);
  size_t after_scheme = 0;
  const u32 type = scheme_at_start(given, &after_scheme);
  if (type == URL_TYPE_UNKNOWN) return -1;
  // The text is copied before the object is cleared, and the views below point into the copy. A
  // failure from here on leaves the object cleared or partly filled, so its fields are usable only
  // after a 0.
  WorkText copy(given);
  std::memset(url, 0, sizeof(*url));
  url->type = type;
  sv r = sv(copy.data).substr(after_scheme);
  // The fragment belongs to the reader of the resource, never to a request or a file name.
  r = r.substr(0, r.find('#'));

  // Queries: a '?' after a '/', the domain form "host?domain=name", or a query right after the
  // host ("host?x=1", whose path is "/").
  bool query_found = false, domain_form = false, query_after_host = false;
  // In FTP a '?' is an ordinary character, so no query is looked for.
  if (url->type != URL_TYPE_FTP) {
    size_t s = r.find('/'), q = r.find('?');
    if (q != npos) {
      if (s != npos && s < q) {
        url->has_query = 1;
        query_found = true;
      } else if (r.substr(q, 8) == "?domain=") {
        domain_form = true;
        size_t q2 = r.find('?', q + 1), s2 = r.find('/', q + 1);
        if (q2 != npos) {
          if (s2 == npos || q2 < s2) return -1;
          url->has_query = 1;
          query_found = true;
        }
      } else {
        url->has_query = 1;
        query_found = query_after_host = true;
      }
    }
  }
  // This shortens r, so the positions found above no longer apply; the start of the path is
  // searched for again below.
  if (!take_credentials(r, url)) return -1;
  if (!query_found) {
    size_t embedded = r.find("http://");
    if (embedded != npos) r = r.substr(0, embedded);
  }
  while (!r.empty() && is_space(r.back())) r.remove_suffix(1);

  // Host and port, within the authority (up to the path's '/', or the '?' of a query right
  // after the host).
  const size_t path_begin = r.find(query_after_host ? '?' : '/');
  const sv authority = r.substr(0, path_begin);
  size_t host_end;
  size_t colon;
  if (domain_form) {
    host_end = authority.find("?domain=");
    colon = authority.find(':');
    if (colon != npos && colon < host_end) return -1;
  } else if (!authority.empty() && authority.front() == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for right after ']'.
    // The stored host keeps its brackets; when nothing follows, colon equals the authority's size
    // and means no port.
    host_end = authority.find(']');
    if (host_end == npos) return -1;
    ++host_end;
    colon = host_end;
    if (colon < authority.size() && authority[colon] != ':') return -1;
  } else {
    host_end = colon = authority.find(':');
  }
  if (host_end == npos) host_end = authority.size();
  // Hosts shorter than three characters are refused, and the upper limit leaves room for the
  // terminator.
  if (host_end < 3 || host_end >= MAX_HOST_NAME_LEN) return -1;
  copy_text(url->host, sizeof(url->host), authority.substr(0, host_end));
  if (ob_url_check_host(url->host) != 0) return -1;
  // The scheme's default stands unless an explicit port replaces it below.
  url->port = g_url_type[url->type].default_port;
  if (colon != npos && colon < authority.size()) {
    // A port is 1 to 65535 in digits only: "host:" and "host:0" name no server, and
    // "a.com:8080.b.com" is no port at all.
    const sv digits = authority.substr(colon + 1);
    u32 port = 0;
    if (digits.empty()) return -1;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      port = port * 10 + static_cast<u32>(c - '0');
      if (port > 65535) return -1;  // never wraps into another port
    }
    if (port == 0) return -1;
    url->port = port;
  }

  // Path and its parts.
  if (path_begin == npos) {
    copy_text(url->path, sizeof(url->path), "/");
  } else if (query_after_host) {
    // The added 1 is for the '/' put in front: "a.com?x=1" gets the path "/?x=1", so the query
    // follows the root directory directly.
    if (r.size() - path_begin + 1 >= sizeof(url->path)) return -1;
    url->path[0] = '/';
    copy_text(url->path + 1, sizeof(url->path) - 1, r.substr(path_begin));
  } else if (!copy_text(url->path, sizeof(url->path), r.substr(path_begin))) {
    return -1;
  }
  return compute_path_parts(url, true);
}

s32 ob_url_object_set_path(url_object* url, const char* path, u32 length) {
  // Replaces only the path and what is derived from it; scheme, host, port and credentials stay.
  // The new text must not overlap the object's own path, because it is copied with memcpy.
  if (url == nullptr || path == nullptr || length == 0 || length >= MAX_URL_LEN) return -1;
  // Refuses a NUL inside the stated length, which would make the stored path shorter than the
  // caller believes.
  if (strnlen(path, length) != length) return -1;
  // A redirect's fragment is cut like a URL's.
  const size_t fragment = sv(path, length).find('#');
  // A text that starts with '#' has no path left to set; the object is not changed.
  if (fragment == 0) return -1;
  if (fragment != npos) length = static_cast<u32>(fragment);
  std::memcpy(url->path, path, length);
  url->path[length] = 0;
  sv p(url->path);
  size_t q = p.find('?');
  // A '?' counts as a query only when a '/' comes before it, and not for FTP.
  url->has_query = (url->type != URL_TYPE_FTP && q != npos && p.substr(0, q).find('/') != npos);
  return compute_path_parts(url, false);
}

s32 ob_get_file_suffix(url_object* url) {
  if (url == nullptr) return -1;
  url->suffix[0] = 0;
  url->is_binary_file = 0;
  if (url->file_name_len == 0) {
    if (url->type != URL_TYPE_FTP) copy_text(url->suffix, sizeof(url->suffix), ".html");
    return 0;
  }
  char decoded[kWorkBuffer];
  // With a query the real name may sit in a parameter, so the whole decoded path is searched for a
  // binary suffix. Only if none is found does the name's own last dot decide, and is_binary_file
  // then stays 0.
  if (url->has_query) {
    if (url_object_decode_ex(url->path, decoded, sizeof(decoded)) < 0) {
      copy_text(decoded, sizeof(decoded), url->path);
    }
    if (ob_is_binary_file(decoded, url->suffix) == 1) {
      url->is_binary_file = 1;
      return 0;
    }
    suffix_from_last_dot(url, sv(url->path + url->file_name_offset, url->file_name_len));
    return 0;
  }
  // Without a query the name runs to the end of the path, so the path's terminator ends it as
  // well.
  const char* name = url->path + url->file_name_offset;
  if (url_object_decode_ex(name, decoded, sizeof(decoded)) < 0) copy_text(decoded, sizeof(decoded), name);
  suffix_from_last_dot(url, decoded);
  // The check lowers its text in place, so for "/A.ZIP" the stored suffix becomes ".zip" in the
  // same call.
  if (url->suffix[0] != 0) url->is_binary_file = ob_is_binary_file(url->suffix, nullptr);
  return 0;
}

// ---- percent-decoding and -encoding ----

s32 url_object_decode_ex(const char* text, char* buffer, u32 size) {
  if (text == nullptr || buffer == nullptr || size == 0) return -1;
  // Decodes reserved characters too, which suits names and credentials but not text that will be
  // split as a URL again. Only the decoded text has to fit, unlike in url_object_decode.
  return decode(text, buffer, size, false);
}

s32 url_object_decode(const char* text, char* buffer, u32 size) {
  if (text == nullptr || buffer == nullptr) return -1;
  if (size <= std::strlen(text)) {  // no room for the terminator of an undecoded text
    std::memset(buffer, 0, size);
    return -1;
  }
  // Returns how many escapes were resolved; 0 means the text was copied as it was.
  return decode(text, buffer, size, true);
}

s32 url_object_encode(const char* text, char* buffer, u32 size) {
  if (text == nullptr || buffer == nullptr) return -1;
  if (size <= std::strlen(text)) {
    std::memset(buffer, 0, size);
    return -1;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::memset(buffer, 0, size);
  u32 out = 0;
  s32 escaped = 0;
  for (size_t i = 0; text[i] != 0; ++i) {
    const u8 c = static_cast<u8>(text[i]);
    // An escape that is already valid is kept, so encoding twice changes nothing more. "a b%zz%20"
    // becomes "a%20b%25zz%20" and returns 2: the blank and the stray '%'.
    const bool valid_escape = c == '%' && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    if (must_escape(c) || (c == '%' && !valid_escape)) {
      // The check at the top covers only an unchanged text; each escape adds two characters, so
      // room for three and the terminator is tested here. A failure clears the buffer, leaving no
      // half-encoded URL.
      if (out + 3 >= size) {
        std::memset(buffer, 0, size);
        return -1;
      }
      buffer[out++] = '%';
      buffer[out++] = kHex[c >> 4];
      buffer[out++] = kHex[c & 0x0F];
      ++escaped;
      continue;
    }
    if (out + 1 >= size) {
      std::memset(buffer, 0, size);
      return -1;
    }
    buffer[out++] = static_cast<char>(c);
  }
  return escaped;
}

// ---- encode modes and the retry conversions ----

u32 url_get_encode_mode(const char* text, u32 length) {
  if (text == nullptr) return UEM_ASCII;
  WorkText part(sv(text, strnlen(text, length)));
  char decoded[kWorkBuffer];
  s32 escapes = url_object_decode(part.data, decoded, sizeof(decoded));
  // The code page is guessed from the real bytes, so a text with escapes is judged in its decoded
  // form.
  s32 page = ob_conjecture_code_page(escapes > 0 ? decoded : part.data);
  u32 mode = page == OB_CODE_PAGE_GBK    ? UEM_GBK
             : page == OB_CODE_PAGE_BIG5 ? UEM_BIG5
             : page == OB_CODE_PAGE_UTF8 ? UEM_UTF8
                                         : UEM_ASCII;
  // Relies on the constant for each escaped form being one above that of its raw form.
  return escapes > 0 ? mode + 1 : mode;
}

s32 url_convert_format_to_step(const char* url, u32 length, char* buffer, u32 size, u32 step) {
  if (url == nullptr || buffer == nullptr || size == 0) return -1;
  char out[kWorkBuffer];
  // The buffer is cleared before url is read, so the two must not overlap.
  std::memset(buffer, 0, size);
  if (!apply_step(sv(url, strnlen(url, length)), step, out)) return -1;
  return copy_text(buffer, size, out) ? 0 : -1;
}

// Yields one variant per call: start with *mode at 0, pass the same URL each time and keep the
// returned mode, until -1 with UEM_NO_MORE. A URL with raw GBK bytes and no escapes can go 2, 3,
// 4, 7, 8, 5, 6.
s32 url_convert_format(const char* url, u32 length, char* buffer, u32 size, u32* mode) {
  if (mode == nullptr) return -1;
  if (url == nullptr || buffer == nullptr || size == 0) {
    *mode = UEM_NO_MORE;
    return -1;
  }
  const sv text(url, strnlen(url, length));
  // The steps to try, in order, for the variant the caller has.
  u32 steps[4] = {0, 0, 0, 0};
  u32 n = 0;
  u32 from = *mode;
  if (from == 0) {
    // Once step 1 is queued, from stays 0, so the next test is skipped and the switch adds
    // nothing. With nothing to decode, the search moves on to encoding within the same call.
    if (escapes_in_step(text, 1) > 0) {
      steps[n++] = 1;
    } else {
      from = 1;
    }
  }
  if (from == 1) {
    if (escapes_in_step(text, 2) > 0) {
      steps[n++] = 2;
    } else {
      from = 2;
    }
  }
  switch (from) {
    case 0:
    case 1:
      break;
    case 2: {
      WorkText in(text);
      char decoded[kWorkBuffer];
      s32 page = url_object_decode(in.data, decoded, sizeof(decoded)) < 0
                     ? OB_CODE_PAGE_ASCII
                     : ob_conjecture_code_page(decoded);
      // The guessed code page orders the conversions: GBK tries 3, 7 and 5, Big5 tries 7 and 5,
      // and UTF-8 only 5. Plain ASCII has no variant, since converting it would change nothing.
      if (page == OB_CODE_PAGE_GBK) steps[n++] = 3;
      if (page == OB_CODE_PAGE_GBK || page == OB_CODE_PAGE_BIG5) steps[n++] = 7;
      if (page != OB_CODE_PAGE_ASCII) steps[n++] = 5;
      break;
    }
    case 3:
      steps[n++] = 4;
      break;
    case 4:
      steps[n++] = 7;
      steps[n++] = 5;
      break;
    case 5:
      steps[n++] = 6;
      break;
    case 7:
      steps[n++] = 8;
      break;
    case 8:
      steps[n++] = 5;
      break;
    default:  // 6 and beyond: no further variant
      break;
  }
  // The first step that yields a text wins and becomes the new mode; a step that fails leaves the
  // buffer cleared for the next.
  for (u32 i = 0; i < n; ++i) {
    if (url_convert_format_to_step(url, length, buffer, size, steps[i]) == 0) {
      *mode = steps[i];
      return 0;
    }
  }
  std::memset(buffer, 0, size);
  *mode = UEM_NO_MORE;
  return -1;
}

// ---- file names ----

s32 ob_is_binary_file(char* text, char* suffix) {
  if (text == nullptr) return 0;
  ob_string_to_low_case(text);
  for (const char* entry : OB_BINARY_SUFFIXES) {
    if (std::strstr(text, entry) != nullptr) {
      if (suffix != nullptr) copy_text(suffix, MAX_URL_SUFFIX_LEN, entry);
      return 1;
    }
  }
  return 0;
}

namespace {

// The extension of a name, from its last '.'; empty when none.
sv extension_of(sv name) {
  size_t dot = name.rfind('.');
  return dot == npos ? sv() : name.substr(dot);
}

// Appends the suffix to the name (a buffer of 504 bytes), shortening the name when both would
// not fit, so that the file keeps its type.
void append_suffix(char* name, sv suffix) {
  size_t len = std::strlen(name);
  if (suffix.size() >= MAX_FILE_NAME_BUFFER_LEN) return;
  // Keeps the suffix whole and drops the end of the name: with a 500-character name and ".mkv",
  // len becomes 499 and the terminator lands on the last byte, 503.
  if (len + suffix.size() >= MAX_FILE_NAME_BUFFER_LEN) len = MAX_FILE_NAME_BUFFER_LEN - 1 - suffix.size();
  if (!suffix.empty()) std::memcpy(name + len, suffix.data(), suffix.size());
  name[len + suffix.size()] = 0;
}

void replace_bad_file_name_chars(char* text) {
  for (char* p = text; *p != 0; ++p) {
    if (std::strchr(OB_BAD_FILE_NAME_CHARS, *p) != nullptr) *p = '_';
  }
}

}  // namespace

// The name must have room for MAX_FILE_NAME_BUFFER_LEN bytes, as it may grow by the suffix. A
// result of 0 leaves it unchanged; 1 means it was rewritten.
s32 ob_decode_file_name(char* name, const char* suffix) {
  if (name == nullptr || name[0] == 0) return 0;
  char decoded[kWorkBuffer];
  if (url_object_decode_ex(name, decoded, sizeof(decoded)) < 0) return 0;
  sv text(decoded);
  size_t slash = text.rfind('/');
  if (slash != npos && text.size() - slash >= 3) text = text.substr(slash);
  if (text.size() >= MAX_FILE_NAME_BUFFER_LEN) text = text.substr(0, MAX_FILE_NAME_BUFFER_LEN - 1);
  // Drops parameters after the name: "a.zip;v=1" becomes "a.zip".
  size_t semicolon = text.find(';');
  if (semicolon != npos) text = text.substr(0, semicolon);
  copy_text(name, MAX_FILE_NAME_BUFFER_LEN, text);
  const sv suf(suffix != nullptr ? suffix : "");
  const sv own(name);
  const size_t dot = own.rfind('.');
  const sv ext = extension_of(own);
  // The suffix is added when the name has no extension, only a leading dot, one shorter than three
  // characters, or a different one: "movie.php" with ".mkv" becomes "movie.php.mkv". A match
  // ignores case, so "A.MKV" stays.
  if (dot == npos || dot == 0 || ext.size() < 3 || !ci_equal(ext, suf)) append_suffix(name, suf);
  return 1;
}

s32 ob_get_valid_name(char* name, char* suffix) {
  if (name == nullptr) return -1;
  replace_bad_file_name_chars(name);
  // The suffix is cleaned in the caller's buffer too, before it is compared and appended, so it
  // cannot bring a bad character back into the name.
  if (suffix != nullptr) replace_bad_file_name_chars(suffix);
  if (name[0] == 0) copy_text(name, MAX_FILE_NAME_BUFFER_LEN, "UNKNOWN_FILE_NAME");
  const sv suf(suffix != nullptr ? suffix : "");
  const sv ext = extension_of(name);
  if (suf.size() >= 2 && (ext.empty() || !ci_equal(ext, suf))) append_suffix(name, suf);
  // "." and ".." name directories, never a file.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    for (char* p = name; *p != 0; ++p) *p = '_';
  }
  return 0;
}

s32 ob_get_file_name_from_url(const char* url, u32 length, char* name) {
  if (url == nullptr || name == nullptr || length == 0 || length > MAX_URL_LEN) return -1;
  url_object object;
  if (ob_url_to_object(url, length, &object) != 0) return -1;
  // A URL without a file name is named after its host, as in "a.com.html".
  if (object.file_name_len == 0) {
    name[0] = 0;
    ob_snprintf(name, MAX_FILE_NAME_BUFFER_LEN, "%s.html", object.host);
    return 0;
  }
  u32 n = object.file_name_len < MAX_FILE_NAME_BUFFER_LEN - 1 ? object.file_name_len
                                                               : MAX_FILE_NAME_BUFFER_LEN - 1;
  copy_text(name, MAX_FILE_NAME_BUFFER_LEN, sv(object.path + object.file_name_offset, n));
  // The repair runs only when decoding failed or the decoded name is not valid, so a good name
  // keeps its characters.
  if (ob_decode_file_name(name, object.suffix) == 0 || ob_is_file_name_valid(name) != 1) {
    ob_get_valid_name(name, object.suffix);
  }
  return 0;
}

// ---- derived forms ----

s32 ob_is_url_has_user_name(const char* url) {
  if (url == nullptr) return 0;
  url_object object;
  // A text that does not parse counts as having no user name.
  if (ob_url_to_object(url, static_cast<u32>(strnlen(url, MAX_URL_LEN)), &object) != 0) return 0;
  return object.user[0] != 0 ? 1 : 0;
}

namespace {

// Scheme, host and ":port" unless the default, into buffer (cleared first); the length written,
// or -1 when the URL does not parse.
s32 noauth_prefix(const char* url, char* buffer, u32 size, url_object* object) {
  // Demands a full MAX_URL_LEN buffer, which lets the callers append the path with fixed limits.
  // url must lie outside the buffer, which is cleared before url is read.
  if (url == nullptr || buffer == nullptr || size < MAX_URL_LEN) return -1;
  std::memset(buffer, 0, size);
  if (ob_url_to_object(url, static_cast<u32>(strnlen(url, MAX_URL_LEN)), object) != 0) return -1;
  const u32 room = MAX_URL_LEN - 1;
  if (object->port != g_url_type[object->type].default_port) {
    return ob_snprintf(buffer, room, "%s%s:%u", g_url_type[object->type].scheme, object->host,
                       object->port);
  }
  return ob_snprintf(buffer, room, "%s%s", g_url_type[object->type].scheme, object->host);
}

}  // namespace

s32 url_object_to_noauth_string(const char* url, char* buffer, u32 size) {
  url_object object;
  const s32 len = noauth_prefix(url, buffer, size, &object);
  if (len < 0) return -1;
  // The path comes from the parsed object, so a fragment in the original URL is gone here.
  ob_snprintf(buffer + len, MAX_URL_LEN - 1 - static_cast<u32>(len), "%s", object.path);
  return 0;
}

s32 url_escape_for_request_line(const char* text, u32 length, char* out, u32 size,
                                u32* out_len) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (text == nullptr || out == nullptr || out_len == nullptr) return -1;
  u32 n = 0;
  for (u32 i = 0; i < length; ++i) {
    const u8 c = static_cast<u8>(text[i]);
    // Escapes only blanks and control characters, which would break a request line. '%' and bytes
    // from 0x80 up pass unchanged, so existing escapes are not escaped again.
    const bool escape = c <= 0x20 || c == 0x7F;
    // Always keeps one byte for the terminator: "a b" becomes "a%20b" with length 5 and needs size
    // 6. On failure the output is unterminated and *out_len is not set.
    if (n + (escape ? 3 : 1) >= size) return -1;
    if (escape) {
      out[n++] = '%';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 0x0F];
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  // Matters for an empty text and size 0, where the loop has tested nothing.
  if (n >= size) return -1;
  out[n] = '\0';
  *out_len = n;
  return 0;
}

s32 url_object_to_noauth_decode_string(const char* url, char* buffer, u32 size) {
  url_object object;
  const s32 prefix = noauth_prefix(url, buffer, size, &object);
  if (prefix < 0) return -1;
  const u32 room = MAX_URL_LEN - 1;
  const u32 len = static_cast<u32>(prefix);
  s32 decoded = url_object_decode(object.path, buffer + len, room - len);
  if (decoded < 0) {
    std::memset(buffer, 0, size);
    return -1;
  }
  ob_trim_postfix_lws(buffer);
  // 0 tells the caller that this form equals the URL it already has. When they differ without any
  // escape decoded, for instance because credentials were dropped, the answer is 1.
  if (std::strcmp(buffer, url) == 0) return 0;
  return decoded > 0 ? decoded : 1;
}

s32 ob_get_url_hash_value(const char* text, u32 n, u32* hash) {
  if (text == nullptr || n == 0 || hash == nullptr) return -1;
  u32 h = 0;
  for (u32 i = 0; i < n; ++i) {
    // Bytes are taken as signed on every platform, so the hash does not depend on the compiler's
    // char type. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
    h = (h << 4) + static_cast<u32>(static_cast<s32>(static_cast<s8>(text[i])));
    // Bits that reach the top four are folded back into the low part and cleared, so the next
    // shift does not lose them.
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
  u32 total = 0;  // wraps like a 32-bit sum, never overflows
  for (u32 i = 0; i < n; ++i) {
    if (text[i] == 0) return -1;  // shorter than n
    // Bytes count as signed, so 0xFF subtracts 1.
    total += static_cast<u32>(static_cast<s32>(static_cast<s8>(text[i])));
  }
  *sum = static_cast<s32>(total);
  return 0;
}

s32 ob_check_if_in_nat_host(const char* host) {
  u32 address = 0;
  // A host that does not convert to an address, such as a name, counts as outside a private
  // network.
  if (host == nullptr || ob_inet_aton(host, &address) != 0) return 0;
  return ob_is_in_nat(address) == 1 ? 1 : 0;
}

s32 ob_check_if_in_nat_url(const char* url) {
  if (url == nullptr) return 0;
  url_object object;
  if (ob_url_to_object(url, static_cast<u32>(strnlen(url, MAX_URL_LEN)), &object) != 0) return 0;
  return ob_check_if_in_nat_host(object.host);
}

s32 ob_get_cid_filesize_from_lan_url(const char* url, u8* cid, u64* size) {
  if (url == nullptr || cid == nullptr || size == nullptr) return -1;
  const char* last = std::strrchr(url, '/');
  if (last == nullptr) return -1;
  sv part(last + 1);
  // The last component must be a content id, '_', a decimal size and an extension; the 3 covers
  // '_', one digit and the dot.
  if (part.size() < CID_TEXT_SIZE + 3 || part[CID_TEXT_SIZE] != '_') return -1;
  if (ob_string_to_cid(part.data(), cid) != 0) return -1;  // bad digits or an all-zero id
  sv rest = part.substr(CID_TEXT_SIZE + 1);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // 20 digits are the most a 64-bit value can have, and a dot must follow them. By this point cid
  // may already be written, while *size changes only on success.
  if (digits == 0 || digits > 20 || digits >= rest.size() || rest[digits] != '.') return -1;
  if (rest.substr(digits) == ".png") return -1;
  u64 value = 0;
  if (ob_str_to_u64(rest.data(), static_cast<u32>(digits), &value) != 0) return -1;
  *size = value;
  return 0;
}

s32 ob_parse_pomoro_vod_url(const char* url, u32 /*ignored*/, u8* cid, u8* gcid, u64* size,
                            char* name) {
  if (url == nullptr || cid == nullptr || gcid == nullptr || size == nullptr || name == nullptr) {
    return -1;
  }
  sv text(url, strnlen(url, MAX_URL_LEN));
  if (text.substr(0, 7) != "http://") return -1;
  size_t host_end = text.find('/', 7);
  if (host_end == npos) return -1;
  sv rest = text.substr(host_end + 1);
  // Component one: the content id (at most 127 characters).
  size_t end = rest.find('/');
  if (end == npos || end > 127) return -1;
  WorkText first(rest.substr(0, end));
  // A failed id conversion is passed on with its own code, so callers can see values other than
  // -1.
  s32 ret = ob_string_to_cid(first.data, cid);
  if (ret != 0) return ret;
  rest = rest.substr(end + 1);
  // Component two: the GCID (at most 255 characters).
  end = rest.find('/');
  if (end == npos || end > 255) return -1;
  WorkText second(rest.substr(0, end));
  ret = ob_string_to_cid(second.data, gcid);
  if (ret != 0) return ret;
  rest = rest.substr(end + 1);
  // Component three: the size in hex, from its leading hex digits (at most 40).
  end = rest.find('/');
  if (end == npos) return -1;
  // Digits are appended to the value *size holds on entry, so set it to 0 first: "1F4" then gives
  // 500.
  u64 value = *size;
  for (size_t i = 0; i < end && i < CID_TEXT_SIZE && is_hex(rest[i]); ++i) {
    value = value * 16 + ob_hex_2_int(rest[i]);
  }
  rest = rest.substr(end);
  // rest starts with the '/' that ended the size, so a slash is always found. Further components
  // in between are skipped, and the last one is the name.
  sv file = rest.substr(rest.rfind('/') + 1);
  if (file.empty() || file.size() >= MAX_FILE_NAME_BUFFER_LEN) return -1;
  copy_text(name, MAX_FILE_NAME_BUFFER_LEN, file);
  *size = value;
  return 0;
}

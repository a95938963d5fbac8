// The fake service: torrents and links, HTTP requests, the member and the cloud client.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/fake_service/fake_kom_internal.h"

using fakekom::bytes;
using fakekom::field;
using fakekom::fixed;
using fakekom::num;
using fakekom::ptr;
using fakekom::snum;
using fakekom::text;
using fakekom::Thread;

namespace {

// Longest torrent path, in bytes without the zero byte, that kom_get_torrent_seed_info passes to
// gate as a good argument.
constexpr u32 kMaxSeedPathLen = 1015;
constexpr u32 kMinHttpUrlLen = 9;
// Largest body part one RECEIVED event carries; a body of 40000 bytes arrives as 16384, 16384 and
// 7232.
constexpr u32 kHttpPiece = 16384;
constexpr u32 kMaxPageUrlLen = 1023;
// Action id given instead of a fresh one when a sub-file list or page scan was already asked for
// and is known. next_action_ does not advance then, and the completion callback is still queued
// with this id.
constexpr u32 kAnsweredFromCache = 0xFFFFFFFFu;

// Decodes %XX pairs and copies the rest through. A '%' without two hex digits after it stays as it
// is: "a%20b" gives "a b", while "50%" and "%zz" come back unchanged. plus_is_space is set for the
// dn part of a magnet link; names taken from eD2k and plain URLs keep their '+'.
std::string percent_decode(const std::string& s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // isxdigit needs an unsigned char value: a negative char, as in a UTF-8 name, would be
    // undefined behaviour.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string hex_upper(const u8* b, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

/* "magnet:?xt=urn:btih:<40 hex>&dn=<name>&xl=<size>" (any order of the parts). */
bool parse_magnet(const std::string& url, std::string* name, u64* size, u8 hash[20]) {
  const std::string head = "magnet:?";
  if (url.compare(0, head.size(), head) != 0) return false;
  bool has_hash = false;
  size_t at = head.size();
  // With at equal to the size the loop runs once more on an empty part, which matches nothing; at
  // then passes the size and the loop ends. So a trailing '&' does no harm.
  while (at <= url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    const std::string part = url.substr(at, end - at);
    // When several btih parts are given, the last one decides both the hash and the result. *name
    // and *size are written just when their part is present, so the caller must initialise them.
    if (part.compare(0, 12, "xt=urn:btih:") == 0) has_hash = fakekom::hex_to_bytes20(part.substr(12), hash);
    if (part.compare(0, 3, "dn=") == 0) *name = percent_decode(part.substr(3), true);
    if (part.compare(0, 3, "xl=") == 0) *size = std::strtoull(part.c_str() + 3, nullptr, 10);
    at = end + 1;
  }
  return has_hash;
}

/* "ed2k://|file|<name>|<size>|<32 hex>|..." */
bool parse_ed2k(const std::string& url, t_kom_ed2k_url_info* info) {
  const std::string head = "ed2k://|file|";
  if (url.compare(0, head.size(), head) != 0) return false;
  std::vector<std::string> parts;
  size_t at = head.size();
  for (size_t bar; (bar = url.find('|', at)) != std::string::npos; at = bar + 1)
    parts.push_back(url.substr(at, bar - at));
  if (parts.size() < 3 || parts[0].empty() || parts[2].size() != 32) return false;
  const std::string name = percent_decode(parts[0], false);
  // Refuses a decoded name that would not fit with its zero byte, so the snprintf below cannot cut
  // it.
  if (name.size() >= sizeof info->_file_name) return false;
  char* end = nullptr;
  info->_file_size = std::strtoull(parts[1].c_str(), &end, 10);
  // The whole part must be a number: "12x" stops at 'x' and is refused. The empty text needs its
  // own test because strtoull leaves end at the zero byte there too.
  if (parts[1].empty() || *end != '\0') return false;
  u8 padded[20] = {};
  // hex_to_bytes20 works on 20 bytes, so the 32 digits of the 16-byte id are padded with 8 zero
  // digits and the 4 padding bytes are left out of the copy.
  if (!fakekom::hex_to_bytes20(parts[2] + "00000000", padded)) return false;
  std::memcpy(info->_file_id, padded, 16);
  std::snprintf(info->_file_name, sizeof info->_file_name, "%s", name.c_str());
  return true;
}

/* The file name a URL gives: an eD2k link's name, else the last path part before a query. */
std::string name_of_url(const std::string& url) {
  if (url.compare(0, 13, "ed2k://|file|") == 0) {
    size_t end = url.find('|', 13);
    return end == std::string::npos ? "" : percent_decode(url.substr(13, end - 13), false);
  }
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t scheme = path.find("://");
  if (scheme != std::string::npos && path.find('/', scheme + 3) == std::string::npos) return "";
  return percent_decode(path.substr(path.rfind('/') + 1), false);
}

/* The scenario's torrent for a path: the same path, or one ending in "/" and its path. */
const fakekom::Torrent* find_torrent(const std::vector<fakekom::Torrent>& torrents,
                                     const std::string& p) {
  for (const fakekom::Torrent& t : torrents) {
    if (p == t.path) return &t;
    // The leading "/" makes the match start at a path part: "/tmp/a.torrent" finds "a.torrent",
    // "/tmp/xa.torrent" does not. The first torrent in scenario order that fits wins.
    const std::string tail = "/" + t.path;
    if (p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0)
      return &t;
  }
  return nullptr;
}

bool is_http(const std::string& url) {
  return url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
}

}  // namespace

// ---- torrents and links ----

int FakeKom::kom_get_torrent_seed_info(const char* path, s32 encoding_mode,
                                       t_kom_seed_info** info) {
  // The macro comes first in each call, so a call with bad arguments is logged as well, and a
  // scripted code is answered before any check.
  FAKE_ENTER(text(path), snum(encoding_mode), ptr(info));
  const bool ok = path && path[0] != '\0' && std::strlen(path) <= kMaxSeedPathLen && info;
  // gate takes lock_ itself and std::mutex is not recursive, so it must run before the lock_guard.
  // The functions below keep this order. It also keeps a null path from reaching find_torrent.
  if (int r = gate(__func__, ok, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  const fakekom::Torrent* found = find_torrent(scenario_.torrents, path);
  if (!found) return KOM_ERR_INVALID_ARGUMENT;
  // The record belongs to the fake and is listed in seeds_ until the caller hands it back to
  // kom_release_torrent_seed_info. Its texts come from strdup and its file array from new[]; the
  // release must match both.
  auto* seed = new t_kom_seed_info{};
  std::snprintf(seed->_title, sizeof seed->_title, "%s", found->title.c_str());
  // Measured on the copy, as snprintf cuts a title longer than the field.
  seed->_title_len = static_cast<u32>(std::strlen(seed->_title));
  seed->_file_num = static_cast<u32>(found->files.size());
  seed->_encoding = 1;
  std::memcpy(seed->_info_hash, found->info_hash, 20);
  seed->_files = new t_kom_seed_file[seed->_file_num]{};
  // Files lie one after another, so each offset is the sum of the sizes before it. Files of 100
  // and 50 bytes get offsets 0 and 100, and the sum left at the end, 150, is the total size.
  u64 offset = 0;
  for (u32 i = 0; i < seed->_file_num; ++i) {
    t_kom_seed_file& f = seed->_files[i];
    f._file_index = i;
    f._file_name = strdup(found->files[i].first.c_str());
    f._file_name_len = static_cast<u32>(found->files[i].first.size());
    f._file_path = strdup("");
    f._file_offset = offset;
    f._file_size = found->files[i].second;
    offset += f._file_size;
  }
  seed->_total_size = offset;
  seeds_.push_back(seed);
  *info = seed;
  return 0;
}

int FakeKom::kom_release_torrent_seed_info(t_kom_seed_info* info) {
  FAKE_ENTER(ptr(info));
  if (int r = gate(__func__, info != nullptr, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  // Looks the pointer up by address before reading through it. A record already released, or one
  // the fake did not make, is answered with an error instead of being freed. The loop below then
  // trusts _file_num and the text pointers, so the caller must leave them as received.
  auto it = std::find(seeds_.begin(), seeds_.end(), info);
  if (it == seeds_.end()) return KOM_ERR_INVALID_ARGUMENT;
  for (u32 i = 0; i < info->_file_num; ++i) {
    std::free(info->_files[i]._file_name);
    std::free(info->_files[i]._file_path);
  }
  delete[] info->_files;
  delete info;
  seeds_.erase(it);
  return 0;
}

int FakeKom::kom_extract_ed2k_url(const char* url, t_kom_ed2k_url_info* info) {
  FAKE_ENTER(text(url), ptr(info));
  if (int r = gate(__func__, url && info, true)) return r;
  // Zeroed before the network check, so a call answered KOM_ERR_NETWORK_DOWN still leaves a
  // cleared record.
  std::memset(info, 0, sizeof *info);
  std::lock_guard<std::mutex> g(lock_);
  // Network state 2 is the one in which this call and the HTTP requests go through.
  if (network_ != 2) return KOM_ERR_NETWORK_DOWN;
  return parse_ed2k(url, info) ? 0 : KOM_ERR_BAD_URL;
}

// Passes posted as false to gate, so it may be called from a callback on the fake's own threads.
// It works on its arguments alone and takes no lock_ for the parsing.
int FakeKom::kom_parse_magnet_url(const char* url, t_kom_magnet_info* info) {
  FAKE_ENTER(text(url), ptr(info));
  if (int r = gate(__func__, url && url[0] != '\0' && info, false)) return r;
  std::memset(info, 0, sizeof *info);
  std::string name;
  if (!parse_magnet(url, &name, &info->_file_size, info->_info_hash)) return KOM_ERR_BAD_URL;
  std::snprintf(info->_name, sizeof info->_name, "%s", name.c_str());
  return 0;
}

// Has no gate call, so it works unloaded and on the fake's threads. Name and size are each
// optional: a null name_len skips the name, a null size skips the size. The name is handled first,
// and an error there returns with *size untouched.
int FakeKom::kom_get_file_name_and_size_from_url(const char* url, u32 url_len, char* name,
                                                 u32* name_len, u64* size) {
  FAKE_ENTER(fakekom::text_n(url, url_len), num(url_len), ptr(name),
             name_len ? num(*name_len) : "(null)", ptr(size));
  if (!url || url_len == 0) return KOM_ERR_INVALID_ARGUMENT;
  const std::string u(url, strnlen(url, url_len));
  if (name_len) {
    const std::string n = name_of_url(u);
    if (n.empty()) return KOM_ERR_BAD_NAME;
    // *name_len is the room on entry. If that is too small it becomes the room needed with the
    // zero byte, on success the length without it: for "a.zip" a buffer of 4 gets 6 back, one of 6
    // gets 5. A null name can be used to ask for the room.
    if (!name || *name_len < n.size() + 1) {
      *name_len = static_cast<u32>(n.size() + 1);
      return KOM_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(name, n.c_str(), n.size() + 1);
    *name_len = static_cast<u32>(n.size());
  }
  if (size) {
    *size = 0;
    std::lock_guard<std::mutex> g(lock_);
    auto it = scenario_.url_sizes.find(u);
    // The name, if asked for, is already written at this point; KOM_ERR_NO_SIZE says just that the
    // scenario has no size for this exact URL.
    if (it == scenario_.url_sizes.end()) return KOM_ERR_NO_SIZE;
    *size = it->second;
  }
  return 0;
}

const char* FakeKom::kom_get_http_header_value(const t_ko_http_resp_header* header, u32 kind) {
  // Holds the text of the numeric kinds. The pointer returned for them is overwritten by the next
  // numeric kind asked for on the same thread; for the other kinds the pointer leads into the
  // caller's header and lasts as long as that does.
  thread_local char number[32];
  FAKE_ENTER_OR(nullptr, ptr(header), num(kind));
  if (!header) return nullptr;
  const char* value = nullptr;
  switch (kind) {
    case KOM_HTTP_HEADER_STATUS:
      std::snprintf(number, sizeof number, "%u", header->_status_code);
      value = number;
      break;
    case KOM_HTTP_HEADER_LAST_MODIFIED:
      value = header->_last_modified;
      break;
    case KOM_HTTP_HEADER_SET_COOKIE:
      value = header->_set_cookie;
      break;
    case KOM_HTTP_HEADER_CONTENT_ENCODING:
      value = header->_content_encoding;
      break;
    case KOM_HTTP_HEADER_CONTENT_LENGTH: {
      const u64 length = header->_content_length;
      std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(length));
      value = number;
      break;
    }
    default:
      return nullptr;
  }
  // A header the answer did not carry is an empty field and answers null. The numeric kinds are
  // not empty, so a length of 0 comes back as "0".
  return value[0] != '\0' ? value : nullptr;
}

int FakeKom::kom_nubisk_is_url_downloadable(const char* url) {
  FAKE_ENTER_OR(0, text(url));
  // A URL needs at least 10 characters here, one more than kMinHttpUrlLen asks of the HTTP calls.
  if (!url || std::strlen(url) <= 9) return 0;
  std::lock_guard<std::mutex> g(lock_);
  for (const std::string& pattern : scenario_.downloadable)
    if (fnmatch(pattern.c_str(), url, 0) == 0) return 1;
  return 0;
}

// ---- HTTP ----

void FakeKom::start_http(Thread thread, const std::string& url, const char* post_data,
                         u32 post_len, t_ko_http_callback callback, void* user_data,
                         const std::string& file, u32* handle) {
  // What the queued events of one request share. Each closure that uses it holds a shared_ptr, so
  // the header and body pointers given to the callback stay valid while that event runs, and a
  // later seed() does not change a request under way.
  struct Run {
    fakekom::HttpAnswer answer;
    t_ko_http_resp_header header{};
    std::string file;
  };
  auto run = std::make_shared<Run>();
  run->answer.url = url;
  // Status for a URL the scenario does not list. When the scenario lists a URL twice the loop
  // below keeps the last entry.
  run->answer.status = 404;
  for (const fakekom::HttpAnswer& a : scenario_.http)
    if (a.url == url) run->answer = a;
  run->file = file;
  const fakekom::HttpAnswer& a = run->answer;
  run->header._status_code = a.status;
  std::snprintf(run->header._last_modified, sizeof run->header._last_modified, "%s",
                a.last_modified.c_str());
  std::snprintf(run->header._set_cookie, sizeof run->header._set_cookie, "%s",
                a.set_cookie.c_str());
  std::snprintf(run->header._content_encoding, sizeof run->header._content_encoding, "%s",
                a.content_encoding.c_str());
  run->header._content_length = a.body.size();
  // The handle is written before any event is queued, so a callback finds the caller's handle
  // already set.
  const u32 id = next_handle_++;
  *handle = id;

  // Copies the id and user pointer, since the closures below run after this function has returned.
  auto event = [id, user_data](u32 type) {
    t_ko_http_event e{};
    e._request_id = id;
    e._user_data = user_data;
    e._type = type;
    return e;
  };
  // Event order is SENT, HEADER, RECEIVED for each piece, FINISHED; a request with an error gets
  // FINISHED alone. The post data is not copied, so the caller must keep its buffer until SENT has
  // been delivered.
  if (post_data && a.error == 0) {
    post(thread, [=] {
      t_ko_http_event e = event(KO_HTTP_EVENT_SENT);
      e._send_buffer = const_cast<char*>(post_data);
      e._sent_length = post_len;
      callback(&e);
    });
  }
  if (a.error == 0) {
    post(thread, [=] {
      t_ko_http_event e = event(KO_HTTP_EVENT_HEADER);
      e._header = &run->header;
      callback(&e);
    });
    // A request that writes to a file gets no RECEIVED events, and neither does an empty body.
    for (size_t at = 0; file.empty() && at < a.body.size(); at += kHttpPiece) {
      post(thread, [=] {
        t_ko_http_event e = event(KO_HTTP_EVENT_RECEIVED);
        e._data = run->answer.body.data() + at;
        e._data_length = static_cast<u32>(std::min<size_t>(kHttpPiece, run->answer.body.size() - at));
        callback(&e);
      });
    }
  }
  // Queued for failed requests too, so a caller can always wait for it. The file is written and
  // closed here, before the callback runs, so the application can open it from the callback. The
  // HTTP status is not looked at: the body of a 404 is written as well.
  post(thread, [=] {
    t_ko_http_event e = event(KO_HTTP_EVENT_FINISHED);
    e._result = run->answer.error;
    if (e._result == 0 && !run->file.empty()) {
      FILE* f = std::fopen(run->file.c_str(), "wb");
      const std::string& body = run->answer.body;
      const bool written = f && std::fwrite(body.data(), 1, body.size(), f) == body.size();
      // Buffered bytes may reach the disk only on closing, so a failed fclose counts as a failed
      // write. A file that cannot be opened or is written short gives -1 through written.
      if (f && std::fclose(f) != 0) e._result = -1;
      if (!written) e._result = -1;
    }
    callback(&e);
  });
}

// fn is the name of the public function, so gate sees the call that was made and not this helper.
// The URL is taken by its length and needs no zero byte. A network that is not up fails the call
// itself with -1, and no event follows.
int FakeKom::http_request(const char* fn, const char* url, u32 url_len,
                          t_ko_http_callback callback, void* user_data, const char* post_data,
                          u32 post_len, u32* handle) {
  const bool ok = url && url_len >= kMinHttpUrlLen && callback && handle;
  if (int r = gate(fn, ok, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (network_ != 2) return -1;
  start_http(Thread::engine, std::string(url, url_len), post_data, post_len, callback, user_data,
             "", handle);
  return 0;
}

int FakeKom::kom_http_get(const t_kom_http_get_para* request, u32* handle) {
  const bool given = request != nullptr;
  FAKE_ENTER(given ? field("url", bytes(request->_url, request->_url ? request->_url_len : 0)) : "(null)",
             given ? field("cookie", bytes(request->_cookie, request->_cookie ? request->_cookie_len : 0)) : "",
             given ? field("timeout", num(request->_timeout)) : "", ptr(handle));
  // A null request is passed on as a null URL, so that gate alone decides the answer and an
  // unloaded fake still answers -1 before the arguments count.
  if (!given) return http_request(__func__, nullptr, 0, nullptr, nullptr, nullptr, 0, handle);
  return http_request(__func__, request->_url, request->_url_len, request->_callback,
                      request->_user_data, nullptr, 0, handle);
}

int FakeKom::kom_http_post(const t_kom_http_post_para* request, u32* handle) {
  const bool given = request != nullptr;
  FAKE_ENTER(given ? field("url", bytes(request->_url, request->_url ? request->_url_len : 0)) : "(null)",
             given ? field("data", bytes(request->_post_data, request->_post_data ? request->_post_data_len : 0)) : "",
             given ? field("content_len", num(request->_content_len)) : "", ptr(handle));
  if (!given) return http_request(__func__, nullptr, 0, nullptr, nullptr, nullptr, 0, handle);
  // start_http sends the SENT event when its data pointer is set. Replacing null by "" keeps that
  // event for a post without data, and tells it apart from a get.
  return http_request(__func__, request->_url, request->_url_len, request->_callback,
                      request->_user_data, request->_post_data ? request->_post_data : "",
                      request->_post_data_len, handle);
}

int FakeKom::kom_http_get_file(const t_kom_http_get_file_para* request, u32* handle) {
  const bool given = request != nullptr;
  FAKE_ENTER(given ? field("url", bytes(request->_url, request->_url ? request->_url_len : 0)) : "(null)",
             given ? field("path", fixed(request->_file_path)) : "",
             given ? field("name", fixed(request->_file_name)) : "", ptr(handle));
  // The two length fields are just tested for being non-zero; the texts themselves are read from
  // the fixed arrays up to their zero byte.
  const bool ok = given && request->_url && request->_url_len >= kMinHttpUrlLen &&
                  request->_callback && request->_file_path_len > 0 &&
                  request->_file_name_len > 0 && handle;
  if (int r = gate(__func__, ok, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (network_ != 2) return -1;
  std::string dir = fixed(request->_file_path);
  // "/tmp" and "/tmp/" both give "/tmp/a.bin" for the name "a.bin". The directory is not created,
  // so a missing one shows up as result -1 in the FINISHED event.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  start_http(Thread::service, std::string(request->_url, request->_url_len), nullptr, 0,
             request->_callback, request->_user_data, dir + fixed(request->_file_name), handle);
  return 0;
}

// ---- account ----

int FakeKom::kom_member_set_callback_func(t_kom_member_callback callback) {
  FAKE_ENTER(ptr(reinterpret_cast<const void*>(callback)));
  if (int r = gate(__func__, callback != nullptr, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  member_cb_ = callback;
  return 0;
}

// Returns 0 as soon as the login is accepted; whether it succeeded is told by the member callback.
// Until that has been run the state stays 1, and another login or a logout answers
// kErrMemberState.
int FakeKom::kom_member_login(const char* user, const char* password) {
  FAKE_ENTER(text(user), text(password));
  if (int r = gate(__func__, user && password, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (member_state_ != 0) return fakekom::kErrMemberState;
  member_state_ = 1;
  s32 code = scenario_.member.wrong_password_code;
  // A code listed for the user goes before the password check: with code 0 the login succeeds with
  // any password, with another code it fails even with the right one. Users not listed must match
  // the scenario's member by name and password.
  auto scripted = scenario_.login_codes.find(user);
  if (scripted != scenario_.login_codes.end()) {
    code = scripted->second;
  } else if (scenario_.member.present && fixed(scenario_.member.info._name) == user &&
             scenario_.member.password == password) {
    code = 0;
  }
  // Taken at the login, so replacing the callback afterwards does not affect a login under way.
  const t_kom_member_callback callback = member_cb_;
  const bool avatar = scenario_.member.info._avatar_path[0] != '\0';
  post(Thread::service, [this, callback, code, avatar] {
    {
      // The lock covers just the state change and is released before the callback, which may call
      // back into the fake; holding it there would deadlock. The state is set first, so other
      // threads see the new state by the time the callback runs.
      std::lock_guard<std::mutex> l(lock_);
      member_state_ = code == 0 ? 2 : 0;
    }
    if (!callback) return;
    // First value 0 for success and 1 for failure, with the code second. A success is followed by
    // a call with 2 when the member has an avatar path.
    callback(code == 0 ? 0 : 1, code);
    if (code == 0 && avatar) callback(2, 0);
  });
  return 0;
}

int FakeKom::kom_member_logout() {
  FAKE_ENTER();
  if (int r = gate(__func__, true, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  // Works from the logged-in state alone, takes effect at once and queues no callback.
  if (member_state_ != 2) return fakekom::kErrMemberState;
  member_state_ = 0;
  return 0;
}

int FakeKom::kom_member_get_info(tagKOM_MEMBER_INFO* info) {
  FAKE_ENTER(ptr(info));
  if (int r = gate(__func__, info != nullptr, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (member_state_ != 2) return fakekom::kErrMemberState;
  *info = scenario_.member.info;
  return 0;
}

// ---- cloud ----

bool FakeKom::cloud_ready() const { return cloud_user_ != 0; }

// Call with lock_ held. The pointer leads into cloud_tasks_ and is good only until the lock is
// released or the vector changes.
fakekom::CloudTask* FakeKom::cloud_task(u64 id) {
  for (fakekom::CloudTask& t : cloud_tasks_)
    if (t.info._task_id == id) return &t;
  return nullptr;
}

// Same rule as cloud_task: needs lock_, and both pointers lead into cloud_tasks_. *parent is
// written just when a sub-file is found.
const t_enb_file_info* FakeKom::cloud_sub_file(u64 id, const fakekom::CloudTask** parent) const {
  for (const fakekom::CloudTask& t : cloud_tasks_) {
    for (const t_enb_file_info& f : t.files) {
      if (f._file_id == id) {
        if (parent) *parent = &t;
        return &f;
      }
    }
  }
  return nullptr;
}

int FakeKom::kom_nubisk_set_user_info(u64 user_id, const char* name, const char* new_no,
                                      s32 vip_level, const char* session_id) {
  FAKE_ENTER(num(user_id), text(name), text(new_no), snum(vip_level), text(session_id));
  if (int r = gate(__func__, user_id != 0, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  cloud_user_ = user_id;
  // Each call starts again from the scenario's tasks, so those created, deleted or extended since
  // are reset. The jump key and the scanned pages are kept.
  cloud_tasks_ = scenario_.cloud_tasks;
  bt_lists_known_.clear();
  return 0;
}

int FakeKom::kom_nubisk_set_jumpkey(const char* jumpkey, u32 length) {
  FAKE_ENTER(bytes(jumpkey, jumpkey ? length : 0), num(length));
  if (int r = gate(__func__, jumpkey && length != 0, true)) return r;
  // Checked after gate, so an overlong key gets the same kind of refusal only once the fake is
  // loaded. Creating, deleting and delaying tasks need a key set here.
  if (length > 512) return KOM_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(lock_);
  jumpkey_.assign(jumpkey, length);
  return 0;
}

int FakeKom::kom_nubisk_logout() {
  FAKE_ENTER();
  if (int r = gate(__func__, true, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  cloud_user_ = 0;
  // A task list callback still queued at this point runs all the same and then reports an empty
  // list.
  cloud_tasks_.clear();
  jumpkey_.clear();
  return 0;
}

int FakeKom::kom_nubisk_get_task_list(const t_enb_task_list_req* request, u32* action_id) {
  FAKE_ENTER(request ? field("offset", num(request->_offset)) : "(null)",
             request ? field("count", num(request->_count)) : "", ptr(action_id));
  if (int r = gate(__func__, request && action_id, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (!cloud_ready()) return -1;
  // One list request at a time: the flag is cleared when the queued callback runs, so with
  // callbacks held a second request stays KOM_ERR_BUSY until the release.
  if (task_list_in_flight_) return KOM_ERR_BUSY;
  task_list_in_flight_ = true;
  const u32 action = next_action_++;
  *action_id = action;
  const t_enb_task_list_callback callback = request->_callback;
  void* user_data = request->_user_data;
  post(Thread::service, [this, action, callback, user_data] {
    std::vector<t_enb_task_info> tasks;
    t_enb_task_list_resp resp{};
    {
      std::lock_guard<std::mutex> l(lock_);
      task_list_in_flight_ = false;
      // The list is read when the callback runs, not when it was asked for, so a task created in
      // between is included. The request's offset and count are logged but do not narrow the
      // answer.
      for (const fakekom::CloudTask& t : cloud_tasks_) tasks.push_back(t.info);
      resp._total_space = scenario_.total_space;
      resp._available_space = scenario_.available_space;
    }
    resp._action_id = action;
    resp._user_data = user_data;
    resp._total_num = resp._list_num = static_cast<u32>(tasks.size());
    // Points into a local vector: the callback must copy what it wants to keep.
    resp._tasks = tasks.data();
    if (callback) callback(&resp);
  });
  return 0;
}

int FakeKom::kom_nubisk_get_task_ids_by_state(s32 state, u64* ids, u32* count) {
  FAKE_ENTER(snum(state), ptr(ids), count ? num(*count) : "(null)");
  if (int r = gate(__func__, count != nullptr, true)) return r;
  fakekom::clear_array(ids, count);
  std::lock_guard<std::mutex> g(lock_);
  std::vector<u64> found;
  for (const fakekom::CloudTask& t : cloud_tasks_) {
    const bool finished = t.info._status == 3;
    // State 0 takes all tasks, 1 those with a status below 3, 2 those with status 3. A status
    // above 3 therefore shows up under 0 alone.
    if (state == 0 || (state == 1 && t.info._status < 3) || (state == 2 && finished))
      found.push_back(t.info._task_id);
  }
  std::sort(found.begin(), found.end());
  // *count is the array's room on entry and the full number on return: with 5 tasks and room for
  // 2, two ids are written and *count becomes 5. Sorting first makes those two the lowest ids.
  fakekom::give_ids(found, ids, count);
  return 0;
}

// Accepts the id of a task or of a BitTorrent sub-file, and tries the tasks first. A sub-file is
// shown as a task record of type 6, built from its own fields plus the days left of its parent.
int FakeKom::kom_nubisk_get_task_info(u64 task_id, t_enb_task_info* info) {
  FAKE_ENTER(num(task_id), ptr(info));
  if (int r = gate(__func__, task_id != 0 && info, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (const fakekom::CloudTask* t = cloud_task(task_id)) {
    *info = t->info;
  } else {
    const fakekom::CloudTask* parent = nullptr;
    const t_enb_file_info* f = cloud_sub_file(task_id, &parent);
    if (!f) return KOM_ERR_NO_SUCH_TASK;
    std::memset(info, 0, sizeof *info);
    info->_task_id = f->_file_id;
    info->_res_type = 6;
    info->_status = f->_status;
    // Each copy takes the size of the target field, so the matching arrays of the two records must
    // be of the same size.
    std::memcpy(info->_name, f->_name, sizeof info->_name);
    info->_file_size = f->_file_size;
    info->_progress = f->_progress;
    std::memcpy(info->_suffix, f->_suffix, sizeof info->_suffix);
    std::memcpy(info->_cid, f->_cid, sizeof info->_cid);
    std::memcpy(info->_gcid, f->_gcid, sizeof info->_gcid);
    info->_playable = f->_playable;
    std::memcpy(info->_nubisk_url, f->_nubisk_url, sizeof info->_nubisk_url);
    std::memcpy(info->_cookie, f->_cookie, sizeof info->_cookie);
    info->_left_days = parent->info._left_days;
  }
  // These two defaults change the caller's copy, not the stored task.
  if (info->_name[0] == '\0') std::snprintf(info->_name, sizeof info->_name, "Unknown file name");
  if (info->_left_days < 1) info->_left_days = 1;
  return 0;
}

int FakeKom::kom_nubisk_get_bt_task_file_list(const t_enb_bt_file_list_req* request,
                                              u32* action_id) {
  FAKE_ENTER(request ? field("task_id", num(request->_task_id)) : "(null)", ptr(action_id));
  if (int r = gate(__func__, request && action_id, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (!cloud_ready()) return -1;
  const fakekom::CloudTask* task = cloud_task(request->_task_id);
  if (!task) return KOM_ERR_NO_SUCH_TASK;
  // operator[] adds a false entry for a task not asked about before, so the first request gets a
  // fresh action id and later ones kAnsweredFromCache. The mark is set at the request, even if its
  // callback is still held.
  const bool cached = bt_lists_known_[request->_task_id];
  bt_lists_known_[request->_task_id] = true;
  const u32 action = cached ? kAnsweredFromCache : next_action_++;
  *action_id = action;
  const u64 task_id = request->_task_id;
  // Unlike the task list, the files are copied at the request and the callback reports them as
  // they were then. The closure is mutable because resp._files needs a non-const pointer to its
  // copy.
  std::vector<t_enb_file_info> files = task->files;
  const t_enb_bt_file_list_callback callback = request->_callback;
  void* user_data = request->_user_data;
  post(Thread::service, [action, task_id, files, callback, user_data]() mutable {
    t_enb_bt_file_list_resp resp{};
    resp._action_id = action;
    resp._task_id = task_id;
    resp._user_data = user_data;
    resp._total_num = resp._list_num = static_cast<u32>(files.size());
    resp._files = files.data();
    if (callback) callback(&resp);
  });
  return 0;
}

int FakeKom::kom_nubisk_get_bt_sub_file_ids_by_state(u64 task_id, s32 state, u64* ids,
                                                     u32* count) {
  FAKE_ENTER(num(task_id), snum(state), ptr(ids), count ? num(*count) : "(null)");
  if (int r = gate(__func__, task_id != 0 && count, true)) return r;
  fakekom::clear_array(ids, count);
  std::lock_guard<std::mutex> g(lock_);
  const fakekom::CloudTask* task = cloud_task(task_id);
  if (!task) return KOM_ERR_NO_SUCH_TASK;
  std::vector<u64> found;
  for (const t_enb_file_info& f : task->files)
    if (state == 0 || (state == 1 && f._status < 3) || (state == 2 && f._status == 3))
      found.push_back(f._file_id);
  std::sort(found.begin(), found.end());
  fakekom::give_ids(found, ids, count);
  return 0;
}

int FakeKom::kom_nubisk_get_bt_sub_file_info(u64 task_id, u64 file_id, t_enb_file_info* info) {
  FAKE_ENTER(num(task_id), num(file_id), ptr(info));
  if (int r = gate(__func__, task_id != 0 && info, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  const fakekom::CloudTask* task = cloud_task(task_id);
  if (!task) return KOM_ERR_NO_SUCH_TASK;
  for (const t_enb_file_info& f : task->files) {
    if (f._file_id == file_id) {
      *info = f;
      return 0;
    }
  }
  // A missing file gives the same code as a missing task, so the caller cannot tell the two apart
  // by it.
  return KOM_ERR_NO_SUCH_TASK;
}

int FakeKom::kom_nubisk_get_screenshot(const t_enb_screenshot_req* request, u32* action_id) {
  const bool given = request != nullptr;
  FAKE_ENTER(given ? field("gcids", bytes(request->_gcids, request->_gcids ? request->_gcid_num * 20 : 0)) : "(null)",
             given ? field("path", text(request->_file_path)) : "",
             given ? field("force", num(request->_skip_existing_check)) : "", ptr(action_id));
  const bool ok = given && request->_gcid_num != 0 && request->_gcids && request->_file_path &&
                  action_id;
  if (int r = gate(__func__, ok, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (!cloud_ready()) return -1;
  const u32 action = next_action_++;
  *action_id = action;
  std::string dir(request->_file_path, strnlen(request->_file_path, 511));
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // Exactly 1 forces a rewrite; with another value a file that is already there is kept and
  // reported as result 0.
  const bool force = request->_skip_existing_check == 1;
  const t_enb_screenshot_callback callback = request->_callback;
  void* user_data = request->_user_data;
  // One callback for each gcid, all with the same action id: a request for 3 gcids gets 3
  // callbacks with _gcid_num 1. The 20 bytes are copied, as the caller's array may be gone when
  // the closure runs.
  for (u32 i = 0; i < request->_gcid_num; ++i) {
    std::vector<u8> gcid(request->_gcids + i * 20, request->_gcids + i * 20 + 20);
    // The file name is the gcid as 40 upper-case hex digits.
    const std::string path = dir + hex_upper(gcid.data(), 20) + ".jpg";
    post(Thread::service, [=] {
      s32 result = 0;
      FILE* existing = force ? nullptr : std::fopen(path.c_str(), "rb");
      if (existing) {
        std::fclose(existing);
      } else if (FILE* f = std::fopen(path.c_str(), "wb")) {
        static const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
        if (std::fwrite(jpeg, 1, sizeof jpeg, f) != sizeof jpeg) result = -1;
        if (std::fclose(f) != 0) result = -1;
      } else {
        result = -1;
      }
      t_enb_screenshot_resp resp{};
      resp._action_id = action;
      resp._user_data = user_data;
      std::snprintf(resp._file_path, sizeof resp._file_path, "%s", path.c_str());
      // The gcid and result pointers lead to data of this closure and last for the callback alone.
      resp._gcid_num = 1;
      resp._gcids = gcid.data();
      resp._results = &result;
      resp._started_num = resp._finished_num = 1;
      if (callback) callback(&resp);
    });
  }
  return 0;
}

int FakeKom::kom_nubisk_get_vod_url(const t_enb_vod_url_req* request, u32* action_id) {
  FAKE_ENTER(request ? field("video_type", num(request->_video_type)) : "(null)",
             request ? field("gcid", hex_upper(request->_gcid, 20)) : "", ptr(action_id));
  if (int r = gate(__func__, request && action_id, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (!cloud_ready()) return -1;
  const u32 action = next_action_++;
  *action_id = action;
  auto resp = std::make_shared<t_enb_vod_url_resp>();
  resp->_action_id = action;
  resp->_user_data = request->_user_data;
  // The result for a gcid no cloud task has. It reaches the caller through the callback, while the
  // call itself still answers 0.
  resp->_result = KOM_ERR_NO_SUCH_TASK;
  std::memcpy(resp->_cid, request->_cid, 20);
  std::memcpy(resp->_gcid, request->_gcid, 20);
  auto fill = [&](s32 result, u64 size, const char* url) {
    resp->_result = result;
    resp->_normal_file_size = resp->_high_file_size = size;
    std::snprintf(resp->_normal_url, sizeof resp->_normal_url, "%s", url);
    std::snprintf(resp->_high_url, sizeof resp->_high_url, "%s", url);
  };
  // Tasks and sub-files are both compared, and a later match replaces an earlier one. A sub-file
  // takes its own size and URL but its task's vod_result. Normal and high quality get the same
  // values.
  for (const fakekom::CloudTask& t : cloud_tasks_) {
    if (std::memcmp(t.info._gcid, request->_gcid, 20) == 0)
      fill(t.vod_result, t.info._file_size, t.info._nubisk_url);
    for (const t_enb_file_info& f : t.files)
      if (std::memcmp(f._gcid, request->_gcid, 20) == 0)
        fill(t.vod_result, f._file_size, f._nubisk_url);
  }
  const t_enb_vod_url_callback callback = request->_callback;
  post(Thread::service, [resp, callback] {
    if (callback) callback(resp.get());
  });
  return 0;
}

// Call with lock_ held and after the checks for user, jump key and duplicates, as none of them is
// made here. The task is in the list when the call returns; the callback just reports it.
int FakeKom::cloud_add_task(fakekom::CloudTask task, void* user_data,
                            t_enb_create_task_callback callback, u32* action_id) {
  u64 id = 1;
  // One above the highest id in use, starting at 1: with tasks 3 and 7 the new one is 8, and its
  // sub-files become 8001, 8002 and so on.
  for (const fakekom::CloudTask& t : cloud_tasks_) id = std::max(id, t.info._task_id + 1);
  task.info._task_id = id;
  task.info._status = 1;
  task.info._left_days = 7;
  for (size_t i = 0; i < task.files.size(); ++i) task.files[i]._file_id = id * 1000 + i + 1;
  cloud_tasks_.push_back(task);
  const u32 action = next_action_++;
  *action_id = action;
  post(Thread::service, [action, id, user_data, callback] {
    t_enb_create_task_resp resp{};
    resp._action_id = action;
    resp._user_data = user_data;
    resp._task_id = id;
    resp._task_status = 1;
    if (callback) callback(&resp);
  });
  return 0;
}

int FakeKom::kom_nubisk_create_task(const t_enb_create_task_req* request, u32* action_id) {
  FAKE_ENTER(request ? field("url", fixed(request->_url)) : "(null)",
             request ? field("name", fixed(request->_title)) : "", ptr(action_id));
  if (int r = gate(__func__, request && action_id, true)) return r;
  const std::string url = fixed(request->_url);
  const std::string name = fixed(request->_title);
  // Empty texts are refused before the user and the jump key are looked at, so this code is
  // answered even with nobody signed in.
  if (url.empty() || name.empty()) return KOM_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(lock_);
  if (!cloud_ready()) return -1;
  if (jumpkey_.empty()) return fakekom::kErrNoJumpKey;
  for (const fakekom::CloudTask& t : cloud_tasks_)
    if (t.source == url) return KOM_ERR_TASK_EXIST;
  fakekom::CloudTask task;
  task.source = url;
  std::snprintf(task.info._name, sizeof task.info._name, "%s", name.c_str());
  return cloud_add_task(task, request->_user_data, request->_callback, action_id);
}

int FakeKom::kom_nubisk_create_bt_task(const t_enb_create_bt_task_req* request,
                                       u32* action_id) {
  FAKE_ENTER(request ? field("title", text(request->_title)) : "(null)",
             request ? field("seed", text(request->_seed_path)) : "",
             request ? field("magnet", text(request->_magnet_url)) : "", ptr(action_id));
  if (int r = gate(__func__, request && action_id, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  fakekom::CloudTask task;
  // Type 5 marks a BitTorrent task; the duplicate check below compares tasks of this type alone.
  task.info._res_type = 5;
  std::string title = request->_title ? request->_title : "";
  // A seed path goes before a magnet link when both are given. The source is read before the user
  // and key checks, so an unknown torrent answers KOM_ERR_INVALID_ARGUMENT even without a user.
  if (request->_seed_path && request->_seed_path[0] != '\0') {
    const std::string p = request->_seed_path;
    const fakekom::Torrent* found = find_torrent(scenario_.torrents, p);
    if (!found) return KOM_ERR_INVALID_ARGUMENT;
    // The info hash is kept in _cid, where the duplicate check and
    // kom_nubisk_get_task_id_by_eigenvalue look for it.
    std::memcpy(task.info._cid, found->info_hash, 20);
    if (title.empty()) title = found->title;
    for (const auto& [name, size] : found->files) {
      // The file ids stay 0 here; cloud_add_task gives them out once the task's own id is known.
      t_enb_file_info f{};
      std::snprintf(f._name, sizeof f._name, "%s", name.c_str());
      f._file_size = size;
      f._status = 1;
      task.files.push_back(f);
      task.info._file_size += size;
    }
    task.source = p;
  } else {
    std::string name;
    u64 size = 0;
    if (!request->_magnet_url || !parse_magnet(request->_magnet_url, &name, &size, task.info._cid))
      return KOM_ERR_INVALID_ARGUMENT;
    if (title.empty()) title = name;
    // A magnet link tells no file list, so such a task has a size but no sub-files, and _total_num
    // becomes 0.
    task.info._file_size = size;
    task.source = request->_magnet_url;
  }
  if (!cloud_ready()) return -1;
  if (jumpkey_.empty()) return fakekom::kErrNoJumpKey;
  for (const fakekom::CloudTask& t : cloud_tasks_)
    if (t.info._res_type == 5 && std::memcmp(t.info._cid, task.info._cid, 20) == 0)
      return KOM_ERR_TASK_EXIST;
  std::snprintf(task.info._name, sizeof task.info._name, "%s", title.c_str());
  task.info._total_num = static_cast<u32>(task.files.size());
  return cloud_add_task(task, request->_user_data, request->_callback, action_id);
}

int FakeKom::kom_nubisk_delete_task(u64 task_id, s32 task_type,
                                    t_enb_delete_task_callback callback, u32* action_id) {
  FAKE_ENTER(num(task_id), snum(task_type), ptr(reinterpret_cast<const void*>(callback)),
             ptr(action_id));
  if (int r = gate(__func__, task_id != 0 && callback && action_id, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (!cloud_ready()) return -1;
  if (jumpkey_.empty()) return fakekom::kErrNoJumpKey;
  if (!cloud_task(task_id)) return KOM_ERR_NO_SUCH_TASK;
  const u32 action = next_action_++;
  *action_id = action;
  // The task is checked now but erased when the closure runs. Until then it is still listed, and
  // with callbacks held a second delete of it is accepted too. The callback needs no null test, as
  // gate has refused a null one.
  post(Thread::service, [this, action, task_id, task_type, callback] {
    {
      std::lock_guard<std::mutex> l(lock_);
      cloud_tasks_.erase(std::remove_if(cloud_tasks_.begin(), cloud_tasks_.end(),
                                        [&](const fakekom::CloudTask& t) {
                                          return t.info._task_id == task_id;
                                        }),
                         cloud_tasks_.end());
    }
    t_enb_delete_task_resp resp{};
    resp._action_id = action;
    resp._value = static_cast<u32>(task_type);
    callback(&resp);
  });
  return 0;
}

int FakeKom::kom_nubisk_delay_task(u64 task_id, s32 task_type, t_enb_delay_task_callback callback,
                                   u32* action_id) {
  FAKE_ENTER(num(task_id), snum(task_type), ptr(reinterpret_cast<const void*>(callback)),
             ptr(action_id));
  if (int r = gate(__func__, task_id != 0 && callback && action_id, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  if (!cloud_ready()) return -1;
  if (jumpkey_.empty()) return fakekom::kErrNoJumpKey;
  fakekom::CloudTask* task = cloud_task(task_id);
  if (!task) return KOM_ERR_NO_SUCH_TASK;
  // Takes effect at the call, not at the callback: a new task with 7 days has 14 at once. The
  // callback reports the value as it was after this call, even if another delay follows before it
  // runs.
  task->info._left_days += 7;
  const u32 days = task->info._left_days;
  const u32 action = next_action_++;
  *action_id = action;
  post(Thread::service, [action, task_type, days, callback] {
    t_enb_delay_task_resp resp{};
    resp._action_id = action;
    resp._value = static_cast<u32>(task_type);
    resp._left_days = days;
    callback(&resp);
  });
  return 0;
}

int FakeKom::kom_nubisk_get_task_id_by_eigenvalue(const t_enb_eigenvalue_key* key, u64* task_id) {
  FAKE_ENTER(key ? field("kind", num(key->_kind)) : "(null)",
             key ? field("url", bytes(key->_url, key->_url ? key->_url_len : 0)) : "",
             key ? field("hex", fixed(key->_hex)) : "", ptr(task_id));
  if (int r = gate(__func__, key && task_id, true)) return r;
  *task_id = 0;
  std::lock_guard<std::mutex> g(lock_);
  // No cloud tasks at all is an error, whereas a search without a match answers 0 with *task_id 0.
  // Callers must look at the id and not just at the code.
  if (cloud_tasks_.empty()) return KOM_ERR_NO_EIGENVALUE;
  u8 hash[20];
  // Kind 1 searches by hash, kind 4 by the source URL; other kinds match nothing. hash is filled
  // just when by_hash is true, so it must not be read otherwise.
  const bool by_hash = key->_kind == 1 && fakekom::hex_to_bytes20(fixed(key->_hex), hash);
  const std::string url = key->_url ? std::string(key->_url, key->_url_len) : "";
  for (const fakekom::CloudTask& t : cloud_tasks_) {
    if ((by_hash && std::memcmp(t.info._cid, hash, 20) == 0) ||
        (key->_kind == 4 && !url.empty() && t.source == url)) {
      *task_id = t.info._task_id;
      break;
    }
  }
  return 0;
}

int FakeKom::kom_nubisk_get_space(u64* total, u64* available) {
  FAKE_ENTER(ptr(total), ptr(available));
  if (int r = gate(__func__, total && available, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  *total = cloud_ready() ? scenario_.total_space : 0;
  *available = cloud_ready() ? scenario_.available_space : 0;
  return 0;
}

const char* FakeKom::kom_nubisk_get_cookie() {
  thread_local char cookie[1024];
  // Clears the text of the previous call on this thread, even when this call then answers null. A
  // returned cookie therefore lasts until the next call on the same thread.
  std::memset(cookie, 0, sizeof cookie);
  FAKE_ENTER_OR(nullptr);
  if (gate(__func__, true, true) != 0) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  if (!cloud_ready() || scenario_.cookie.empty()) return nullptr;
  std::snprintf(cookie, sizeof cookie, "%s", scenario_.cookie.c_str());
  return cookie;
}

int FakeKom::kom_nubisk_get_downloadable_url_from_webpage(const char* page_url, s32 user_data,
                                                          t_enb_page_scan_callback callback,
                                                          u32* action_id) {
  FAKE_ENTER(text(page_url), snum(user_data), ptr(reinterpret_cast<const void*>(callback)),
             ptr(action_id));
  const bool ok = page_url && std::strlen(page_url) >= kMinHttpUrlLen && action_id;
  if (int r = gate(__func__, ok, true)) return r;
  const std::string url = page_url;
  if (url.size() > kMaxPageUrlLen || !is_http(url)) return KOM_ERR_BAD_URL;
  std::lock_guard<std::mutex> g(lock_);
  // Adds the page with state 0 when it is new. The state goes to 1 while the scan's callback is
  // queued and to 2 once it runs. The reference stays valid, since std::map does not move its
  // entries.
  int& state = pages_[url];
  // A repeat while the scan is pending is refused. After it, a repeat is accepted with
  // kAnsweredFromCache, keeps state 2 and gets its callback again.
  if (state == 1) return KOM_ERR_BUSY;
  const u32 action = state == 2 ? kAnsweredFromCache : next_action_++;
  *action_id = action;
  state = state == 2 ? 2 : 1;
  post(Thread::service, [this, url, user_data, callback, action] {
    t_enb_page_scan_resp resp{};
    {
      std::lock_guard<std::mutex> l(lock_);
      // A page the scenario does not know also counts as scanned, with 0 links.
      pages_[url] = 2;
      for (const fakekom::Page& p : scenario_.pages)
        if (p.url == url) resp._url_num = static_cast<u32>(p.links.size());
    }
    resp._action_id = action;
    resp._user_data = user_data;
    std::snprintf(resp._page_url, sizeof resp._page_url, "%s", url.c_str());
    if (callback) callback(&resp);
  });
  return 0;
}

int FakeKom::kom_nubisk_get_downloadable_url_ids(const char* page_url, u32* ids, u32* count) {
  FAKE_ENTER(text(page_url), ptr(ids), count ? num(*count) : "(null)");
  const bool ok = page_url && std::strlen(page_url) >= kMinHttpUrlLen && count;
  if (int r = gate(__func__, ok, true)) return r;
  fakekom::clear_array(ids, count);
  std::lock_guard<std::mutex> g(lock_);
  auto scanned = pages_.find(page_url);
  // The ids are given only after the scan's callback has started; before that the page answers
  // KOM_ERR_BAD_URL, as an unknown one does.
  if (scanned == pages_.end() || scanned->second != 2) return KOM_ERR_BAD_URL;
  std::vector<u32> found;
  for (const fakekom::Page& p : scenario_.pages)
    if (p.url == page_url)
      for (const t_enb_downloadable_url& l : p.links) found.push_back(l._url_id);
  // Ids keep the scenario's order here, unlike the sorted task ids; the room and count rule of
  // give_ids is the same.
  fakekom::give_ids(found, ids, count);
  return 0;
}

int FakeKom::kom_nubisk_get_downloadable_url_info(u32 url_id, t_enb_downloadable_url* info) {
  FAKE_ENTER(num(url_id), ptr(info));
  if (int r = gate(__func__, url_id != 0 && info, true)) return r;
  std::lock_guard<std::mutex> g(lock_);
  for (const fakekom::Page& p : scenario_.pages) {
    auto scanned = pages_.find(p.url);
    // Links of a page not yet scanned are passed over, so an id cannot be looked up before its
    // page's scan has run.
    if (scanned == pages_.end() || scanned->second != 2) continue;
    for (const t_enb_downloadable_url& l : p.links) {
      if (l._url_id != url_id) continue;
      *info = l;
      for (const fakekom::CloudTask& t : cloud_tasks_)
        if (!t.source.empty() && t.source == fixed(l._url)) info->_status = 2;
      return 0;
    }
  }
  return KOM_ERR_BAD_URL;
}

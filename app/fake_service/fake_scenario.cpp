// Reading a scenario file with the XML reading service. See fake_scenario.h.
#include "app/fake_service/fake_scenario.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "xml/src/xml_service.h"

namespace fakekom {

namespace {

// on_start hands one of these back as the element's value, and the same number returns as
// parent_value for children and as value for attributes and the end. K_NONE serves twice: as the
// parent of the root rule and as the "no rule matched" result, so it must stay 0 and never name a
// real element.
enum Kind {
  K_NONE = 0,
  K_SCENARIO,
  K_MEMBER,
  K_LOGIN,
  K_CLOUD,
  K_TASK,
  K_TASK_FILE,
  K_PAGE,
  K_LINK,
  K_TORRENT,
  K_TORRENT_FILE,
  K_HTTP,
  K_DOWNLOADABLE,
  K_SIZE,
};

// One permitted nesting: an element called name is accepted only directly under an element of kind
// parent, and is then handled as kind.
struct ElementRule {
  const char* name;
  Kind parent;
  Kind kind;
};

// The key is the pair of name and parent, not the name alone: "file" under a task and "file" under
// a torrent become different kinds. Pairs must stay unique, since on_start scans the whole table
// and a later match would replace an earlier one.
constexpr ElementRule kElements[] = {
    {"scenario", K_NONE, K_SCENARIO},  {"member", K_SCENARIO, K_MEMBER},
    {"login", K_SCENARIO, K_LOGIN},    {"cloud", K_SCENARIO, K_CLOUD},
    {"task", K_CLOUD, K_TASK},         {"file", K_TASK, K_TASK_FILE},
    {"page", K_SCENARIO, K_PAGE},      {"link", K_PAGE, K_LINK},
    {"torrent", K_SCENARIO, K_TORRENT}, {"file", K_TORRENT, K_TORRENT_FILE},
    {"http", K_SCENARIO, K_HTTP},      {"downloadable", K_SCENARIO, K_DOWNLOADABLE},
    {"size", K_SCENARIO, K_SIZE},
};

// State passed to the callbacks through their user pointer. The scenario is built here and reaches
// the caller only if error is still empty at the end.
struct Reader {
  xml_service* service = nullptr;
  Scenario scenario;
  std::string error;
  std::string element;
  // <login> and <size> pairs, joined when the element ends.
  std::string pair_key;
  // Holds either a <size> number or a <login> code widened to 64 bits, depending on the open
  // element.
  u64 pair_value = 0;
  bool pair_negative = false;

  // Keeps the first failure only, so the message points at the original cause. It asks the service
  // for the current line, so the service must still exist when this is called.
  void fail(const std::string& what) {
    if (error.empty()) error = "line " + std::to_string(xml_service_line(service)) + ": " + what;
  }
};

bool parse_u64(const char* text, u64* out) {
  // strtoull by itself accepts leading blanks and a sign, and would wrap "-1" to a huge number.
  // Requiring a digit first rejects those, and the empty string too.
  if (text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Anything left after the digits, as in "12k", makes the whole text invalid. The output is
  // written only on success.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// Strips one minus sign and parses the rest as unsigned, so "--5" fails on the second sign. The
// accepted range is symmetric, -2147483647 to 2147483647; -2147483648 is refused.
bool parse_s32(const char* text, s32* out) {
  bool negative = text[0] == '-';
  u64 v = 0;
  if (!parse_u64(text + (negative ? 1 : 0), &v) || v > 0x7fffffffu) return false;
  *out = negative ? -static_cast<s32>(v) : static_cast<s32>(v);
  return true;
}

// N is deduced from the array, so the limit follows the field's declaration. The terminating zero
// needs a place too: a 16-byte field takes at most 15 characters, and longer text is refused, not
// cut.
template <size_t N>
bool copy_text(char (&field)[N], const std::string& value) {
  if (value.size() >= N) return false;
  std::memcpy(field, value.c_str(), value.size() + 1);
  return true;
}

s32 on_start(void* user, void* /*parent_handle*/, s32 parent_value, s32 /*depth*/,
             const char* name, void** /*handle*/, s32* value) {
  auto* r = static_cast<Reader*>(user);
  // The callbacks return 0 even after an error, so they may still be called; from then on each one
  // leaves the scenario alone.
  if (!r->error.empty()) return 0;
  Kind kind = K_NONE;
  for (const ElementRule& rule : kElements)
    if (std::strcmp(rule.name, name) == 0 && rule.parent == parent_value) kind = rule.kind;
  if (kind == K_NONE) {
    r->fail(std::string("unexpected element <") + name + ">");
    return 0;
  }
  *value = kind;
  r->element = name;
  Scenario& s = r->scenario;
  switch (kind) {
    case K_MEMBER:
      s.member.present = true;
      break;
    case K_TASK:
      // The new entry is what back() finds when attributes and child elements are applied, so it
      // has to be appended here, before either is handled.
      s.cloud_tasks.emplace_back();
      // Default for a task without a "days" attribute; the attribute overwrites it.
      s.cloud_tasks.back().info._left_days = 1;
      break;
    case K_TASK_FILE:
      s.cloud_tasks.back().files.emplace_back();
      break;
    case K_PAGE:
      s.pages.emplace_back();
      break;
    case K_LINK:
      s.pages.back().links.emplace_back();
      break;
    case K_TORRENT:
      s.torrents.emplace_back();
      break;
    case K_TORRENT_FILE:
      s.torrents.back().files.emplace_back();
      break;
    case K_HTTP:
      s.http.emplace_back();
      break;
    case K_LOGIN:
    case K_SIZE:
      // Clears what the previous pair left behind. A <login> without a code therefore records 0
      // and does not inherit the last one.
      r->pair_key.clear();
      r->pair_value = 0;
      break;
    default:
      break;
  }
  return 0;
}

// Pairs are stored only here because the key and the value are separate attributes that may come
// in either order. A repeated key replaces the earlier value.
s32 on_end(void* user, void* /*handle*/, s32 value, s32 /*depth*/, const char* /*name*/) {
  auto* r = static_cast<Reader*>(user);
  if (!r->error.empty()) return 0;
  // Undoes the widening done in apply: -5 was kept as 4294967291 and becomes -5 again in this
  // cast.
  if (value == K_LOGIN) r->scenario.login_codes[r->pair_key] = static_cast<s32>(r->pair_value);
  if (value == K_SIZE) r->scenario.url_sizes[r->pair_key] = r->pair_value;
  return 0;
}

// One attribute: false when the name is not one of the element's or the value does not fit.
bool apply(Reader* r, s32 kind, const std::string& a, const std::string& v) {
  Scenario& s = r->scenario;
  u64 n = 0;
  // Parsed once up front for all numeric attributes. A failure here is no error yet, because the
  // attribute may be plain text; only num and body_size look at the flag.
  const bool number = parse_u64(v.c_str(), &n);
  auto num = [&](auto* field) {
    if (!number) return false;
    *field = static_cast<std::remove_reference_t<decltype(*field)>>(n);
    return true;
  };
  // For fields that may be negative, which num would reject because of the minus sign.
  auto code = [&](s32* field) { return parse_s32(v.c_str(), field); };
  switch (kind) {
    case K_SCENARIO:
      if (a == "free_space") return num(&s.free_space);
      return false;
    case K_MEMBER: {
      tagKOM_MEMBER_INFO& m = s.member.info;
      if (a == "account") return copy_text(m._name, v);
      // The comma expression assigns the text and then yields true; free text has no length limit,
      // so it cannot fail.
      if (a == "password") return s.member.password = v, true;
      if (a == "user_id") return num(&m._user_id);
      if (a == "nickname") return copy_text(m._nickname, v);
      if (a == "vip") return num(&m._is_vip);
      if (a == "vas_vip") return num(&m._is_vas_vip);
      if (a == "vip_level") return num(&m._vip_level);
      if (a == "level") return num(&m._level);
      if (a == "level_title") return copy_text(m._level_title, v);
      if (a == "avatar") return copy_text(m._avatar_path, v);
      if (a == "session_id") {
        // The length is set before the copy is checked. If the copy refuses the text, the false
        // result fails the load and the half-filled record is dropped.
        m._session_id_len = static_cast<u32>(v.size());
        return copy_text(m._session_id, v);
      }
      if (a == "jumpkey") {
        // Unlike the text fields, this one is copied without a terminating zero and may fill the
        // whole array, so _jumpkey_len is the only mark of where it ends.
        if (v.size() > sizeof m._jumpkey) return false;
        std::memcpy(m._jumpkey, v.data(), v.size());
        m._jumpkey_len = static_cast<u32>(v.size());
        return true;
      }
      if (a == "wrong_password_code") return code(&s.member.wrong_password_code);
      return false;
    }
    case K_LOGIN:
    case K_SIZE:
      // Both kinds share this case, so each test names the kind as well; otherwise <size> would
      // accept "account" and <login> would accept "url".
      if ((kind == K_LOGIN && a == "account") || (kind == K_SIZE && a == "url")) {
        r->pair_key = v;
        return true;
      }
      if (kind == K_LOGIN && a == "code") {
        s32 c = 0;
        if (!code(&c)) return false;
        // Goes through u32 so that a negative code keeps its 32-bit pattern without sign
        // extension.
        r->pair_value = static_cast<u64>(static_cast<u32>(c));
        return true;
      }
      if (kind == K_SIZE && a == "size") return num(&r->pair_value);
      return false;
    case K_CLOUD:
      if (a == "total_space") return num(&s.total_space);
      if (a == "available_space") return num(&s.available_space);
      if (a == "cookie") return s.cookie = v, true;
      return false;
    case K_TASK: {
      // The table allows a task only inside <cloud>, and on_start has appended it, so back() is
      // the task being read.
      CloudTask& t = s.cloud_tasks.back();
      t_enb_task_info& i = t.info;
      if (a == "id") return num(&i._task_id);
      if (a == "type") return num(&i._res_type);
      if (a == "state") return num(&i._status);
      if (a == "name") return copy_text(i._name, v);
      if (a == "size") return num(&i._file_size);
      if (a == "progress") return num(&i._progress);
      if (a == "suffix") return copy_text(i._suffix, v);
      if (a == "cid") return hex_to_bytes20(v, i._cid);
      if (a == "gcid") return hex_to_bytes20(v, i._gcid);
      if (a == "vod") return num(&i._playable);
      if (a == "url") return copy_text(i._nubisk_url, v);
      // The prefix takes 8 characters of the field, so the value itself can be at most the field
      // size minus 9.
      if (a == "cookie") return copy_text(i._cookie, "Cookie: " + v);
      if (a == "total") return num(&i._total_num);
      if (a == "finished") return num(&i._finish_num);
      if (a == "days") return num(&i._left_days);
      if (a == "source") return t.source = v, true;
      if (a == "vod_result") return code(&t.vod_result);
      return false;
    }
    case K_TASK_FILE: {
      // A file of this kind can only open under a task, so both lists have a last entry here.
      t_enb_file_info& f = s.cloud_tasks.back().files.back();
      if (a == "id") return num(&f._file_id);
      if (a == "state") return num(&f._status);
      if (a == "name") return copy_text(f._name, v);
      if (a == "size") return num(&f._file_size);
      if (a == "progress") return num(&f._progress);
      if (a == "suffix") return copy_text(f._suffix, v);
      if (a == "gcid") return hex_to_bytes20(v, f._gcid);
      if (a == "url") return copy_text(f._nubisk_url, v);
      if (a == "cookie") return copy_text(f._cookie, "Cookie: " + v);
      return false;
    }
    case K_PAGE:
      if (a == "url") return s.pages.back().url = v, true;
      return false;
    case K_LINK: {
      t_enb_downloadable_url& l = s.pages.back().links.back();
      if (a == "id") return num(&l._url_id);
      if (a == "type") return num(&l._url_type);
      if (a == "class") return num(&l._file_class);
      if (a == "state") return num(&l._status);
      if (a == "size") return num(&l._file_size);
      if (a == "name") return copy_text(l._name, v);
      if (a == "url") return copy_text(l._url, v);
      return false;
    }
    case K_TORRENT: {
      Torrent& t = s.torrents.back();
      if (a == "path") return t.path = v, true;
      if (a == "title") return t.title = v, true;
      if (a == "info_hash") return hex_to_bytes20(v, t.info_hash);
      return false;
    }
    case K_TORRENT_FILE: {
      auto& f = s.torrents.back().files.back();
      if (a == "name") return f.first = v, true;
      if (a == "size") return num(&f.second);
      return false;
    }
    case K_HTTP: {
      HttpAnswer& h = s.http.back();
      if (a == "url") return h.url = v, true;
      if (a == "status") return num(&h.status);
      if (a == "set_cookie") return h.set_cookie = v, true;
      if (a == "last_modified") return h.last_modified = v, true;
      if (a == "content_encoding") return h.content_encoding = v, true;
      if (a == "body") return h.body = v, true;
      if (a == "error") return code(&h.error);
      if (a == "body_size") {
        // The limit is 67108864 bytes, checked before the resize so that a mistyped number cannot
        // demand an enormous allocation.
        if (!number || n > (64u << 20)) return false;
        h.body.resize(n);
        // Fills the body with a repeating alphabet, so content can be predicted from the offset:
        // 25 gives 'z', 26 gives 'a' again, 27 gives 'b'. This replaces an earlier "body" on the
        // same element, and a later "body" replaces this.
        for (u64 k = 0; k < n; ++k) h.body[k] = static_cast<char>('a' + k % 26);
        return true;
      }
      return false;
    }
    case K_DOWNLOADABLE:
      if (a == "pattern") return s.downloadable.push_back(v), true;
      return false;
    default:
      return false;
  }
}

s32 on_attribute(void* user, void* /*handle*/, s32 value, s32 /*depth*/, const char* name,
                 const char* attribute_value) {
  auto* r = static_cast<Reader*>(user);
  if (!r->error.empty()) return 0;
  // value is used as the Kind that on_start stored for the element; it selects the set of
  // attribute names that apply accepts.
  if (!apply(r, value, name, attribute_value))
    r->fail(std::string("bad attribute ") + name + "=\"" + attribute_value + "\" of <" +
            r->element + ">");
  return 0;
}

}  // namespace

// Accepts exactly 40 hex digits in either case. The bytes are collected locally first, so out is
// unchanged when a digit is bad.
bool hex_to_bytes20(const std::string& hex, u8 out[20]) {
  if (hex.size() != 40) return false;
  u8 bytes[20];
  for (size_t i = 0; i < 40; ++i) {
    char c = hex[i];
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    // Even positions carry the high half of a byte: "a7" first stores 0xa0, then the next digit
    // completes it to 0xa7.
    if (i % 2 == 0) bytes[i / 2] = static_cast<u8>(d << 4);
    else bytes[i / 2] = static_cast<u8>(bytes[i / 2] | d);
  }
  std::memcpy(out, bytes, 20);
  return true;
}

// Returns 0 and replaces *out, or returns -1 and leaves *out as it was. error may be null if the
// caller does not want the text.
int load_scenario(const std::string& path, Scenario* out, std::string* error) {
  Reader r;
  r.service = create_xml_service();
  if (r.service == nullptr) {
    if (error) *error = "no memory for the XML reader";
    return -1;
  }
  s32 ret = read_xml_file(r.service, path.c_str(), static_cast<u32>(path.size()), &r, on_start,
                          on_end, on_attribute, nullptr);
  // The callbacks always return 0, so a content error shows up in r.error and not through their
  // results. A message already there is more precise and is kept; this one covers failures of the
  // reading itself.
  if (ret != 0 && r.error.empty()) {
    r.error = "line " + std::to_string(xml_service_line(r.service)) + ": not a readable XML file (" +
              std::to_string(ret) + ")";
  }
  // Must come after the last line number lookup, and stands before the error check so that both
  // exits release the service.
  destroy_xml_service(r.service);
  if (!r.error.empty()) {
    if (error) *error = r.error;
    return -1;
  }
  *out = std::move(r.scenario);
  return 0;
}

}  // namespace fakekom

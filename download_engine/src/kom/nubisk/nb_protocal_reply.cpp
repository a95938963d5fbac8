/*
 * Reads the cloud's XML replies from response files, inflating them first when zipped. Each parser
 * sets up a reply_reader with the expected reply id and its own handlers, then calls read_reply;
 * the XML callbacks check the root and the Command element and pass deeper elements to those
 * handlers. The first error is kept in the reader and silences all later callbacks. Screenshot and
 * play URL replies fill the caller's lists, while task and sub-file replies go into the shared
 * task map, where sub-files need their task to be cached already. A separate rewrite turns links
 * on the public host into direct ones.
 */
#include "kom/nubisk/nb_protocal_reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <memory>

#include "common/ob_string.h"
#include "common/url.h"
#include "interface/ob_gz.h"
#include "kom/em_common/em_webpage.h"
#include "kom/nubisk/nb_protocal_bin.h"
#include "kom/nubisk/nb_protocal_xml.h"
#include "kom/nubisk/nb_task_map.h"
#include "xml/src/xml_service.h"

namespace {

/* One reply being read: the depth-2 and depth-3 handlers see each element's attributes. */
struct reply_reader {
  // Must be set before read_reply, as on_attribute compares it with the Command's id.
  const char* reply_id;
  // Nonzero stops the handlers for the rest of the document, so the first error is the one
  // reported.
  s32 error = 0;
  // The Command's result as the server sent it, kept apart from error so that callers can tell a
  // server code from a local one.
  s32 status = 0;
  // Called per attribute of an element at depth 2 or more: element name, depth, index of the
  // element among its siblings of that depth, attribute name and value.
  std::function<void(const std::string& element, s32 depth, const char* name, const char* value)> attribute;
  // Called before the element's attributes are handled, which lets parsers create or reset their
  // current item here.
  std::function<void(const std::string& element, s32 depth)> start;
  std::function<void(const std::string& element, s32 depth)> end;
  // The latest element name at each depth. While a depth-3 element is handled, names[2] is its
  // parent, which is how parsers tell lists with equally named items apart.
  std::string names[8];
};

// Returns 0 even on error; the failure travels in the reader and read_reply picks it up. Names
// deeper than the array are not stored, and on_attribute ignores attributes at those depths.
s32 on_start(void* user, void*, s32, s32 depth, const char* name, void**, s32*) {
  auto* r = static_cast<reply_reader*>(user);
  if (r->error != 0) return 0;
  if (depth == 0 && std::strcmp(name, "NubiskProtocol") != 0) r->error = NB_ERR_BAD_REPLY;
  if (depth >= 0 && depth < 8) r->names[depth] = name;
  if (depth >= 2 && r->error == 0 && r->start) r->start(name, depth);
  return 0;
}

s32 on_end(void* user, void*, s32, s32 depth, const char* name) {
  auto* r = static_cast<reply_reader*>(user);
  if (r->error != 0) return 0;
  if (depth >= 2 && r->end) r->end(name, depth);
  return 0;
}

// Depth 1 is handled here for all replies: a wrong id is a bad reply, and a nonzero result becomes
// the error itself. Deeper attributes go to the parser's handler.
s32 on_attribute(void* user, void*, s32, s32 depth, const char* name, const char* value) {
  auto* r = static_cast<reply_reader*>(user);
  if (r->error != 0 || depth < 1 || depth >= 8) return 0;
  if (depth == 1) {
    if (r->names[1] != "Command") return 0;
    if (std::strcmp(name, "id") == 0 && std::strcmp(value, r->reply_id) != 0) r->error = NB_ERR_BAD_REPLY;
    if (std::strcmp(name, "result") == 0) {
      r->status = std::atoi(value);
      if (r->status != 0) r->error = r->status;
    }
    return 0;
  }
  if (r->attribute) r->attribute(r->names[depth], depth, name, value);
  return 0;
}

/* Inflates the response file when zipped and reads it; the reply's error. */
s32 read_reply(const char* path, u32 zipped, reply_reader* r) {
  if (path == nullptr) return -1;
  if (zipped != 0 && ob_unzip_file(path, EM_OUTSIDE_FILE_MAX_SIZE) != 0) return -1;
  xml_service* service = create_xml_service();
  if (service == nullptr) return OB_ERR_NO_MEMORY;
  const s32 ret = read_xml_file(service, path, static_cast<u32>(std::strlen(path)), r, on_start, on_end, on_attribute, nullptr);
  destroy_xml_service(service);
  // The reader's error comes before the XML reader's return value, so a server code or a bad
  // attribute is not hidden by a general parse result.
  if (r->error != 0) return r->error;
  return ret;
}

// Text without leading digits gives 0 and trailing text is ignored, so emptiness has to be tested
// by the caller where it matters.
u64 number(const char* value) { return std::strtoull(value, nullptr, 10); }

void copy_text(char* out, size_t size, const char* value) { std::snprintf(out, size, "%s", value); }

// A text of any length but 40 leaves id untouched. The callers ignore the result, so a malformed
// hash is no error for the reply.
bool hex_to_id(const char* text, u8* id) {
  if (std::strlen(text) != 40) return false;
  for (int i = 0; i < 20; ++i) {
    unsigned v = 0;
    if (std::sscanf(text + 2 * i, "%2x", &v) != 1) return false;
    id[i] = static_cast<u8>(v);
  }
  return true;
}

// Each write puts two digits and a terminator that the next write covers; the last one needs the
// 41st byte. Letters are upper case.
std::string hex40(const u8* id) {
  char out[41];
  for (int i = 0; i < 20; ++i) std::snprintf(out + 2 * i, 3, "%02X", id[i]);
  return std::string(out, 40);
}

// Bounds the segment count announced by the server before a list of that size is allocated.
constexpr u32 kMaxSegments = 65535;

/* The task name: decoded into 512 bytes; a longer text is first cut at a UTF-8 boundary that
 * keeps its last '.' part of at most 9 characters (else at 511 bytes) and decoded again; then
 * made a valid file name. */
void task_name(const char* value, char* name) {
  constexpr u32 kRoom = 512;
  name[0] = '\0';
  if (url_object_decode(value, name, kRoom) < 0) {
    const std::string v = value;
    const size_t dot = v.rfind('.');
    std::string cut;
    // The limit of 9 leaves out the dot, so ext is at most 10 bytes long. For ".torrent", 8 bytes,
    // the stem is cut to at most 503 and the whole to at most 511, leaving one byte for the
    // terminator.
    if (dot != std::string::npos && v.size() - dot - 1 <= 9) {
      const std::string ext = v.substr(dot);
      cut = v.substr(0, ob_get_sub_utf8_str_len(v.c_str(), static_cast<u32>(kRoom - 1 - ext.size()))) + ext;
    } else {
      cut = v.substr(0, ob_get_sub_utf8_str_len(v.c_str(), kRoom - 1));
    }
    // If even the shortened text cannot be decoded it is kept undecoded, so the task still gets a
    // name.
    if (url_object_decode(cut.c_str(), name, kRoom) < 0) copy_text(name, kRoom, cut.c_str());
  }
  if (name[0] != '\0') ob_get_valid_name(name, nullptr);
}

/* The cloud URL: decoded, then the link rewrite. */
void cloud_url(const char* value, const char* public_host, char* out, size_t size) {
  char decoded[1024];
  // A URL that cannot be decoded is used as received, cut to 1,023 bytes. A null host becomes the
  // empty string, for which the rewrite returns the URL unchanged.
  if (url_object_decode(value, decoded, sizeof decoded) < 0) copy_text(decoded, sizeof decoded, value);
  const std::string rewritten = nb_rewrite_cloud_url(decoded, public_host != nullptr ? public_host : "");
  copy_text(out, size, rewritten.c_str());
}

// The first cookie seen is kept bare in download_cookie, and since a filled string is not
// replaced, it survives later items and replies that reuse it. The item's own copy gets the header
// name in front.
void cookie_line(const char* value, std::string* download_cookie, char* out, size_t size) {
  if (value[0] == '\0') return;
  if (download_cookie != nullptr && download_cookie->empty()) *download_cookie = value;
  std::snprintf(out, size, "Cookie: %s", value);
}

/* The attributes that a task and a sub-file share; true when name was one of them. Sets the
 * reader's error for an empty required one. */
bool common_attribute(reply_reader* r, const std::string& a, const char* value, const char* public_host,
                      std::string* download_cookie, u64* id, u32* status, char* name, u64* size, u32* progress,
                      char* suffix, u8* cid, u8* gcid, u32* playable, char* url, char* cookie) {
  // Absence of these attributes is not noticed, only an empty value. The others may be empty
  // without an error.
  const bool required = a == "id" || a == "filesize" || a == "filetype" || a == "download_status" || a == "progress" ||
                        a == "vod";
  if (required && value[0] == '\0') {
    r->error = NB_ERR_EMPTY_ATTRIBUTE;
    return true;
  }
  // Buffer sizes are fixed here and not passed in: url and cookie must hold 1,024 bytes and name
  // 512. The status is stored already mapped, which the cache test in the task list parser relies
  // on.
  if (a == "id") *id = number(value);
  else if (a == "filesize") *size = number(value);
  else if (a == "filetype") nb_pt_file_type_to_file_suffix(static_cast<u32>(number(value)), suffix);
  else if (a == "download_status") *status = nb_map_task_status(static_cast<u32>(number(value)));
  else if (a == "progress") *progress = static_cast<u32>(number(value));
  else if (a == "vod") *playable = value[0] == '1' ? 1 : 0;
  else if (a == "cid") hex_to_id(value, cid);
  else if (a == "gcid") hex_to_id(value, gcid);
  else if (a == "taskname") task_name(value, name);
  else if (a == "nubisk_url") cloud_url(value, public_host, url, 1024);
  else if (a == "cookie") cookie_line(value, download_cookie, cookie, 1024);
  else return false;
  return true;
}

}  // namespace

// Results match the asked GCIDs by position: the n-th Gcid element belongs to the n-th 20-byte id.
// On an error entries may be partly filled, and status is given either way.
s32 nb_parse_resp_screenshot(const char* path, u32 zipped, const u8* gcids, u32 count, u32 picture_size,
                             const char* dir, std::vector<nb_screenshot_entry>* entries, s32* status) {
  if (entries == nullptr || (gcids == nullptr && count != 0)) return -1;
  entries->clear();
  reply_reader r;
  r.reply_id = "screenshot_resp";
  size_t next = 0;
  nb_screenshot_entry* cur = nullptr;
  r.start = [&](const std::string& element, s32 depth) {
    // Cleared at each element, so attributes of other elements cannot reach the previous picture,
    // and no pointer is held when list_num reallocates the entries.
    cur = nullptr;
    if (depth == 3 && element == "Gcid" && next < entries->size()) cur = &(*entries)[next++];
  };
  r.attribute = [&](const std::string& element, s32 depth, const char* name, const char* value) {
    if (depth == 2 && element == "GcidInfoList" && std::strcmp(name, "list_num") == 0) {
      // The entries exist only after this attribute, and the count must equal the number asked,
      // since the pairing by position would otherwise be off.
      if (value[0] == '\0') r.error = NB_ERR_EMPTY_ATTRIBUTE;
      else if (number(value) != count) r.error = NB_ERR_SCREENSHOT_COUNT;
      else entries->assign(count, nb_screenshot_entry{0, 0, "", ""});
      return;
    }
    if (cur == nullptr) return;
    const size_t index = static_cast<size_t>(cur - entries->data());
    if (std::strcmp(name, "ret") == 0) {
      // Sets the result only while it is 0, so an error already set by a wrong "g" is not
      // overwritten when "ret" comes later.
      if (cur->result == 0) cur->result = value[0] == '\0' ? NB_ERR_EMPTY_ATTRIBUTE : std::atoi(value);
    } else if (std::strcmp(name, "g") == 0) {
      // The picture is named by the GCID asked here, never by the reply's text.
      const std::string asked = hex40(gcids + 20 * index);
      // The comparison ignores case because hex40 writes upper case. A mismatch spoils only this
      // picture, not the reply; the entry keeps its place with an error and no file.
      if (value[0] == '\0' || strcasecmp(value, asked.c_str()) != 0) {
        cur->result = NB_ERR_EMPTY_ATTRIBUTE;
        cur->file.clear();
      } else if (cur->result != NB_ERR_EMPTY_ATTRIBUTE) {
        cur->file = std::string(dir != nullptr ? dir : "") + "/" + asked + ".jpg";
      }
    } else if (std::strcmp(name, "section_type") == 0) {
      cur->section_type = std::atoi(value);
    } else if (std::strcmp(name, picture_size == 0 ? "smallshot_url" : "bigshot_url") == 0) {
      cur->url = value;
    }
  };
  const s32 ret = read_reply(path, zipped, &r);
  if (status != nullptr) *status = r.status;
  return ret;
}

// Fields of resp that the reply leaves out or leaves empty keep the caller's values, so resp
// should come in initialised.
s32 nb_parse_resp_vod_url(const char* path, u32 zipped, u32 video_type, t_enb_vod_url_resp* resp,
                          std::vector<t_enb_vod_segment>* segments, s32* status) {
  if (resp == nullptr || segments == nullptr) return -1;
  segments->clear();
  const char* wanted = video_type == 2 ? "ts_url" : video_type == 4 ? "mp4_url" : "play_url";
  reply_reader r;
  r.reply_id = "getplayurl_resp";
  size_t next = 0;
  t_enb_vod_segment* cur = nullptr;
  r.start = [&](const std::string& element, s32 depth) {
    cur = nullptr;
    // A file beyond the announced list_num gets no slot, and neither does one that is not directly
    // under fpfilelist; their attributes are then ignored.
    if (depth == 3 && element == "file" && r.names[2] == "fpfilelist" && next < segments->size()) cur = &(*segments)[next++];
  };
  r.attribute = [&](const std::string& element, s32 depth, const char* name, const char* value) {
    const std::string a = name;
    if (depth == 2 && element == wanted) {
      if (value[0] == '\0') return;
      if (a == "video_time") resp->_video_time = static_cast<u32>(number(value));
      else if (a == "normal_bit_rate") resp->_normal_bit_rate = static_cast<u32>(number(value));
      else if (a == "normal_filesize") resp->_normal_file_size = number(value);
      else if (a == "normal_url") copy_text(resp->_normal_url, sizeof resp->_normal_url, value);
      else if (a == "high_bit_rate") resp->_high_bit_rate = static_cast<u32>(number(value));
      else if (a == "high_filesize") resp->_high_file_size = number(value);
      else if (a == "high_url") copy_text(resp->_high_url, sizeof resp->_high_url, value);
      return;
    }
    if (depth == 2 && element == "fpfilelist" && a == "list_num") {
      const u64 n = number(value);
      // The list is sized once from the announced number, so cur can point into it while the files
      // are read.
      if (n > kMaxSegments) r.error = NB_ERR_BAD_REPLY;
      else segments->assign(static_cast<size_t>(n), t_enb_vod_segment{});
      return;
    }
    if (cur == nullptr || a == "section") return;
    // Unknown attributes are passed over before the empty test, so only the known ones can fail
    // the reply by being empty.
    const bool known = a == "filesize" || a == "cid" || a == "gcid" || a == "bit_rate" || a == "video_time" || a == "url";
    if (!known) return;
    if (value[0] == '\0') {
      r.error = NB_ERR_EMPTY_ATTRIBUTE;
      return;
    }
    if (a == "filesize") cur->_file_size = number(value);
    else if (a == "cid") hex_to_id(value, cur->_cid);
    else if (a == "gcid") hex_to_id(value, cur->_gcid);
    else if (a == "bit_rate") cur->_bit_rate = static_cast<u32>(number(value));
    else if (a == "video_time") cur->_video_time = static_cast<u32>(number(value));
    else copy_text(cur->_url, sizeof cur->_url, value);
  };
  const s32 ret = read_reply(path, zipped, &r);
  if (status != nullptr) *status = r.status;
  // Reports the files really seen, not the number announced: a list_num of 5 followed by 3 files
  // gives 3, and the unused slots are cut off.
  resp->_segment_num = static_cast<u32>(next);
  segments->resize(next);
  return ret;
}

// Each task is cached as its element ends, so those read before an error stay in the map although
// the call returns that error.
s32 nb_parse_resp_task_list(const char* path, u32 zipped, const char* public_host, std::string* download_cookie,
                            t_enb_task_list_resp* resp, s32* status) {
  if (resp == nullptr) return -1;
  reply_reader r;
  r.reply_id = "nbtasklist_resp";
  std::unique_ptr<nb_task_entry> cur;
  bool counts_empty = false;  // "finish_num" or "total_num" empty: required of BitTorrent tasks
  const auto required_u64 = [&](const char* value, u64* out) {
    if (value[0] == '\0') r.error = NB_ERR_EMPTY_ATTRIBUTE;
    else *out = number(value);
  };
  r.start = [&](const std::string& element, s32 depth) {
    // Elements nested inside a task must not reset it, so deeper levels are ignored; a new element
    // at depth 2 or 3 drops an unfinished one.
    if (depth > 3) return;
    cur.reset();
    if (depth == 3 && element == "task" && r.names[2] == "tasklist") {
      cur = std::make_unique<nb_task_entry>();
      counts_empty = false;
    }
  };
  r.end = [&](const std::string& element, s32 depth) {
    if (depth != 3 || element != "task" || cur == nullptr) return;
    // Decided only at the end of the task because the type attribute may come after the counts;
    // for other types an empty count is accepted.
    if (counts_empty && cur->info._res_type == NB_RES_TYPE_BT) {
      r.error = NB_ERR_EMPTY_ATTRIBUTE;
      return;
    }
    // An unknown task is moved into the map. A cached one is refreshed only while its mapped
    // status is 0, 1 or 2; at 3 (finished) or 4 (failed) it keeps what it has and the new data is
    // dropped.
    nb_task_entry* cached = nb_get_task_from_map(cur->info._task_id);
    if (cached == nullptr) {
      nb_add_task_to_map(std::move(cur));
    } else if (cached->info._status < 3) {
      // A refreshed entry replaces the cached one; its sub-files stay.
      cached->info = cur->info;
      std::memcpy(cached->source_url, cur->source_url, sizeof cached->source_url);
      cached->source_url_len = cur->source_url_len;
      cached->source_url_hash = cur->source_url_hash;
    }
    cur.reset();
  };
  r.attribute = [&](const std::string& element, s32 depth, const char* name, const char* value) {
    const std::string a = name;
    if (depth == 2) {
      u64 v = 0;
      if (element == "userinfo" && (a == "max_store" || a == "available_space")) {
        required_u64(value, &v);
        (a == "max_store" ? resp->_total_space : resp->_available_space) = v;
      } else if (element == "tasklist" && (a == "list_num" || a == "total_num")) {
        required_u64(value, &v);
        (a == "list_num" ? resp->_list_num : resp->_total_num) = static_cast<u32>(v);
      }
      return;
    }
    if (depth != 3 || cur == nullptr) return;
    t_enb_task_info& t = cur->info;
    if (common_attribute(&r, a, value, public_host, download_cookie, &t._task_id, &t._status, t._name, &t._file_size,
                         &t._progress, t._suffix, t._cid, t._gcid, &t._playable, t._nubisk_url, t._cookie)) {
      return;
    }
    // The second of these is only checked for being empty; its value is not stored.
    if (a == "restype" || a == "flag_killed_in_a_second") {
      if (value[0] == '\0') r.error = NB_ERR_EMPTY_ATTRIBUTE;
      else if (a == "restype") t._res_type = static_cast<u32>(number(value));
    } else if (a == "finish_num" || a == "total_num") {
      if (value[0] == '\0') counts_empty = true;
      else (a == "finish_num" ? t._finish_num : t._total_num) = static_cast<u32>(number(value));
    } else if (a == "left_live_time") {
      t._left_days = nb_left_days_of_seconds(number(value));
    } else if (a == "url") {
      const size_t n = std::strlen(value);
      // The length is judged before decoding: an empty URL or one that fills the buffer is left
      // out without an error, and the entry keeps its initial URL, length and hash.
      if (n == 0 || n >= sizeof cur->source_url) return;
      if (url_object_decode(value, cur->source_url, sizeof cur->source_url) < 0) copy_text(cur->source_url, sizeof cur->source_url, value);
      cur->source_url_len = static_cast<u32>(std::strlen(cur->source_url));
      // Hashes the decoded text, so it has to follow both the decoding and the length.
      ob_get_url_hash_value(cur->source_url, cur->source_url_len, &cur->source_url_hash);
    }
  };
  const s32 ret = read_reply(path, zipped, &r);
  if (status != nullptr) *status = r.status;
  return ret;
}

// If the task is not in the map the reply is still read and its counts are given, but its
// sub-files go nowhere.
s32 nb_parse_resp_bt_task_list(const char* path, u32 zipped, u64 task_id, const char* public_host,
                               std::string* download_cookie, t_enb_bt_file_list_resp* resp, s32* status) {
  if (resp == nullptr) return -1;
  reply_reader r;
  r.reply_id = "getbtlist_resp";
  nb_file_map* files = nullptr;
  std::unique_ptr<t_enb_file_info> cur;
  r.start = [&](const std::string& element, s32 depth) {
    if (depth > 3) return;
    cur.reset();
    if (depth == 2 && element == "tasklist") {
      // Looked up once per list; the pointer into the cached entry is used for each sub-file that
      // follows, so the entry must stay in the map until the reading ends.
      nb_task_entry* e = nb_get_task_from_map(task_id);
      files = e != nullptr ? &e->files : nullptr;
    }
    if (depth == 3 && element == "task" && r.names[2] == "tasklist") cur = std::make_unique<t_enb_file_info>();
  };
  r.end = [&](const std::string& element, s32 depth) {
    if (depth != 3 || element != "task" || cur == nullptr) return;
    // A task no longer cached drops its sub-files.
    if (files != nullptr) nb_add_file_to_map(files, std::move(cur));
    cur.reset();
  };
  r.attribute = [&](const std::string& element, s32 depth, const char* name, const char* value) {
    const std::string a = name;
    if (depth == 2) {
      if (element == "tasklist" && (a == "list_num" || a == "total_num")) {
        if (value[0] == '\0') r.error = NB_ERR_EMPTY_ATTRIBUTE;
        else (a == "list_num" ? resp->_list_num : resp->_total_num) = static_cast<u32>(number(value));
      }
      return;
    }
    if (depth != 3 || cur == nullptr) return;
    t_enb_file_info& f = *cur;
    // The return value is ignored because a sub-file has no attributes beyond the shared ones; an
    // empty required one still sets the reader's error.
    common_attribute(&r, a, value, public_host, download_cookie, &f._file_id, &f._status, f._name, &f._file_size,
                     &f._progress, f._suffix, f._cid, f._gcid, &f._playable, f._nubisk_url, f._cookie);
  };
  const s32 ret = read_reply(path, zipped, &r);
  if (status != nullptr) *status = r.status;
  return ret;
}

// Applies only to links on the public host that carry fid and, after it, both h and f; any other
// URL comes back unchanged. The query "?fid=9&h=node&f=movie" becomes host "node", path "movie"
// and query "fid=9".
std::string nb_rewrite_cloud_url(const std::string& url, const std::string& public_host) {
  if (public_host.empty()) return url;
  const std::string head = "http://" + public_host;
  if (url.compare(0, head.size(), head) != 0) return url;
  size_t fid = url.find("&fid=");
  if (fid == std::string::npos) fid = url.find("?fid=");
  if (fid == std::string::npos) return url;
  const size_t h = url.find("&h=", fid);
  const size_t f = url.find("&f=", fid);
  if (h == std::string::npos || f == std::string::npos) return url;
  const auto value = [&](size_t at) {
    // Skips the three characters of "&h=" or "&f="; the value runs to the next '&' or to the end
    // of the URL.
    const size_t from = at + 3;
    const size_t amp = url.find('&', from);
    return url.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
  };
  const size_t from = fid + 1;
  // The kept query starts at "fid=" and ends before whichever of h and f comes first, so
  // parameters between stay and later ones are dropped.
  return "http://" + value(h) + "/" + value(f) + "?" + url.substr(from, std::min(h, f) - from);
}

/*
 * Builds the request documents as text and hands them over in the caller's buffer. Each builder
 * formats the lines of its own command, document() puts the declaration, the root, the Command and
 * the user element around them, and put() copies the result and has it compressed when asked. The
 * text grows in a std::string first, so body stays untouched unless the whole plain document fits.
 */
#include "kom/nubisk/nb_protocal_xml.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interface/ob_zlib.h"

namespace {

// A Gcid line takes 56 bytes: 10 before the digits, 40 digits, 4 after them and CR LF. The other 8
// are spare.
constexpr u32 kRoomPerGcid = 64;

// Null reads as empty text. Bytes of multi-byte UTF-8 characters pass unchanged, since the four
// replaced characters are ASCII. The apostrophe can stay because the attributes stand in double
// quotes.
std::string escaped(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += *p;
    }
  }
  return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A result over 1,023 characters is cut there: vsnprintf returns the length it wanted, hence the
// min. Free text of the session goes through escaped() instead, which has no such limit.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

std::string hex40(const u8* id) {
  char out[41];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // out[40], hence 41 bytes.
  for (int i = 0; i < 20; ++i) std::snprintf(out + 2 * i, 3, "%02X", id[i]);
  return std::string(out, 40);
}

constexpr char kIndent[] = "\t\t";
constexpr char kEnd[] = "\r\n";

/* The command's document around its own lines. */
std::string document(const nb_xml_session* s, const char* id, const std::string& own) {
  std::string t = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<NubiskProtocol Version=\"1.0\">\r\n";
  t += std::string(kIndent) + "<Command id=\"" + id + "\">" + kEnd;
  t += std::string(kIndent) + "<user id=\"" + std::to_string(s->user_id) + "\" name=\"" + escaped(s->name) +
       "\" newno=\"" + escaped(s->new_no) + "\" vip_level=\"" + std::to_string(s->vip_level) + "\" net=\"" +
       std::to_string(s->net) + "\" ip=\"" + std::to_string(s->local_ip) + "\" key=\"\" from=\"" +
       std::to_string(s->from) + "\"/>" + kEnd;
  // own must bring its own indents and line ends; nothing is added around it here.
  t += own;
  t += std::string(kIndent) + "</Command>" + kEnd;
  t += std::string(kIndent) + "</NubiskProtocol>" + kEnd;
  return t;
}

std::string line(const std::string& text) { return kIndent + text + kEnd; }

// The plain text must fit into room even when it is to be zipped, so a document that would fit
// only once compressed is refused. No NUL is appended; the length alone marks the end.
s32 put(const std::string& text, u32 zipped, char* body, u32 room, u32* length) {
  if (body == nullptr || length == nullptr || text.size() > room) return -1;
  std::memcpy(body, text.data(), text.size());
  *length = static_cast<u32>(text.size());
  return nb_build_req_zip_and_aes(body, room, length, zipped);
}

// Indexed by the file type code, so the order is fixed: code 1 gives "wmv", code 23 "ts". A new
// suffix can only go at the end.
constexpr const char* kSuffixes[] = {"",    "wmv", "rm",  "rmvb", "avi", "rar", "mpg", "asf",  "mp4", "mkv", "3gp", "zip",
                                     "mov", "w3g", "ra",  "swf",  "txt", "wav", "wma", "ram",  "mpeg", "mpe", "mp3", "ts"};

}  // namespace

// Works on any bytes already in body; with zipped 0 both body and length stay as they are. Nothing
// is encrypted here, despite the name.
s32 nb_build_req_zip_and_aes(char* body, u32 room, u32* length, u32 zipped) {
  if (body == nullptr || length == nullptr || *length > room) return -1;
  if (zipped == 0) return 0;
  // Compression goes to a scratch buffer, so the input is not overwritten while it is read, and a
  // failure leaves body with the plain text.
  std::vector<char> out(room);
  u32 capacity = room;
  if (ob_zip_data(body, *length, out.data(), &capacity) != 0) return -1;
  std::memcpy(body, out.data(), capacity);
  *length = capacity;
  return 0;
}

s32 nb_build_req_task_ls(const nb_xml_session* s, const t_enb_task_list_req* req, u32 zipped, char* body, u32 room, u32* length) {
  if (s == nullptr || req == nullptr) return -1;
  const std::string own = line(format("<info offset=\"%d\" num=\"%d\" type=\"%d\" fileattribute =\"%d\"/>",
                                      static_cast<s32>(req->_offset), static_cast<s32>(req->_count),
                                      static_cast<s32>(req->_list_type), static_cast<s32>(req->_file_attribute)));
  return put(document(s, "nbtasklist_req", own), zipped, body, room, length);
}

s32 nb_build_req_bt_task_ls(const nb_xml_session* s, const t_enb_bt_file_list_req* req, u32 zipped, char* body, u32 room,
                            u32* length) {
  if (s == nullptr || req == nullptr) return -1;
  const std::string own =
      line("<bttask>") +
      line(format("<maintask id=\"%" PRIu64 "\" filter=\"%d\" type=\"%d\" offset=\"%d\" num=\"%d\" fileattribute =\"%d\"/>",
                  req->_task_id, 0, static_cast<s32>(req->_list_type), static_cast<s32>(req->_offset),
                  static_cast<s32>(req->_count), static_cast<s32>(req->_file_attribute))) +
      line("</bttask>");
  return put(document(s, "getbtlist_req", own), zipped, body, room, length);
}

s32 nb_build_req_screenshot(const nb_xml_session* s, const u8* gcids, u32 count, u32 zipped, char* body, u32 room, u32* length) {
  if (s == nullptr || (gcids == nullptr && count != 0)) return -1;
  // Widened to 64 bits because 67,108,864 GCIDs times 64 would wrap to 0 in 32 bits and pass. This
  // bounds the list before it is built; put() still checks the exact size.
  if (static_cast<u64>(count) * kRoomPerGcid > room) return -1;
  std::string own = line(format("<Content section_type=\"%d\"/>", s->section_type)) + line("<Gcidlist>");
  for (u32 i = 0; i < count; ++i) own += "<Gcid  g=\"" + hex40(gcids + 20 * i) + "\" />" + kEnd;
  own += std::string("</Gcidlist>") + kEnd;
  return put(document(s, "screenshot_req", own), zipped, body, room, length);
}

s32 nb_build_req_vod_url(const nb_xml_session* s, const t_enb_vod_url_req* req, u32 zipped, char* body, u32 room, u32* length) {
  if (s == nullptr || req == nullptr) return -1;
  // Only 2 and 4 are sent as given; a 3, for example, goes out as 1.
  const u32 video_type = req->_video_type == 2 || req->_video_type == 4 ? req->_video_type : 1;
  const std::string own = line(format(
      "<content gcid=\"%s\" cid=\"%s\" dev_width=\"%u\" dev_hight=\"%u\" section_type=\"%d\" filesize=\"%" PRIu64
      "\" max_fpfile_num=\"%u\" video_type=\"%u\" />",
      hex40(req->_gcid).c_str(), hex40(req->_cid).c_str(), req->_device_width, req->_device_height, s->section_type,
      req->_file_size, req->_max_segment_num, video_type));
  return put(document(s, "getplayurl_req", own), zipped, body, room, length);
}

// Code 0 and codes past the table both give an empty suffix.
void nb_pt_file_type_to_file_suffix(u32 code, char* suffix) {
  if (suffix == nullptr) return;
  const char* s = code < sizeof kSuffixes / sizeof kSuffixes[0] ? kSuffixes[code] : "";
  std::snprintf(suffix, 16, "%s", s);
}

/*
 * Turns received bytes into an http_respn_header and composes the text of requests. For a
 * response, the header is reset and given a buffer, the caller fills that buffer, and
 * http_parse_header finds the end of the header, reads the status and passes each joined line to
 * apply_line, which sets the fields. Location, file name and similar values are pointers into the
 * buffer, so they hold only until a reset frees it or a discard function moves its bytes.
 * http_create_request shares no state with this: it builds the request in a string and copies it
 * to a caller's buffer that grows on demand.
 */
#include "http_data_pipe/http_protocol.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/base_codec.h"
#include "common/mempool.h"
#include "common/ob_peerid.h"
#include "common/ob_settings.h"
#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "common/url.h"
#include "interface/ob_device_info.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

constexpr u32 kNameField = 32;     // a header name and its NUL
// Limits only the joined copy that apply_line examines. Values stored as pointers are looked up in
// the header buffer and are not cut by it.
constexpr u32 kLineLookedAt = 1023;
constexpr u32 kStatusLine = 31;
constexpr u32 kStatusDigits = 9;
constexpr u32 kMaxFileNameLen = 504;

bool starts_with(sv text, sv prefix) { return text.substr(0, prefix.size()) == prefix; }

// The casts to u8 keep bytes above 0x7F from reaching ob_toupper as negative values where char is
// signed.
bool iequal(sv a, sv b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ob_toupper(static_cast<u8>(a[i])) != ob_toupper(static_cast<u8>(b[i]))) return false;
  return true;
}

sv trim_leading(sv v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

sv trim_ows(sv v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool all_digits(sv text) {
  if (text.empty()) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// The two failures stay apart because apply_content_range ignores a part that is not a number,
// such as "*", but fails on one that is too large.
enum class number { ok, not_a_number, too_large };

// The decimal number that is the whole text: an asterisk or a sign is not a number; digits
// whose value does not fit in 64 bits are too large (never wrapped into a smaller length).
number read_number(sv text, u64* value) {
  if (!all_digits(text)) return number::not_a_number;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros are gone by now,
  // so a longer text cannot fit; 20-digit values above the maximum are left to ob_str_to_u64.
  if (text.size() > 20) return number::too_large;
  return ob_str_to_u64(text.data(), static_cast<u32>(text.size()), value) == SUCCESS
             ? number::ok
             : number::too_large;
}

// A Content-Length value: one length, or a comma-separated list of equal ones.
int read_content_length(sv value, u64* length) {
  // "5, 5" gives 5. "5, 6" fails because the members differ, and "5," fails because the empty
  // member behind the comma is not a number.
  bool first = true;
  for (;;) {
    size_t comma = value.find(',');
    u64 member = 0;
    if (read_number(trim_ows(value.substr(0, comma)), &member) != number::ok) {
      return HTTP_ERR_BAD_LENGTH;
    }
    if (!first && member != *length) return HTTP_ERR_BAD_LENGTH;
    *length = member;
    first = false;
    if (comma == npos) return SUCCESS;
    value.remove_prefix(comma + 1);
  }
}

// "bytes first-last/complete", either side of the slash possibly "*". A number too large for
// 64 bits is the header's error; any other shape sets nothing.
int apply_content_range(http_respn_header* h, sv value) {
  value = trim_ows(value);
  size_t slash = value.rfind('/');
  if (slash == npos) return SUCCESS;
  sv span = trim_ows(value.substr(0, slash));
  sv total = trim_ows(value.substr(slash + 1));
  u64 complete = 0;
  number n = read_number(total, &complete);
  if (n == number::too_large) return HTTP_ERR_BAD_LENGTH;
  if (n == number::ok) {
    h->_entity_length = complete;
    h->_has_entity_length = 1;
  }
  if (span.substr(0, 5) == "bytes") span = span.substr(5);
  if (!span.empty() && span.front() == '=') span.remove_prefix(1);  // a form some servers send
  span = trim_ows(span);
  size_t dash = span.find('-');
  if (dash == npos) return SUCCESS;
  u64 first = 0, last = 0;
  number a = read_number(trim_ows(span.substr(0, dash)), &first);
  number b = read_number(trim_ows(span.substr(dash + 1)), &last);
  if (a == number::too_large || b == number::too_large) return HTTP_ERR_BAD_LENGTH;
  // Both ends are needed. "bytes 0-499/1000" gives start 0 and last 499, and last is inclusive,
  // unlike the exclusive end that http_create_request takes.
  if (a == number::ok && b == number::ok) {
    h->_range_start = first;
    h->_range_last = last;
    h->_has_range_start = 1;
  }
  return SUCCESS;
}

// The name=value pair at the front of a Set-Cookie value goes on the cookie text; a value
// without '=' or a name, or with control bytes, gives no cookie.
void add_cookie_pair(http_respn_header* h, sv value) {
  // Only the pair before the first ';' is kept, so attributes go: "id=7; Path=/" leaves "id=7".
  sv pair = trim_ows(value.substr(0, value.find(';')));
  size_t eq = pair.find('=');
  if (eq == npos || trim_ows(pair.substr(0, eq)).empty()) return;
  for (char ch : pair)
    if (static_cast<u8>(ch) < 0x20 || ch == 0x7F) return;
  sv name = trim_ows(pair.substr(0, eq));
  sv val = trim_ows(pair.substr(eq + 1));
  std::string piece;
  piece.reserve(name.size() + val.size() + 3);
  // The first pair opens the line and later ones join it: "id=7" and then "k=v" give "Cookie:
  // id=7; k=v", with no line end.
  piece.append(h->_cookie == nullptr ? "Cookie: " : "; ");
  piece.append(name).append("=").append(val);
  // The comparison is >= because one byte must remain for the closing NUL. A pair that does not
  // fit is dropped whole, never cut, and a shorter one after it may still go in.
  if (h->_cookie_len + piece.size() >= sizeof h->_cookie_text) return;  // no room: left out
  std::memcpy(h->_cookie_text + h->_cookie_len, piece.data(), piece.size());
  h->_cookie_len += static_cast<u32>(piece.size());
  h->_cookie_text[h->_cookie_len] = '\0';
  h->_cookie = h->_cookie_text;
}

// The value behind a line beginning ("\r\nName:") found in the header, up to the end of its
// line, leading spaces skipped; false when the header has no such line.
bool find_value(sv head, sv line_begin, size_t* offset, size_t* len) {
  size_t at = head.find(line_begin);
  if (at == npos) return false;
  size_t start = at + line_begin.size();
  while (start < head.size() && head[start] == ' ') ++start;
  size_t end = head.find_first_of("\r\n", start);
  if (end == npos) end = head.size();
  *offset = start;
  *len = end - start;
  return true;
}

// Carries the real buffer next to the header, because apply_line works on a joined copy of the
// line that is overwritten by the next one; stored pointers must not refer to that copy.
struct parse_context {
  http_respn_header* h;
  char* base;  // header buffer
  sv head;     // from the buffer's start to the end of the header (blank line excluded)
  bool keep_alive_asked = false;  // a Connection header names keep-alive
};

// A comma-separated header value holds the token (compared without regard to case).
bool has_token(sv value, sv token) {
  for (;;) {
    size_t comma = value.find(',');
    if (iequal(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The field gets a pointer into the header buffer without a closing NUL, so it is usable only
// together with its length. Without a matching line the field keeps its value.
void set_pointer(parse_context& c, sv line_begin, char** field, u32* field_len) {
  size_t offset = 0, len = 0;
  if (!find_value(c.head, line_begin, &offset, &len)) return;
  *field = c.base + offset;
  *field_len = static_cast<u32>(len);
}

void apply_disposition(parse_context& c) {
  size_t offset = 0, len = 0;
  if (!find_value(c.head, "\r\nContent-Disposition:", &offset, &len)) return;
  sv value = c.head.substr(offset, len);
  size_t at = value.find("filename=");
  if (at == npos) return;
  // Skips the nine characters of "filename=". A quoted name runs to the closing quote, so it may
  // hold a ';'; an unquoted one stops at the ';'. With a missing closing quote the rest of the
  // value is taken.
  size_t start = at + 9;
  size_t end;
  if (start < value.size() && value[start] == '"') {
    ++start;
    end = value.find('"', start);
    if (end == npos) end = value.size();
  } else {
    end = value.find(';', start);
    if (end == npos) end = value.size();
  }
  size_t name_len = end - start;
  if (name_len > kMaxFileNameLen) name_len = kMaxFileNameLen;
  // offset counts from the start of the buffer and start from the beginning of the value, so both
  // are added to the base.
  c.h->_file_name = c.base + offset + start;
  c.h->_file_name_len = static_cast<u32>(name_len);
}

// One header line (with its continuations): name (cut to its field) and value.
int apply_line(parse_context& c, sv line) {
  size_t colon = line.find(':');
  if (colon == npos || colon == 0) return HTTP_ERR_BAD_HEADER_LINE;
  if (colon >= kNameField) return SUCCESS;  // no known name is that long
  char name_field[kNameField];
  std::memcpy(name_field, line.data(), colon);
  name_field[colon] = 0;
  const sv name(name_field, colon);
  const sv value = trim_leading(line.substr(colon + 1));
  if (value.empty()) return HTTP_ERR_BAD_HEADER_LINE;
  http_respn_header* h = c.h;
  if (iequal(name, "Content-Type")) {
    h->_is_not_html = starts_with(value, "text/html") ? 0 : 1;
  } else if (iequal(name, "Transfer-Encoding")) {
    if (starts_with(value, "chunked")) h->_is_chunked = 1;
  } else if (iequal(name, "Location")) {
    set_pointer(c, "\r\nLocation:", &h->_location, &h->_location_len);
    // The name was matched without regard to case, but the search in the buffer compares exactly,
    // hence the second try with the lower-case spelling.
    if (!h->_location) set_pointer(c, "\r\nlocation:", &h->_location, &h->_location_len);
  } else if (iequal(name, "Content-Range")) {
    return apply_content_range(h, value);
  } else if (iequal(name, "Content-Length")) {
    u64 length = 0;
    int ret = read_content_length(value, &length);
    if (ret != SUCCESS) return ret;
    // A repeated line must say the same, or nobody knows where the body ends.
    if (h->_has_content_length && h->_content_length != length) return HTTP_ERR_BAD_LENGTH;
    h->_content_length = length;
    h->_has_content_length = 1;
  } else if (iequal(name, "Accept-Ranges")) {
    // The flag is 1 after a reset, so a server that sends no such line counts as accepting ranges;
    // only a value that does not begin with "bytes" clears it.
    if (!starts_with(value, "bytes")) h->_has_accept_ranges = 0;
  } else if (iequal(name, "Content-Disposition")) {
    apply_disposition(c);
  } else if (iequal(name, "Connection")) {
    // "close" clears the flag at once, while "keep-alive" is only noted for the HTTP/1.0 check at
    // the end of the parse. A header naming both therefore stays at close.
    if (has_token(value, "close")) h->_is_keep_alive = 0;
    if (has_token(value, "keep-alive")) c.keep_alive_asked = true;
  } else if (iequal(name, "Last-Modified")) {
    set_pointer(c, "\r\nLast-Modified:", &h->_last_modified, &h->_last_modified_len);
  } else if (iequal(name, "Set-Cookie")) {
    add_cookie_pair(h, value);
  } else if (iequal(name, "Content-Encoding")) {
    set_pointer(c, "\r\nContent-Encoding:", &h->_content_encoding, &h->_content_encoding_len);
  }
  return SUCCESS;
}

}  // namespace

// The buffer is freed before the struct is overwritten, or its address would be lost.
// _header_buffer must be null or a block from ob_malloc, so a new struct has to be zeroed before
// its first reset.
int http_reset_respn_header(http_respn_header* header) {
  if (!header) return OB_ERR_INVALID_ARGUMENT;
  ob_free(header->_header_buffer);
  *header = http_respn_header{};
  header->_has_accept_ranges = 1;
  header->_is_keep_alive = 1;
  header->_is_not_html = 1;
  return SUCCESS;
}

// A buffer that is already there is kept with its length, so a repeated call does not lose
// received bytes.
int http_respn_header_alloc_buffer(http_respn_header* header) {
  if (!header) return OB_ERR_INVALID_ARGUMENT;
  if (header->_header_buffer) return SUCCESS;
  void* block = nullptr;
  int ret = ob_malloc(HTTP_HEADER_BUFFER_SIZE, &block);
  if (ret != SUCCESS) return ret;
  header->_header_buffer = static_cast<char*>(block);
  header->_header_buffer_size = HTTP_HEADER_BUFFER_SIZE;
  header->_header_buffer_len = 0;
  return SUCCESS;
}

// Takes the text between the first space behind "HTTP" and the next space or CR: "HTTP/1.1 206
// Partial Content" gives 206. *status stays 0 on every failure.
int http_parse_header_get_status_code(const char* line, u32* status) {
  *status = 0;
  sv text(line);
  size_t http = text.find("HTTP");
  if (http == npos) return HTTP_ERR_NO_STATUS;
  size_t space = text.find(' ', http + 4);
  if (space == npos) return HTTP_ERR_NO_STATUS;
  size_t start = space + 1;
  size_t end = text.find_first_of(" \r", start);
  if (end == npos) end = text.size();
  if (end == start) return HTTP_ERR_NO_STATUS;
  // Nine digits are at most 999999999, which fits in an s32, so the conversion cannot overflow.
  if (end - start > kStatusDigits) end = start + kStatusDigits;
  char digits[kStatusDigits + 1];
  std::memcpy(digits, text.data() + start, end - start);
  digits[end - start] = 0;
  s32 code = ob_atoi(digits);
  if (code <= 0) return HTTP_ERR_STATUS_ZERO;
  *status = static_cast<u32>(code);
  return SUCCESS;
}

// HTTP_ERR_HEADER_INCOMPLETE means that no status line or no blank line is in the buffer yet; the
// caller can append more bytes and parse again from the start. Anything in front of "HTTP/" is
// skipped.
int http_parse_header(http_respn_header* h) {
  if (!h || !h->_header_buffer) return OB_ERR_INVALID_ARGUMENT;
  u32 received = h->_header_buffer_len;
  if (received > h->_header_buffer_size) received = h->_header_buffer_size;
  const sv all(h->_header_buffer, received);
  size_t http = all.find("HTTP/");
  if (http == npos) return HTTP_ERR_HEADER_INCOMPLETE;
  size_t blank = all.find("\r\n\r\n", http);
  size_t blank_len = 4;
  // Bare line feeds are tried only when no CRLF blank line exists anywhere behind the status line.
  if (blank == npos) {
    blank = all.find("\n\n", http);
    blank_len = 2;
  }
  if (blank == npos) return HTTP_ERR_HEADER_INCOMPLETE;
  const size_t header_len = blank + blank_len;
  // Bytes received behind the blank line already belong to the body. They stay in the header
  // buffer and are only pointed at; the length is 0 when nothing followed.
  h->_body_start = h->_header_buffer + header_len;
  h->_body_len = static_cast<u32>(received - header_len);

  // The status line.
  size_t status_end = all.find('\n', http);
  // When the status line is the whole header, the first '\n' belongs to the blank line and lies
  // past blank. Clamping makes the line loop below run zero times.
  if (status_end == npos || status_end > blank) status_end = blank;
  size_t status_len = status_end - http;
  if (status_len > kStatusLine) status_len = kStatusLine;
  char status_line[kStatusLine + 1];
  std::memcpy(status_line, all.data() + http, status_len);
  status_line[status_len] = 0;
  int ret = http_parse_header_get_status_code(status_line, &h->_status_code);
  if (ret != SUCCESS) return ret;

  parse_context c{h, h->_header_buffer, all.substr(0, blank)};
  // What the lines add up is counted afresh on every parse of the buffer.
  h->_has_content_length = 0;
  h->_cookie = nullptr;
  h->_cookie_len = 0;
  // The lines behind the status line, each with its continuations.
  size_t pos = status_end < blank ? status_end + 1 : blank;
  std::string line;
  while (pos < blank) {
    line.clear();
    size_t end;
    // Joins a line with the following lines that begin with a space or a tab. The copy stops
    // growing at its limit, but pos still moves to the next line, so the rest of a long line is
    // not mistaken for a new one.
    for (;;) {
      end = all.find('\n', pos);
      if (end == npos || end > blank) end = blank;
      sv piece = all.substr(pos, end - pos);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (line.size() < kLineLookedAt)
        line.append(piece.substr(0, kLineLookedAt - line.size()));
      pos = end + 1;
      // The bound is tested first, so the blank line itself is never examined as a continuation.
      if (pos >= blank || (all[pos] != ' ' && all[pos] != '\t')) break;
    }
    // A line without name or value is skipped; a length that cannot be right is not.
    if (apply_line(c, line) == HTTP_ERR_BAD_LENGTH) return HTTP_ERR_BAD_LENGTH;
  }
  // An HTTP/1.0 server keeps the connection only when it says so.
  if (all.substr(http, 8) == "HTTP/1.0" && !c.keep_alive_asked) h->_is_keep_alive = 0;
  return SUCCESS;
}

// Cuts the lines out in place and shortens the buffer length. Pointers that an earlier parse
// stored in the header are not adjusted, so a parse has to come after this call.
int http_header_discard_cookies(http_respn_header* h) {
  if (!h || !h->_header_buffer) return OB_ERR_INVALID_ARGUMENT;
  char* b = h->_header_buffer;
  u32 len = h->_header_buffer_len > h->_header_buffer_size ? h->_header_buffer_size
                                                           : h->_header_buffer_len;
  static constexpr sv kCookie = "Set-Cookie:";
  size_t from = 0;
  for (;;) {
    sv text(b, len);
    size_t at = text.find(kCookie, from);
    if (at == npos) break;
    if (at > 0 && text[at - 1] != '\n') {  // not at a line's start
      from = at + 1;
      continue;
    }
    size_t end = text.find("\r\n", at);
    // A last line without its CRLF is removed up to the end of the buffer.
    end = end == npos ? len : end + 2;
    std::memmove(b + at, b + end, len - end);
    len -= static_cast<u32>(end - at);
    // The search resumes at the same offset, because the following line has just moved there and
    // may be another cookie line.
    from = at;
  }
  h->_header_buffer_len = len;
  return SUCCESS;
}

// Moves the response to the front of the buffer, dropping whatever preceded "HTTP/", and then
// removes the cookie lines. Without any "HTTP/" the buffer counts as empty.
int http_header_discard_excrescent(http_respn_header* h) {
  if (!h || !h->_header_buffer) return OB_ERR_INVALID_ARGUMENT;
  u32 len = h->_header_buffer_len > h->_header_buffer_size ? h->_header_buffer_size
                                                           : h->_header_buffer_len;
  sv text(h->_header_buffer, len);
  size_t http = text.find("HTTP/");
  if (http == npos) {
    h->_header_buffer_len = 0;
    return SUCCESS;
  }
  if (http > 0) std::memmove(h->_header_buffer, h->_header_buffer + http, len - http);
  h->_header_buffer_len = static_cast<u32>(len - http);
  return http_header_discard_cookies(h);
}

namespace {

void append_number(std::string& out, u64 value) {
  // A 64-bit value has at most 20 digits, so 24 bytes leave room for the NUL.
  char digits[24];
  ob_u64_to_str(value, digits, sizeof digits);
  out += digits;
}

// The identity cookie line of the mini-HTTP form, without its line end.
void append_identity_cookie(std::string& out) {
  char os[64] = {}, device[64] = {}, hardware[64] = {}, peerid[PEER_ID_SIZE + 1] = {};
  char ui_version[SETTINGS_ITEM_SIZE] = "0";
  u32 width = 0, height = 0;
  ob_get_os(os, sizeof os);
  ob_get_screen_size(&width, &height);
  settings_get_str_item("system.ui_version", ui_version);
  ob_get_device_name(device, sizeof device);
  ob_get_hardware_version(hardware, sizeof hardware);
  get_peerid(peerid, sizeof peerid);
  char line[1024];
  ob_snprintf(line, sizeof line, "Cookie: TE=%s,%dx%d&%s&%s&%s&peerid=%s", os,
              static_cast<s32>(width), static_cast<s32>(height), ui_version, device, hardware,
              peerid);
  out += line;
}

// Form data: an '=' after the first character with an '&' somewhere behind it.
bool is_form_data(const char* data, u32 len) {
  if (!data) return false;
  sv text(data, len);
  size_t eq = text.find('=');
  // "a=1&b=2" passes, while "a=1" lacks the '&'. Only the first '=' counts, so a text beginning
  // with '=' never passes.
  return eq != npos && eq >= 1 && text.find('&', eq + 1) != npos;
}

}  // namespace

// *buffer may be null or a block from ob_malloc; it stays the caller's and can be passed again for
// the next request. *out_len leaves out the closing NUL. The buffer is touched only in the last
// steps, so every error leaves it and its capacity unchanged.
int http_create_request(char** buffer, u32* capacity, const char* path, const char* ref,
                        const char* host, u32 port, const char* user, const char* password,
                        const char* cookie, u64 start, u64 end, u32 mini_http, u32 is_post,
                        const char* post_data, u32 post_data_len, u32* out_len, u32 accept_gzip,
                        u32 send_gzip, u64 post_content_len) {
  if (!buffer || !capacity || !path || !host || !out_len) return OB_ERR_INVALID_ARGUMENT;
  if (std::strlen(path) > HTTP_MAX_PATH_LEN) return HTTP_ERR_PATH_TOO_LONG;
  std::string r;
  r.reserve(512);
  r += is_post ? "POST " : "GET ";
  // A space or a control byte would end the target or break the line: it goes out escaped.
  const u32 path_len = static_cast<u32>(std::strlen(path));
  // Escaping can turn one byte into three, as a space into "%20", and one more byte is for the
  // NUL.
  std::string target(3 * path_len + 1, '\0');
  u32 target_len = 0;
  if (url_escape_for_request_line(path, path_len, target.data(), 3 * path_len + 1,
                                  &target_len) != 0) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  r.append(target.data(), target_len);
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  if (port != 80) {
    r += ':';
    append_number(r, port);
  }
  r += "\r\n";
  if (user && password && user[0] && password[0]) {
    std::string pair = std::string(user) + ":" + password;
    std::string encoded(ob_base64_encoded_size(static_cast<u32>(pair.size())), '\0');
    ob_base64_encode(reinterpret_cast<const u8*>(pair.data()), static_cast<u32>(pair.size()),
                     encoded.data());
    r += "Authorization: Basic ";
    // c_str() stops at the encoder's NUL, so unused bytes at the end of the sized string do not
    // get into the line.
    r += encoded.c_str();
    r += "\r\n";
  }
  if (is_post) {
    r += "Content-Length: ";
    // This is the length of the whole body, which may exceed the post_data_len bytes appended
    // below; the remainder then has to be sent separately.
    append_number(r, post_content_len);
    r += is_form_data(post_data, post_data_len)
             ? "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             : "\r\nContent-Type: application/octet-stream\r\n";
  } else if (start != HTTP_NO_RANGE) {
    r += "Range: bytes=";
    append_number(r, start);
    r += '-';
    // end is exclusive but the header's last byte is inclusive: 0 and 500 give "bytes=0-499". An
    // end of 0 or HTTP_NO_RANGE leaves the range open, as in "bytes=500-".
    if (end != 0 && end != HTTP_NO_RANGE) append_number(r, end - 1);
    r += "\r\n";
  }
  if (ref && ref[0]) {
    r += "Referer: ";
    r += ref;
    r += "\r\n";
  }
  // The mini-HTTP form carries a caller's "Cookie:" line on its identity cookie line.
  const char* cookie_value = nullptr;
  if (mini_http && cookie) {
    const char* at = std::strstr(cookie, "Cookie:");
    if (at) {
      cookie_value = at + 7;
      if (*cookie_value == ' ') ++cookie_value;
    }
  }
  // The text goes in unchanged, so here it must bring its own header name and line end, or the
  // User-Agent line would run into it.
  if (cookie && !cookie_value) r += cookie;
  r += "User-Agent: Mozilla/5.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n";
  if (mini_http) {
    if (accept_gzip) r += "Accept-Encoding: gzip,deflate\r\n";
    if (is_post && send_gzip) r += "Content-Encoding: gzip\r\n";
    append_identity_cookie(r);
    bool ends_line = false;
    if (cookie_value) {
      r += "; ";
      r += cookie_value;
      size_t n = std::strlen(cookie_value);
      // A caller's cookie may already end its line. A second CRLF would then make a blank line and
      // end the header too early.
      ends_line = n > 0 && cookie_value[n - 1] == '\n';
    }
    if (!ends_line) r += "\r\n";
  }
  r += "\r\n";
  // The body may hold NUL bytes, so the request has to be sent by *out_len and not as a C string.
  if (is_post && post_data && post_data_len) r.append(post_data, post_data_len);

  const u32 total = static_cast<u32>(r.size());
  // One byte beyond the request is needed for the NUL. The new block is obtained before the old
  // one is freed, so a failed allocation leaves the caller's buffer usable.
  if (!*buffer || *capacity < total + 1) {
    u32 size = total + 1;
    if (!*buffer && size < HTTP_FIRST_REQUEST_BUFFER) size = HTTP_FIRST_REQUEST_BUFFER;
    void* block = nullptr;
    int ret = ob_malloc(size, &block);
    if (ret != SUCCESS) return ret;
    ob_free(*buffer);
    *buffer = static_cast<char*>(block);
    *capacity = size;
  }
  std::memcpy(*buffer, r.data(), total);
  (*buffer)[total] = 0;
  *out_len = total;
  return SUCCESS;
}

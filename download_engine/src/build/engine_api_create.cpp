// The task creations of the engine API: their argument checks, the percent-decoding of the URL
// and the referrer, and the parameter records that travel to the engine thread.
#include <cstring>

#include "build/engine_api.h"
#include "build/engine_api_internal.h"
#include "common/url.h"

namespace {

constexpr u32 kUrlBuffer = 1024;  // URLs and referrers hold at most 1,023 characters
constexpr u32 kMaxDirLen = 511;
constexpr u32 kMaxNameLen = 503;
constexpr u32 kMaxSeedPathLen = 1015;
constexpr u32 kMaxEd2kLinkLen = 2048;
constexpr u32 kMaxEd2kDirLen = 512;

bool is_text(const char* text, u32 length) {
  return text != nullptr && length != 0 && text[0] != '\0';
}

// The name's given length is its string length (an absent name has length 0).
bool length_matches(const char* text, u32 length) {
  // A null text passes only with length 0, so an absent name is accepted while a null pointer with
  // a claimed length is refused.
  if (text == nullptr) return length == 0;
  // Looking one character past the given length catches errors both ways: for "abc" a length of 2
  // finds 3 characters and a length of 5 finds 3 as well, and neither matches. Callers bound
  // length first, so length + 1 cannot wrap to 0.
  return strnlen(text, length + 1) == length;
}

bool is_dir(const char* dir, u32 length) { return is_text(dir, length) && length <= kMaxDirLen; }

bool is_name(const char* name, u32 length) {
  // The order matters: the length is bounded before length_matches reads length + 1 characters.
  return is_text(name, length) && length <= kMaxNameLen && length_matches(name, length);
}

// Percent-decodes the length characters of text into out (kUrlBuffer bytes) and gives the
// decoded length. False when the text does not decode, or when it holds CR, LF or NUL once
// decoded: the URL and the referrer end up in request lines and headers.
bool decode_for_request(const char* text, u32 length, char* out, u32* out_len) {
  // A length of 1,024 is refused because raw needs one byte for the terminator. A raw NUL is
  // refused here so that the strlen comparison below can only fall short through a decoded one.
  if (length >= kUrlBuffer || std::memchr(text, 0, length) != nullptr) return false;
  char raw[kUrlBuffer];
  std::memcpy(raw, text, length);
  raw[length] = '\0';
  const s32 escapes = url_object_decode(raw, out, kUrlBuffer);
  if (escapes < 0) return false;
  const size_t decoded = std::strlen(out);
  // Each escape shrinks three characters to one. "a%20b" has 5 characters and 1 escape, so 3 are
  // expected and found; "a%00b" also expects 3, but strlen stops after 1.
  if (decoded != length - 2u * static_cast<u32>(escapes)) return false;  // a %00 was decoded
  // The check runs on the decoded text, as %0D and %0A look harmless until they are decoded.
  if (!ko_is_header_safe(out, static_cast<u32>(decoded))) return false;
  *out_len = static_cast<u32>(decoded);
  return true;
}

// The decoded URL goes on the request line, where a space or another control byte would end
// the path or break the line: those bytes are escaped again (CR, LF and NUL never get here).
// False when the result would not fit in kUrlBuffer.
bool escape_for_request_line(char* url, u32* length) {
  // Escaping makes the text longer (a space becomes the three characters of %20), so it is built
  // in a buffer of its own and copied back only when it fits.
  char out[kUrlBuffer];
  u32 n = 0;
  if (url_escape_for_request_line(url, *length, out, kUrlBuffer, &n) != 0) return false;
  // Copies the terminator too; url must therefore have room for kUrlBuffer bytes, not just for its
  // present text.
  std::memcpy(url, out, n + 1);
  *length = n;
  return true;
}

// The kind decides two things in create_by_url: whether a file name is required and which handler
// receives the record.
enum url_create_kind { URL_NEW, URL_CONTINUE };

// Shared body of both URL creations. Nothing is posted until every check has passed, and the order
// of the checks decides which code a call with several bad arguments gets.
int create_by_url(url_create_kind kind, const char* url, u32 url_len, const char* ref_url,
                  u32 ref_url_len, const char* cookie, u32 cookie_len, const char* file_path,
                  u32 file_path_len, const char* file_name, u32 file_name_len, u32* task_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (!is_text(url, url_len) || url_len >= kUrlBuffer) return KO_ERR_INVALID_URL;
  if (ref_url_len >= kUrlBuffer || (ref_url == nullptr && ref_url_len != 0)) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  if (!is_dir(file_path, file_path_len)) return KO_ERR_INVALID_DIR;
  // A new download may come without a name (null or empty, length 0), but a continued one needs it
  // to find its files on disk.
  const bool name_ok = kind == URL_NEW
                           ? file_name_len <= kMaxNameLen && length_matches(file_name, file_name_len)
                           : is_name(file_name, file_name_len);
  if (!name_ok) return KO_ERR_INVALID_FILE_NAME;
  if (task_id == nullptr) return KO_ERR_INVALID_ARGUMENT;
  // The cookie is sent as a header line of the origin's requests.
  if ((cookie == nullptr && cookie_len != 0) || !ko_is_header_safe(cookie, cookie_len)) {
    return KO_ERR_INVALID_ARGUMENT;
  }

  char decoded_url[kUrlBuffer];
  char decoded_ref[kUrlBuffer] = {};
  u32 decoded_url_len = 0;
  u32 decoded_ref_len = 0;
  // Decoding comes first, so a space given raw and one given as %20 both reach the request line as
  // %20. A URL that fits when passed in can still be refused here if escaping makes it outgrow the
  // buffer.
  if (!decode_for_request(url, url_len, decoded_url, &decoded_url_len) ||
      !escape_for_request_line(decoded_url, &decoded_url_len)) {
    return KO_ERR_INVALID_URL;
  }
  // The referrer is decoded and checked but not escaped again: it travels in a header line, where
  // a space does not end the value.
  if (ref_url_len != 0 && !decode_for_request(ref_url, ref_url_len, decoded_ref, &decoded_ref_len)) {
    return KO_ERR_INVALID_URL;
  }

  // Value-initialised, so the content id, GCID and size that a URL creation does not set go out as
  // null and 0.
  tm_create_p2sp_para para{};
  para._para._url = decoded_url;
  para._para._url_len = decoded_url_len;
  // The length decides, not the pointer: a caller may pass a non-null text with length 0 to mean
  // no referrer.
  para._para._ref_url = ref_url_len != 0 ? decoded_ref : nullptr;
  para._para._ref_url_len = decoded_ref_len;
  para._para._cookie = cookie;
  para._para._cookie_len = cookie_len;
  para._para._file_path = file_path;
  para._para._file_path_len = file_path_len;
  para._para._file_name = file_name;
  para._para._file_name_len = file_name_len;
  para._task_id = task_id;
  // The record points into this stack frame and into the caller's buffers. That holds only because
  // ko_post_call waits for the handler's answer; posting without waiting would leave dangling
  // pointers.
  return ko_post_call(kind == URL_NEW ? tm_create_new_task_by_url : tm_create_continue_task_by_url,
                      &para._head);
}

// Posts a creation from a content id (and a GCID when one is given), arguments checked.
int post_by_content(tm_handler handler, const u8* tcid, const u8* gcid, u64 file_size,
                    const char* file_name, u32 file_name_len, const char* file_path,
                    u32 file_path_len, u32* task_id) {
  // The URL, referrer and cookie fields stay null and 0 here, and gcid is null when the creation
  // comes from create_by_tcid.
  tm_create_p2sp_para para{};
  para._para._tcid = tcid;
  para._para._gcid = gcid;
  para._para._file_size = file_size;
  para._para._file_path = file_path;
  para._para._file_path_len = file_path_len;
  para._para._file_name = file_name;
  para._para._file_name_len = file_name_len;
  para._task_id = task_id;
  return ko_post_call(handler, &para._head);
}

// Shared by the new and the continued download from a content id. Both require a name, since there
// is no URL or server to take one from, and each bad argument has its own code.
int create_by_tcid(tm_handler handler, const u8* tcid, u64 file_size, const char* file_name,
                   u32 file_name_len, const char* file_path, u32 file_path_len, u32* task_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  if (tcid == nullptr) return KO_ERR_INVALID_TCID;
  if (!is_dir(file_path, file_path_len)) return KO_ERR_INVALID_DIR;
  if (!is_name(file_name, file_name_len)) return KO_ERR_INVALID_FILE_NAME;
  if (task_id == nullptr) return KO_ERR_INVALID_ARGUMENT;
  return post_by_content(handler, tcid, nullptr, file_size, file_name, file_name_len, file_path,
                         file_path_len, task_id);
}

}  // namespace

int ko_is_header_safe(const char* text, u32 length) {
  // Length 0 is answered before the pointer is looked at, so an absent cookie passes while a null
  // text with a length does not.
  if (length == 0) return 1;
  if (text == nullptr) return 0;
  for (u32 i = 0; i < length; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return 0;
  }
  return 1;
}

int ko_create_new_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                              const char* cookie, u32 cookie_len, const char* file_path,
                              u32 file_path_len, const char* file_name, u32 file_name_len,
                              u32* task_id) {
  return create_by_url(URL_NEW, url, url_len, ref_url, ref_url_len, cookie, cookie_len, file_path,
                       file_path_len, file_name, file_name_len, task_id);
}

int ko_create_continue_task_by_url(const char* url, u32 url_len, const char* ref_url,
                                   u32 ref_url_len, const char* cookie, u32 cookie_len,
                                   const char* file_path, u32 file_path_len,
                                   const char* file_name, u32 file_name_len, u32* task_id) {
  return create_by_url(URL_CONTINUE, url, url_len, ref_url, ref_url_len, cookie, cookie_len,
                       file_path, file_path_len, file_name, file_name_len, task_id);
}

int ko_create_new_task_by_tcid(const u8* tcid, u64 file_size, const char* file_name,
                               u32 file_name_len, const char* file_path, u32 file_path_len,
                               u32* task_id) {
  return create_by_tcid(tm_create_new_task_by_tcid, tcid, file_size, file_name, file_name_len,
                        file_path, file_path_len, task_id);
}

int ko_create_continue_task_by_tcid(const u8* tcid, const char* file_name, u32 file_name_len,
                                    const char* file_path, u32 file_path_len, u32* task_id) {
  // Size 0 stands for not known, as this call takes no size from its caller.
  return create_by_tcid(tm_create_continue_task_by_tcid, tcid, 0, file_name, file_name_len,
                        file_path, file_path_len, task_id);
}

int ko_create_task_by_tcid_file_size_gcid(const u8* tcid, u64 file_size, const u8* gcid,
                                          const char* file_name, u32 file_name_len,
                                          const char* file_path, u32 file_path_len,
                                          u32* task_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  // Unlike create_by_tcid, every bad argument shares one code, and a size of 0 is refused rather
  // than taken as not known.
  if (tcid == nullptr || gcid == nullptr || file_size == 0 || !is_name(file_name, file_name_len) ||
      !is_dir(file_path, file_path_len) || task_id == nullptr) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  return post_by_content(tm_create_task_by_tcid_file_size_gcid, tcid, gcid, file_size, file_name,
                         file_name_len, file_path, file_path_len, task_id);
}

int ko_create_bt_task(const char* seed_file_full_path, u32 seed_file_len, const char* file_path,
                      u32 file_path_len, u32* download_file_index_array, u32 file_num,
                      u32 encoding_switch_mode, u32* task_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  // Evaluation order carries the safety of the reads: each length is bounded before length_matches
  // uses it, and is_dir ensures at least one character for the look at the last one below.
  if (!is_text(seed_file_full_path, seed_file_len) || seed_file_len > kMaxSeedPathLen ||
      !length_matches(seed_file_full_path, seed_file_len) || !is_dir(file_path, file_path_len) ||
      !length_matches(file_path, file_path_len) || download_file_index_array == nullptr ||
      file_num == 0 || task_id == nullptr) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  const bool has_slash = file_path[file_path_len - 1] == '/';
  // The added slash must keep the directory within 511 characters: 510 without a slash become 511
  // and pass, 511 ending in a slash need nothing added, 511 without one are refused.
  if (!has_slash && file_path_len == kMaxDirLen) return KO_ERR_INVALID_DIR;

  bt_task_create_para para;
  // The copies below bring no terminator; the zeroed record supplies it.
  std::memset(&para, 0, sizeof(para));
  std::memcpy(para._seed_file_full_path, seed_file_full_path, seed_file_len);
  para._seed_file_full_path_len = seed_file_len;
  std::memcpy(para._data_path, file_path, file_path_len);
  para._data_path_len = file_path_len;
  // Writes at the old length and then counts the slash: "/tmp" of length 4 becomes "/tmp/" of
  // length 5.
  if (!has_slash) para._data_path[para._data_path_len++] = '/';
  // The paths are copied into the record, but the index array stays the caller's and is reached
  // through this pointer.
  para._download_file_index_array = download_file_index_array;
  para._file_num = file_num;
  para._encoding_switch_mode = encoding_switch_mode;
  para._task_id = task_id;
  return ko_post_call(tm_create_bt_task, &para._head);
}

int ko_create_emule_task(const char* ed2k_link, u32 ed2k_link_len, const char* file_path,
                         u32 file_path_len, const char* file_name, u32 file_name_len,
                         u32* task_id) {
  int ret = ko_prologue();
  if (ret != SUCCESS) return ret;
  // Only null pointers and upper limits are checked here; an empty link or directory passes on to
  // the handler.
  if (ed2k_link == nullptr || ed2k_link_len > kMaxEd2kLinkLen || file_path == nullptr ||
      file_path_len > kMaxEd2kDirLen || task_id == nullptr) {
    return KO_ERR_INVALID_ARGUMENT;
  }
  if (file_name_len > kMaxNameLen || !length_matches(file_name, file_name_len)) {
    return KO_ERR_INVALID_FILE_NAME;
  }
  emule_task_create_para para;
  std::memset(&para, 0, sizeof(para));
  para._task_id = task_id;
  // The given length is an upper bound: copying stops at an earlier NUL, and the zeroed record
  // terminates the text.
  std::memcpy(para._ed2k_link, ed2k_link, strnlen(ed2k_link, ed2k_link_len));
  const u32 dir_len = static_cast<u32>(strnlen(file_path, file_path_len));
  std::memcpy(para._file_path, file_path, dir_len);
  // An empty directory gets no slash, which would turn it into the root directory.
  if (dir_len != 0 && file_path[dir_len - 1] != '/') para._file_path[dir_len] = '/';
  // An absent name may be a null pointer, which memcpy must not be given even for 0 bytes.
  if (file_name_len != 0) std::memcpy(para._file_name, file_name, file_name_len);
  return ko_post_call(tm_create_emule_task, &para._head);
}

// File information: names, directory and URLs, the temporary and final names on disk, and the
// decision of the file name.
#include <cstring>
#include <string>
#include <string_view>

#include "common/ob_string.h"
#include "common/url.h"
#include "data_manager/file_info.h"
#include "interface/ob_fs.h"

namespace {

// Keeps a download's names and URLs in the fixed arrays of its record, and decides, renames and
// deletes the files that carry them. dm_decide_filename picks a name, makes it valid and free on
// disk, and stores it with the temporary suffix. _has_postfix tells whether _file_name ends in
// that suffix. file_info_change_bv_name reads the flag to choose its direction and
// file_info_decide_finish_filename clears it, so at completion the rename on disk comes first and
// the strip in the record second. Paths are plain concatenations of _file_path and a name, which
// is why file_info_set_user_name makes the directory end in a separator.
constexpr u32 kMaxUserName = 511;
constexpr u32 kMaxFinalName = 507;
constexpr u32 kMaxUrl = 1023;
constexpr size_t kMaxFilePath = 1016;     // directory + name (+ ".cfg") of the files on disk
constexpr size_t kMaxDecidedPath = 1015;  // directory + decided name + ".bv"
// A number (up to ten digits) and one character of the name must fit beside the extension.
constexpr size_t kMaxKeptExtension = FILE_INFO_MAX_DECIDED_NAME - 11;

// The length is checked before the copy, so a text that is too long leaves the old value in place;
// exactly max bytes still pass.
int store(char* field, u32 size, const char* text, u32 max) {
  if (std::strlen(text) > max) return FILE_INFO_TOO_LONG;
  ob_strncpy(field, text, size - 1);
  field[size - 1] = 0;
  return SUCCESS;
}

// The pointer handed out leads into the record itself: it lives as long as the record and shows
// later changes. An empty field gives a null pointer and FALSE.
s32 give(char* field, char** out) {
  if (out != nullptr) *out = field[0] != 0 ? field : nullptr;
  return field[0] != 0 ? TRUE : FALSE;
}

// The length of the longest prefix of text, at most max bytes, that does not split a UTF-8
// sequence.
size_t utf8_prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  // text[n] is the first byte left out; while it is a continuation byte the cut moves back. With
  // max 5 and "abcd" followed by a two-byte character, text[5] is a continuation byte and text[4]
  // a lead byte, so 4 bytes are kept.
  size_t n = max;
  while (n > 0 && (static_cast<u8>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string_view extension_of(std::string_view name) {
  // The dot belongs to the extension: "a.tar.gz" gives ".gz", and ".profile" is all extension. The
  // result is a view into name, which must outlive it.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The name with its last extension replaced by ext (which starts with '.'), or ext added.
std::string with_extension(std::string_view name, std::string_view ext) {
  const size_t dot = name.rfind('.');
  std::string out(dot == std::string_view::npos ? name : name.substr(0, dot));
  out += ext;
  return out;
}

// The name numbered (the number before the last extension) and cut to the decided-name limit;
// the number always survives the cut.
std::string numbered(std::string_view name, u32 number) {
  char digits[16] = "";
  // Number 0 adds no digits, so the first candidate is the plain name; number 2 turns "movie.mp4"
  // into "movie2.mp4".
  if (number != 0) ob_snprintf(digits, sizeof(digits), "%u", number);
  std::string_view ext = extension_of(name);
  // An extension over the limit is treated as part of the base and may be cut. This also keeps the
  // subtraction for room from wrapping: ten digits and the longest kept extension still leave one
  // byte.
  if (ext.size() > kMaxKeptExtension) ext = std::string_view();
  std::string_view base = name.substr(0, name.size() - ext.size());
  const size_t room = FILE_INFO_MAX_DECIDED_NAME - std::strlen(digits) - ext.size();
  std::string out(base.substr(0, utf8_prefix(base, room)));
  out += digits;
  out += ext;
  return out;
}

// The suffixed form counts too, since an unfinished download holds its name only in that form.
bool path_taken(const std::string& path) {
  return ob_file_exist(path.c_str()) == 1 || ob_file_exist((path + FILE_INFO_TMP_SUFFIX).c_str()) == 1;
}

// The hub's suffix as an extension (".mp4"), or empty; characters a file name may not hold
// become '_'.
std::string hub_extension(const file_name_source* source) {
  if (source == nullptr || source->file_suffix == nullptr || source->file_suffix[0] == 0) return {};
  char suffix[MAX_URL_SUFFIX_LEN] = "";
  ob_strncpy(suffix, source->file_suffix, sizeof(suffix) - 1);
  for (char* p = suffix; *p != 0; ++p) {
    if (std::strchr("<>/\\|:\"*?\t\r\n", *p) != nullptr) *p = '_';
  }
  return std::string(".") + suffix;
}

bool owner_excellent_name(const file_name_source* source, char* out /* 504 */) {
  out[0] = 0;
  if (source == nullptr || source->get_excellent_name == nullptr) return false;
  if (!source->get_excellent_name(source->owner, out)) return false;
  // The callback gets no buffer size, so out must have MAX_FILE_NAME_BUFFER_LEN bytes; the last
  // one is forced to zero before the text is read.
  out[MAX_FILE_NAME_BUFFER_LEN - 1] = 0;
  return out[0] != 0;
}

// The name before numbering, or empty when none can be decided.
std::string choose_name(file_info* fi, const file_name_source* source) {
  char excellent[MAX_FILE_NAME_BUFFER_LEN];
  const std::string suffix = hub_extension(source);
  std::string name;
  // A user's name wins over the owner's, and the owner's over the URL. When the user's name is not
  // excellent, only the extension of the owner's name is borrowed, and the hub's suffix is then
  // not consulted.
  if (fi->_user_file_name[0] != 0) {
    name = fi->_user_file_name;
    if (is_excellent_filename(name.c_str())) return name;
    if (owner_excellent_name(source, excellent)) {
      const std::string_view ext = extension_of(excellent);
      return ext.empty() ? name : with_extension(name, ext);
    }
  } else if (owner_excellent_name(source, excellent)) {
    return excellent;
  } else {
    char from_url[MAX_FILE_NAME_BUFFER_LEN] = "";
    const u32 length = static_cast<u32>(std::strlen(fi->_origin_url));
    if (length == 0 || ob_get_file_name_from_url(fi->_origin_url, length, from_url) != 0) return {};
    name = from_url;
  }
  // The hub's suffix replaces the last extension rather than following it: with suffix "mp4", a
  // name "page.php" that is not judged excellent becomes "page.mp4".
  if (!name.empty() && !is_excellent_filename(name.c_str()) && !suffix.empty()) name = with_extension(name, suffix);
  return name;
}

}  // namespace

int file_info_set_user_name(file_info* fi, const char* user_name, const char* directory) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Both lengths are checked before either field is stored, so one that is too long changes
  // nothing. A null argument keeps the old value.
  if ((user_name != nullptr && std::strlen(user_name) > kMaxUserName) ||
      (directory != nullptr && std::strlen(directory) > kMaxUserName)) {
    return FILE_INFO_TOO_LONG;
  }
  if (directory != nullptr) {
    const size_t n = std::strlen(directory);
    const bool needs_separator = n != 0 && directory[n - 1] != '/' && directory[n - 1] != '\\';
    // The added separator counts: a directory of 511 bytes passes only if it already ends in one.
    if (needs_separator && n + 1 > kMaxUserName) return FILE_INFO_TOO_LONG;
    store(fi->_file_path, sizeof(fi->_file_path), directory, kMaxUserName);
    if (needs_separator) std::strcat(fi->_file_path, "/");
  }
  if (user_name != nullptr) store(fi->_user_file_name, sizeof(fi->_user_file_name), user_name, kMaxUserName);
  return SUCCESS;
}

// _has_postfix is left alone, so a caller that stores a suffixed name must also call
// file_info_set_bv_flag.
int file_info_set_final_file_name(file_info* fi, const char* name) {
  if (fi == nullptr || name == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return store(fi->_file_name, sizeof(fi->_file_name), name, kMaxFinalName);
}

int file_info_set_origin_url(file_info* fi, const char* url, const char* ref_url) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if ((url != nullptr && std::strlen(url) > kMaxUrl) || (ref_url != nullptr && std::strlen(ref_url) > kMaxUrl)) {
    return FILE_INFO_TOO_LONG;
  }
  if (url != nullptr) store(fi->_origin_url, sizeof(fi->_origin_url), url, kMaxUrl);
  if (ref_url != nullptr) store(fi->_origin_ref_url, sizeof(fi->_origin_ref_url), ref_url, kMaxUrl);
  return SUCCESS;
}

s32 file_info_get_origin_url(file_info* fi, char** out) { return fi != nullptr ? give(fi->_origin_url, out) : FALSE; }
s32 file_info_get_origin_ref_url(file_info* fi, char** out) {
  return fi != nullptr ? give(fi->_origin_ref_url, out) : FALSE;
}
s32 file_info_get_file_path(file_info* fi, char** out) { return fi != nullptr ? give(fi->_file_path, out) : FALSE; }
s32 file_info_get_file_name(file_info* fi, char** out) { return fi != nullptr ? give(fi->_file_name, out) : FALSE; }
s32 file_info_get_user_file_name(file_info* fi, char** out) {
  return fi != nullptr ? give(fi->_user_file_name, out) : FALSE;
}

int file_info_set_bv_flag(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  fi->_has_postfix = 1;
  return SUCCESS;
}

// Changes the record only, not the disk: "movie.mp4.bv" becomes "movie.mp4". With the flag
// cleared, a second call does nothing.
int file_info_decide_finish_filename(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (!fi->_has_postfix) return SUCCESS;
  const size_t n = std::strlen(fi->_file_name);
  if (n >= 3) fi->_file_name[n - 3] = 0;
  fi->_has_postfix = 0;
  return SUCCESS;
}

int file_info_change_bv_name(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const std::string from = std::string(fi->_file_path) + fi->_file_name;
  std::string to = from;
  // The flag picks the direction: set, the suffix comes off; clear, it is added. The record keeps
  // its old name either way.
  if (fi->_has_postfix) {
    to.resize(to.size() >= 3 ? to.size() - 3 : 0);
  } else {
    to += FILE_INFO_TMP_SUFFIX;
  }
  if (from.size() > kMaxFilePath || to.size() > kMaxFilePath) return FILE_INFO_TOO_LONG;
  // A file already at the target is removed first; the answer is that of the rename alone.
  if (ob_file_exist(to.c_str()) == 1) ob_delete_file(to.c_str());
  return ob_rename_file(from.c_str(), to.c_str());
}

int file_info_delete_tmp_file(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // Deletes whatever _file_name names at the moment, so once the suffix is stripped this is the
  // finished file.
  const std::string path = std::string(fi->_file_path) + fi->_file_name;
  if (path.size() > kMaxFilePath) return FILE_INFO_TOO_LONG;
  return ob_delete_file(path.c_str());
}

int file_info_delete_cfg_file(file_info* fi) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // The handle is closed before the delete, and stays closed even if the path proves too long.
  file_info_close_cfg_file(fi);
  const std::string path = std::string(fi->_file_path) + fi->_file_name + ".cfg";
  if (path.size() > kMaxFilePath) return FILE_INFO_TOO_LONG;
  return ob_delete_file(path.c_str());
}

int dm_decide_filename(file_info* fi, const file_name_source* source) {
  if (fi == nullptr) return OB_ERR_INVALID_ARGUMENT;
  std::string name = choose_name(fi, source);
  if (name.empty()) return FILE_INFO_CANNOT_DECIDE_NAME;
  // Names from servers and hubs must stay names: no separators, no "." or "..".
  if (ob_is_file_name_valid(name.c_str()) != 1) {
    char valid[FILE_INFO_NAME_SIZE] = "";
    ob_strncpy(valid, name.c_str(), MAX_FILE_NAME_BUFFER_LEN - 1);
    ob_get_valid_name(valid, nullptr);
    name = valid;
  }
  const std::string directory = fi->_file_path;
  // If "movie.mp4.bv" exists, number 0 is taken and number 1 gives "movie1.mp4", stored as
  // "movie1.mp4.bv". No file is created here, so the name is not yet reserved on disk.
  for (u32 number = 0;; ++number) {
    const std::string candidate = numbered(name, number);
    const std::string path = directory + candidate;
    if (path.size() + 3 > kMaxDecidedPath) return FILE_INFO_CANNOT_DECIDE_NAME;
    if (!path_taken(path)) {
      ob_snprintf(fi->_file_name, sizeof(fi->_file_name), "%s%s", candidate.c_str(), FILE_INFO_TMP_SUFFIX);
      fi->_has_postfix = 1;
      return SUCCESS;
    }
    // Tested before the increment, which would otherwise wrap to 0 and start the search again.
    if (number == 0xFFFFFFFFu) return FILE_INFO_CANNOT_DECIDE_NAME;
  }
}

/*
 * Builds and parses the small byte layouts and names that task records rely on, with no shared
 * state. The keys are written field by field into fixed 20-byte buffers, the file key being the
 * file-name key padded with zeros. The user-data writer and reader are a pair and must agree on
 * the header and item layout. The remaining functions bring caller input into one form: scheme
 * case, file selections and clashing names.
 */
#include "kom/download_manager/dt_task_data.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/bytebuffer_fields.h"
#include "common/crc16.h"
#include "common/url.h"
#include "kom/em_common/kom_define.h"

namespace {

constexpr u32 kMaxExtension = 14;
// Selected indexes are kept as u16, and 0xFFFF itself is never let into the list.
constexpr u32 kLastFileIndex = 0xFFFE;
constexpr u16 kUserDataItem = 0;

}  // namespace

s32 dt_get_url_eigenvalue(const char* url, u32 length, u8* eigenvalue) {
  if (url == nullptr || eigenvalue == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  u32 hash = 0;
  s32 sum = 0;
  if (ob_get_url_hash_value(url, length, &hash) != 0 || ob_get_url_sum(url, length, &sum) != 0)
    return KOM_ERR_NO_EIGENVALUE;
  // The fields fill the key exactly, 4 + 4 + 4 + 8 = 20 bytes, and the caller's buffer must have
  // that room.
  bb_writer w(reinterpret_cast<char*>(eigenvalue), DT_EIGENVALUE_SIZE);
  w.u32v(length);
  w.u32v(hash);
  w.u32v(static_cast<u32>(sum));
  w.zeros(8);
  return 0;
}

u32 dt_generate_file_name_eigenvalue(const char* path, u32 path_len, const char* name, u32 name_len) {
  // One CRC runs on from the path into the name and is inverted only at the end. A null part
  // counts as empty.
  u16 crc = ob_add_crc16(0xFFFF, reinterpret_cast<const u8*>(path), path != nullptr ? path_len : 0);
  crc = ob_inv_crc16(ob_add_crc16(crc, reinterpret_cast<const u8*>(name), name != nullptr ? name_len : 0));
  u32 hash = 0;
  // A name that cannot be hashed gives a zero high half; the key is still returned.
  if (name == nullptr || name_len == 0 || ob_get_url_hash_value(name, name_len, &hash) != 0) hash = 0;
  return (hash & 0xFFFFu) << 16 | crc;
}

void dt_get_file_eigenvalue(const char* path, u32 path_len, const char* name, u32 name_len, u8* eigenvalue) {
  bb_writer w(reinterpret_cast<char*>(eigenvalue), DT_EIGENVALUE_SIZE);
  w.u32v(dt_generate_file_name_eigenvalue(path, path_len, name, name_len));
  w.zeros(16);
}

std::string dt_make_user_data_container(const char* data, u32 length) {
  if (data == nullptr || length == 0 || length > 0xFFFF) return {};
  // Three bytes of data give 8 + 4 + 3 = 15 bytes.
  std::string out(DT_USER_DATA_HEADER + 4 + length, '\0');
  bb_writer w(out.data(), static_cast<u32>(out.size()));
  w.u16v(0);
  w.u16v(0xFFFF);
  w.u16v(0);
  w.u16v(1);
  w.u16v(kUserDataItem);
  w.u16v(static_cast<u16>(length));
  w.bytes(data, length);
  return out;
}

s32 dt_get_user_data_from_container(const char* container, u32 length, const char** data, u32* data_len) {
  if (container == nullptr || data == nullptr || data_len == nullptr || length <= DT_USER_DATA_HEADER + 4)
    return KOM_ERR_NO_USER_DATA;
  bb_reader r(const_cast<char*>(container), static_cast<s32>(length), KOM_ERR_NO_USER_DATA);
  u16 head[4] = {};
  for (u16& h : head) r.get(&h);
  if (head[0] != 0 || head[1] != 0xFFFF || head[2] != 0) return KOM_ERR_NO_USER_DATA;
  u32 at = DT_USER_DATA_HEADER;
  for (u16 item = 0; item < head[3]; ++item) {
    // First the item's own 4-byte head must fit, then the size it states. In a 20-byte container
    // an item at 8 may hold at most 8 bytes.
    if (at + 4 > length) return KOM_ERR_NO_USER_DATA;
    u16 type = 0;
    u16 size = 0;
    bb_reader ir(const_cast<char*>(container) + at, 4, KOM_ERR_NO_USER_DATA);
    ir.get(&type);
    ir.get(&size);
    if (at + 4 + size > length) return KOM_ERR_NO_USER_DATA;
    if (type == kUserDataItem) {
      *data = container + at + 4;
      *data_len = size;
      return 0;
    }
    at += 4 + size;
  }
  return KOM_ERR_NO_USER_DATA;
}

void em_url_down_case(char* url) {
  if (url == nullptr) return;
  for (const char* upper : {"HTTP", "BREVAND", "ED2K"}) {
    const size_t n = std::strlen(upper);
    // The comparison is case-sensitive, so "Http" stays as it is.
    if (std::strncmp(url, upper, n) != 0) continue;
    // The whole scheme: "HTTPS" becomes "https", not "httpS" (only the prefix without a ':').
    const char* colon = std::strchr(url, ':');
    const size_t end = colon != nullptr && colon - url <= 10 ? static_cast<size_t>(colon - url) : n;
    for (size_t i = 0; i < end; ++i) url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    return;
  }
}

s32 dt_check_and_sort_bt_file_index(const u32* indexes, u32 count, u32 file_count, std::vector<u16>* out) {
  // The count is compared before duplicates go, so three entries for two files are refused even
  // when two are equal.
  if (out == nullptr || count == 0 || file_count == 0 || count > file_count || indexes == nullptr)
    return KOM_ERR_BAD_FILE_SELECTION;
  out->clear();
  for (u32 i = 0; i < count; ++i) {
    // With 6 files, {5, 2, 2, 9} loses the 9 here and ends as {2, 5}.
    if (indexes[i] < file_count && indexes[i] <= kLastFileIndex) out->push_back(static_cast<u16>(indexes[i]));
  }
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  // Indexes that name no file leave nothing to download.
  return out->empty() ? KOM_ERR_BAD_FILE_SELECTION : 0;
}

s32 dt_correct_file_name(std::string* name, const std::function<bool(const std::string&)>& clash) {
  if (name == nullptr) return KOM_ERR_INVALID_ARGUMENT;
  std::string extension;
  for (int i = 0; i < DT_NAME_CORRECTIONS; ++i) {
    if (!clash(*name)) return 0;
    // The extension is settled in the first round, before digits are added, and its limit of 14
    // characters includes the dot.
    if (i == 0) {
      const size_t dot = name->rfind('.');
      if (dot != std::string::npos && name->size() - dot <= kMaxExtension) extension = name->substr(dot);
    }
    std::string base = name->substr(0, name->size() - extension.size());
    if (i > 0 && !extension.empty() && !base.empty()) base.pop_back();  // the previous digit
    *name = base + static_cast<char>('0' + i) + extension;
  }
  return KOM_ERR_FILE_NAME_CLASH;
}

// The resume file's image and its replace-by-rename save (see resume_file.h).
#include "data_manager/resume_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/bytebuffer.h"
#include "interface/ob_fs.h"

namespace {

// ---- the default I/O ----

// The image goes through the C library's buffered file: one write call, no sync. The rename
// over the old file is what keeps a save whole; a sync per save would cost more than the write
// batch that caused it.
s32 normalized(const char* path, char (&out)[OB_MAX_PATH]) { return ob_format_filepath(path, out, sizeof out, nullptr); }

s32 os_open_create(const char* path, void** handle) {
  char p[OB_MAX_PATH];
  const s32 ret = normalized(path, p);
  if (ret != SUCCESS) return ret;
  std::FILE* f = std::fopen(p, "wb");
  // C does not require fopen to set errno, so -1 stands in for a zero and a failure cannot pass
  // for success.
  if (f == nullptr) return errno != 0 ? errno : -1;
  *handle = f;
  return SUCCESS;
}

s32 os_write(void* handle, const char* data, u32 length, u32* written) {
  // An empty image may come with a null pointer, so fwrite is not called for it.
  const size_t n = length == 0 ? 0 : std::fwrite(data, 1, length, static_cast<std::FILE*>(handle));
  *written = static_cast<u32>(n);
  return n == length ? SUCCESS : (errno != 0 ? errno : EIO);
}

// fclose flushes the buffered bytes, so a full disk may show up only here; the result counts as
// much as that of the write.
s32 os_close(void* handle) { return std::fclose(static_cast<std::FILE*>(handle)) == 0 ? SUCCESS : (errno != 0 ? errno : EIO); }

// The platform's rename never replaces its target; a save must, in one step, so that the old
// file stands until the new one takes its name.
s32 os_rename_replace(const char* from, const char* to) { return ob_rename_replace_file(from, to); }

s32 os_remove(const char* path) { return ob_delete_file(path); }

// Appends what follows the image (the block index array) through the platform's file.
s32 append_to(const char* path, u32 offset, resume_file_append_func append, void* arg) {
  ob_file fd = OB_INVALID_FILE;
  s32 ret = ob_open_ex(path, OB_OPEN_RDWR, &fd);
  if (ret != SUCCESS) return ret;
  // The position is set to the end of the image, so that the callback's bytes follow it instead of
  // overwriting its start.
  ret = ob_setfilepos(fd, offset);
  if (ret == SUCCESS) ret = append(arg, fd);
  ob_close_ex(fd);
  return ret;
}

// Filled by position: the order must match the members of resume_file_io.
constexpr resume_file_io kDefaultIo = {os_open_create, os_write, os_close, os_rename_replace, os_remove};

// Shared by all saves. Only the image's own steps go through it; append_to and
// resume_file_remove_stray call the platform layer directly.
resume_file_io g_io = kDefaultIo;

std::string tmp_path_of(const char* path) { return std::string(path) + RESUME_FILE_TMP_SUFFIX; }

// Writers over a sized buffer; the image's size is computed first, so they cannot run short.
struct image_writer {
  char* cursor;
  s32 remaining;
  // Holds the first failure, so the builder can write all fields in a row and look at the result
  // once at the end.
  int ret = SUCCESS;
  void u8_(u8 v) { keep(ob_set_int8(&cursor, &remaining, static_cast<s8>(v))); }
  void u32_(u32 v) { keep(ob_set_int32_to_lt(&cursor, &remaining, static_cast<s32>(v))); }
  void u64_(u64 v) { keep(ob_set_int64_to_lt(&cursor, &remaining, static_cast<s64>(v))); }
  void bytes(const void* p, u32 n) {
    if (n > 0) keep(ob_set_bytes(&cursor, &remaining, static_cast<const char*>(p), static_cast<s32>(n)));
  }
  void keep(int r) {
    if (ret == SUCCESS) ret = r;
  }
};

// Each successful read moves cursor forward and lowers remaining by the same amount, so the input
// length less remaining is the offset reached. The parse relies on this for consumed.
struct image_reader {
  char* cursor;
  s32 remaining;
  int u8_(u8* v) { return ob_get_int8(&cursor, &remaining, v); }
  int u32_(u32* v) { return ob_get_int32_from_lt(&cursor, &remaining, v); }
  int u64_(u64* v) { return ob_get_int64_from_lt(&cursor, &remaining, v); }
  // A string of at most max bytes; a longer stored length is damage, not a short file.
  int text(std::string* out, u32 max) {
    u32 len = 0;
    int ret = u32_(&len);
    if (ret != SUCCESS) return ret;
    if (len > max) return RESUME_FILE_DAMAGED;
    // Compared as s64, since remaining is signed and len is not.
    if (static_cast<s64>(len) > remaining) return OB_ERR_BUFFER_SHORT;
    out->assign(cursor, len);
    cursor += len;
    remaining -= static_cast<s32>(len);
    return SUCCESS;
  }
};

}  // namespace

int resume_file_build_image(const resume_file_fields* f, std::vector<char>* out) {
  if (f == nullptr || out == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (f->_version != RESUME_FILE_VERSION && f->_version != RESUME_FILE_VERSION_BLOCK_INDEX) return RESUME_FILE_DAMAGED;
  const bool has_map = f->_map_flag != 0;
  // The terms follow the writes below one by one, and a field added there must be added here too.
  // With empty strings, no CID, ranges or map, version 5 takes 49 bytes and version 6 takes 53; a
  // CID and one range add 20 + 8.
  const u64 size = 4 + 4 + 8 + 1 + 4 + f->_name.size() + 4 + f->_origin_url.size() + 4 + f->_ref_url.size() + 4 +
                   4 + 4 + (f->_cid_valid != 0 ? RESUME_FILE_CID_LENGTH : 0) + 4 + 8 * static_cast<u64>(f->_ranges.size()) +
                   4 + (has_map ? 4 + f->_map.size() : 0) + (f->_version == RESUME_FILE_VERSION_BLOCK_INDEX ? 4 : 0);
  // The writer counts the bytes left in an s32, so a larger image could not be tracked.
  if (size > 0x7FFFFFFF) return OB_ERR_INVALID_ARGUMENT;
  out->resize(size);
  image_writer w{out->data(), static_cast<s32>(size)};
  w.u32_(f->_version);
  w.u32_(f->_unit_size);
  w.u64_(f->_file_size);
  w.u8_(f->_bv_flag != 0 ? 1 : 0);
  w.u32_(static_cast<u32>(f->_name.size()));
  w.bytes(f->_name.data(), static_cast<u32>(f->_name.size()));
  w.u32_(static_cast<u32>(f->_origin_url.size()));
  w.bytes(f->_origin_url.data(), static_cast<u32>(f->_origin_url.size()));
  w.u32_(static_cast<u32>(f->_ref_url.size()));
  w.bytes(f->_ref_url.data(), static_cast<u32>(f->_ref_url.size()));
  w.u32_(f->_block_size);
  // Written even when no CID follows, because the parse refuses any other length before it looks
  // at the valid flag.
  w.u32_(RESUME_FILE_CID_LENGTH);
  w.u32_(f->_cid_valid != 0 ? 1 : 0);
  if (f->_cid_valid != 0) w.bytes(f->_cid, RESUME_FILE_CID_LENGTH);
  w.u32_(static_cast<u32>(f->_ranges.size()));
  for (const range& r : f->_ranges) {
    w.u32_(r._index);
    w.u32_(r._num);
  }
  w.u32_(has_map ? 1 : 0);
  if (has_map) {
    w.u32_(static_cast<u32>(f->_map.size()));
    w.bytes(f->_map.data(), static_cast<u32>(f->_map.size()));
  }
  if (f->_version == RESUME_FILE_VERSION_BLOCK_INDEX) w.u32_(f->_block_index_flag);
  return w.ret;
}

// Reads in the order resume_file_build_image writes, with branches for what older versions lack.
// Fields are stored as they are read, so the caller must not use the record after a failure.
int resume_file_parse(const char* data, u32 length, resume_file_fields* f, u32* consumed) {
  if (data == nullptr || f == nullptr || length > 0x7FFFFFFF) return OB_ERR_INVALID_ARGUMENT;
  image_reader r{const_cast<char*>(data), static_cast<s32>(length)};
  int ret = r.u32_(&f->_version);
  if (ret != SUCCESS) return ret;
  if (f->_version < RESUME_FILE_OLDEST_VERSION || f->_version > RESUME_FILE_VERSION_BLOCK_INDEX) return RESUME_FILE_DAMAGED;
  const bool old = f->_version < RESUME_FILE_VERSION;
  if (old) {
    f->_unit_size = RESUME_FILE_OLD_UNIT_SIZE;
  } else {
    if ((ret = r.u32_(&f->_unit_size)) != SUCCESS) return ret;
    if (f->_unit_size == 0) return RESUME_FILE_DAMAGED;
  }
  if ((ret = r.u64_(&f->_file_size)) != SUCCESS) return ret;
  u8 flag = 0;
  if ((ret = r.u8_(&flag)) != SUCCESS) return ret;
  f->_bv_flag = flag != 0 ? 1 : 0;
  if ((ret = r.text(&f->_name, RESUME_FILE_MAX_NAME)) != SUCCESS) return ret;
  if ((ret = r.text(&f->_origin_url, RESUME_FILE_MAX_URL)) != SUCCESS) return ret;
  if ((ret = r.text(&f->_ref_url, RESUME_FILE_MAX_URL)) != SUCCESS) return ret;
  if ((ret = r.u32_(&f->_block_size)) != SUCCESS) return ret;
  u32 cid_length = 0;
  if ((ret = r.u32_(&cid_length)) != SUCCESS) return ret;
  if (cid_length != RESUME_FILE_CID_LENGTH) return RESUME_FILE_DAMAGED;
  u32 cid_valid = 0;
  if ((ret = r.u32_(&cid_valid)) != SUCCESS) return ret;
  // Only a stored 1 means that CID bytes follow; with any other value the range count is read
  // next.
  f->_cid_valid = cid_valid == 1 ? 1 : 0;
  if (f->_cid_valid != 0) {
    if ((ret = ob_get_bytes(&r.cursor, &r.remaining, reinterpret_cast<char*>(f->_cid), RESUME_FILE_CID_LENGTH)) != SUCCESS)
      return ret;
  }
  u32 count = 0;
  if ((ret = r.u32_(&count)) != SUCCESS) return ret;
  // The count is checked against the bytes left before anything is allocated.
  if (static_cast<u64>(count) * 8 > static_cast<u64>(r.remaining)) return OB_ERR_BUFFER_SHORT;
  f->_ranges.resize(count);
  for (range& one : f->_ranges) {
    // The results need no check: the test of count above has shown that 8 bytes are there for each
    // range.
    r.u32_(&one._index);
    r.u32_(&one._num);
  }
  f->_map_flag = 0;
  f->_map.clear();
  // In version 3 the fields end with the ranges, so the map stays empty and its flag 0.
  if (f->_version >= 4) {
    u32 map_flag = 0;
    if ((ret = r.u32_(&map_flag)) != SUCCESS) return ret;
    if (map_flag == 1) {
      u32 map_length = 0;
      if ((ret = r.u32_(&map_length)) != SUCCESS) return ret;
      // The copy below takes raw bytes from the cursor, so the stored length must be held against
      // what is left first.
      if (static_cast<s64>(map_length) > r.remaining) return OB_ERR_BUFFER_SHORT;
      f->_map.assign(reinterpret_cast<u8*>(r.cursor), reinterpret_cast<u8*>(r.cursor) + map_length);
      r.cursor += map_length;
      r.remaining -= static_cast<s32>(map_length);
      f->_map_flag = 1;
    }
  }
  f->_block_index_flag = 0;
  if (f->_version == RESUME_FILE_VERSION_BLOCK_INDEX) {
    if ((ret = r.u32_(&f->_block_index_flag)) != SUCCESS) return ret;
  }
  // Bytes left after the fields are not an error; the caller learns where they begin. With 100
  // bytes given and 47 left, this is 53.
  if (consumed != nullptr) *consumed = length - static_cast<u32>(r.remaining);
  return SUCCESS;
}

range resume_file_convert_range(const range* stored, u32 unit_size, u32 u, u32 total_units) {
  if (stored == nullptr || unit_size == 0 || u == 0) return range{0, 0};
  // Widened before multiplying, as byte offsets from 4 GiB on do not fit in 32 bits.
  const u64 first_byte = static_cast<u64>(stored->_index) * unit_size;
  const u64 end_byte = (static_cast<u64>(stored->_index) + stored->_num) * unit_size;
  // The start rounds up and the end rounds down, so a unit only partly covered is never claimed.
  // Stored {1, 3} of 65536 bytes spans 65536 to 262144; with u = 100000, start is 1 and end is 2,
  // giving {1, 1}.
  u64 start = (first_byte + u - 1) / u;
  u64 end = end_byte / u;
  if (total_units != 0) {
    if (start >= total_units) return range{0, 0};
    if (end > total_units) end = total_units;
  }
  // Catches a range that covers no whole unit: {1, 1} of 65536 bytes with u = 100000 gives start 1
  // and end 1. An end beyond 32 bits also yields the empty range.
  if (end <= start || end > 0xFFFFFFFFull) return range{0, 0};
  return range{static_cast<u32>(start), static_cast<u32>(end - start)};
}

// Each step after the write runs only while ret is still SUCCESS, except the close, which must
// happen either way. The rename comes last, so path is not touched until the image and the
// appended part are both in place.
int resume_file_save(const char* path, const char* image, u32 length, resume_file_append_func append, void* arg) {
  if (path == nullptr || (image == nullptr && length > 0)) return OB_ERR_INVALID_ARGUMENT;
  const std::string tmp = tmp_path_of(path);
  // The ".tmp" is made afresh, so an earlier, longer one leaves nothing behind.
  void* handle = nullptr;
  s32 ret = g_io.open_create(tmp.c_str(), &handle);
  if (ret != SUCCESS) return ret;
  u32 written = 0;
  ret = g_io.write(handle, image, length, &written);
  // An installed write may report success for fewer bytes; a short image must not reach the
  // rename.
  if (ret == SUCCESS && written != length) ret = EIO;
  // Closed before append_to opens the same path, so that the buffered image is already in the file
  // when the rest is placed behind it.
  const s32 closed = g_io.close(handle);
  if (ret == SUCCESS) ret = closed;
  if (ret == SUCCESS && append != nullptr) ret = append_to(tmp.c_str(), length, append, arg);
  if (ret == SUCCESS) ret = g_io.rename_replace(tmp.c_str(), path);
  // The result of the removal is dropped, so the caller gets the error that stopped the save.
  if (ret != SUCCESS) g_io.remove(tmp.c_str());
  return ret;
}

int resume_file_remove_stray(const char* path) {
  if (path == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const std::string tmp = tmp_path_of(path);
  // No stray file is the normal case and counts as success.
  if (!ob_file_exist(tmp.c_str())) return SUCCESS;
  return ob_delete_file(tmp.c_str());
}

void resume_file_set_io(const resume_file_io* io) { g_io = io != nullptr ? *io : kDefaultIo; }

// Points at the live table, not a snapshot: a later resume_file_set_io changes what it shows. Copy
// the struct to put the same table back afterwards.
const resume_file_io* resume_file_get_io(void) { return &g_io; }

/* What the service's record stores share for their files: whole reads and writes at an offset
 * with the short-count codes, little-endian fields read in place, and a front-to-back window
 * for the walks over every record.
 *
 * Threads: no state of its own; a window reader belongs to one walk. */
#ifndef KOM_EM_COMMON_EM_FILE_IO_H
#define KOM_EM_COMMON_EM_FILE_IO_H

#include <memory>

#include "common/ob_define.h"
#include "interface/ob_fs.h"
#include "kom/em_common/kom_define.h"

/* size bytes at offset: 0, the platform's error, or 102414 when fewer came back. */
inline s32 em_read_at(ob_file f, u64 offset, void* out, u32 size) {
  u32 n = 0;
  s32 ret = ob_pread(f, static_cast<char*>(out), size, offset, &n);
  if (ret != 0) return ret;
  return n == size ? 0 : KOM_ERR_SHORT_READ;
}

/* One write of size bytes at offset: 0, the platform's error, or 102413 when fewer went. */
inline s32 em_write_at(ob_file f, u64 offset, const void* data, u32 size) {
  u32 n = 0;
  s32 ret = ob_pwrite(f, static_cast<const char*>(data), size, offset, &n);
  if (ret != 0) return ret;
  return n == size ? 0 : KOM_ERR_SHORT_WRITE;
}

/* The file's size, 0 when it cannot be read. */
inline u64 em_file_size(ob_file f) {
  u64 size = 0;
  if (ob_filesize(f, &size) != 0) return 0;
  return size;
}

inline u16 em_le16(const char* p) {
  return static_cast<u16>(static_cast<u8>(p[0]) | (static_cast<u8>(p[1]) << 8));
}
inline u32 em_le32(const char* p) {
  return static_cast<u32>(static_cast<u8>(p[0])) | (static_cast<u32>(static_cast<u8>(p[1])) << 8) |
         (static_cast<u32>(static_cast<u8>(p[2])) << 16) | (static_cast<u32>(static_cast<u8>(p[3])) << 24);
}
inline u64 em_le64(const char* p) {
  return static_cast<u64>(em_le32(p)) | (static_cast<u64>(em_le32(p + 4)) << 32);
}

/* Reads a file front to back through a 1 MiB window. */
class em_window_reader {
 public:
  explicit em_window_reader(ob_file f) : f_(f), buf_(new char[kWindow]) {}
  /* size bytes (at most the window) at offset, or null when the file holds fewer. */
  const char* at(u64 offset, u32 size) {
    if (size > kWindow) return nullptr;
    if (offset < start_ || offset + size > start_ + len_) {
      u32 n = 0;
      if (ob_pread(f_, buf_.get(), kWindow, offset, &n) != 0) n = 0;
      start_ = offset;
      len_ = n;
      if (size > len_) return nullptr;
    }
    return buf_.get() + (offset - start_);
  }

 private:
  static constexpr u32 kWindow = 1u << 20;
  ob_file f_;
  std::unique_ptr<char[]> buf_;
  u64 start_ = 0;
  u32 len_ = 0;
};

#endif

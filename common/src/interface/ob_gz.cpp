#include "interface/ob_gz.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "interface/ob_fs.h"
#include "interface/ob_io_util.h"

namespace {

constexpr u32 k_header_size = 10;
constexpr u32 k_trailer_size = 8;
constexpr size_t k_piece = 4096;

constexpr u8 k_flag_hcrc = 0x02;
constexpr u8 k_flag_extra = 0x04;
constexpr u8 k_flag_name = 0x08;
constexpr u8 k_flag_comment = 0x10;

// The compressed file, read 4096 bytes at a time.
class Source {
 public:
  explicit Source(int fd) : fd_(fd) {}
  // Refills the buffer when it is used up; false at the end of the file or on an error.
  bool fill() {
    if (pos_ < len_) return true;
    if (failed_) return false;
    ssize_t got = ob_fd_read_full(fd_, buf_, sizeof(buf_));
    if (got < 0) failed_ = true;
    pos_ = 0;
    len_ = got > 0 ? static_cast<size_t>(got) : 0;
    return len_ > 0;
  }
  bool at_end() { return !fill(); }
  bool byte(u8* out) {
    if (!fill()) return false;
    *out = buf_[pos_++];
    return true;
  }
  bool skip(size_t n) {
    while (n > 0) {
      if (!fill()) return false;
      size_t step = len_ - pos_ < n ? len_ - pos_ : n;
      pos_ += step;
      n -= step;
    }
    return true;
  }
  bool skip_past_nul() {
    for (u8 c = 1; c != 0;) {
      if (!byte(&c)) return false;
    }
    return true;
  }
  // The unread part of the buffer, handed to inflate, and how much of it inflate left.
  u8* data() { return buf_ + pos_; }
  size_t available() const { return len_ - pos_; }
  void consumed_up_to(size_t left) { pos_ = len_ - left; }
  bool failed() const { return failed_; }

 private:
  int fd_;
  u8 buf_[k_piece];
  size_t pos_ = 0, len_ = 0;
  bool failed_ = false;
};

// A member header, however long its optional fields; false when it is not one.
bool skip_header(Source& in) {
  u8 fixed[k_header_size];
  for (u8& b : fixed) {
    if (!in.byte(&b)) return false;
  }
  if (fixed[0] != 0x1F || fixed[1] != 0x8B || fixed[2] != Z_DEFLATED) return false;
  const u8 flags = fixed[3];
  if (flags & 0xE0) return false;  // reserved bits
  if (flags & k_flag_extra) {
    u8 lo = 0, hi = 0;
    if (!in.byte(&lo) || !in.byte(&hi)) return false;
    if (!in.skip(static_cast<size_t>(lo) | static_cast<size_t>(hi) << 8)) return false;
  }
  if ((flags & k_flag_name) && !in.skip_past_nul()) return false;
  if ((flags & k_flag_comment) && !in.skip_past_nul()) return false;
  return !(flags & k_flag_hcrc) || in.skip(2);
}

// Inflates one member's deflate data into dst and checks its trailer. *total counts the bytes
// written by every member so far; past max_size (0: no bound) the decoding stops.
bool decode_member(Source& in, int dst, u64 max_size, u64* total) {
  if (!skip_header(in)) return false;
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  u8 out[k_piece];
  uLong crc = crc32(0L, Z_NULL, 0);
  u32 length = 0;  // the trailer holds the length modulo 2^32
  bool ended = false;
  bool output_full = false;  // inflate may hold more output even with no input left
  for (;;) {
    if (in.available() == 0 && !output_full && !in.fill()) break;  // the file ended early
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(in.available());
    zs.next_out = out;
    zs.avail_out = sizeof(out);
    int zret = inflate(&zs, Z_NO_FLUSH);
    in.consumed_up_to(zs.avail_in);
    if (zret == Z_BUF_ERROR && zs.avail_in == 0) {  // no pending output after all: read on
      output_full = false;
      continue;
    }
    if (zret != Z_OK && zret != Z_STREAM_END) break;  // damaged data
    size_t produced = sizeof(out) - zs.avail_out;
    output_full = zs.avail_out == 0;
    if (produced > 0) {
      if (max_size != 0 && *total + produced > max_size) break;
      if (ob_fd_write_all(dst, out, produced) != SUCCESS) break;
      crc = crc32(crc, out, static_cast<uInt>(produced));
      length += static_cast<u32>(produced);
      *total += produced;
    }
    if (zret == Z_STREAM_END) {
      ended = true;
      break;
    }
  }
  inflateEnd(&zs);
  if (!ended) return false;

  // The trailer: CRC-32 and length of the data, little-endian; it may straddle a read.
  u32 stored[2] = {0, 0};
  for (u32& word : stored) {
    for (u32 shift = 0; shift < 32; shift += 8) {
      u8 c = 0;
      if (!in.byte(&c)) return false;
      word |= static_cast<u32>(c) << shift;
    }
  }
  return stored[0] == static_cast<u32>(crc) && stored[1] == length;
}

// Every member of src, in order, into dst. An empty file, damage in any member, or bytes after
// the last member that do not begin another one fail the whole decoding.
bool decode_stream(int src, int dst, u64 max_size) {
  Source in(src);
  u64 total = 0;
  if (in.at_end()) return false;
  do {
    if (!decode_member(in, dst, max_size, &total)) return false;
  } while (!in.at_end());
  return !in.failed();
}

}  // namespace

s32 ob_gz_encode_buffer(const char* data, u32 length, char* out, u32 capacity, u32* out_size) {
  if ((data == nullptr && length != 0) || out == nullptr || out_size == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (static_cast<u64>(capacity) < static_cast<u64>(length) + k_header_size + k_trailer_size) return -1;
  static const u8 k_header[k_header_size] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  u8* dst = reinterpret_cast<u8*>(out);
  memcpy(dst, k_header, k_header_size);

  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = length;
  zs.next_out = dst + k_header_size;
  zs.avail_out = capacity - k_header_size - k_trailer_size;
  // deflate may stop short of the end with room left in the output; it is called again then.
  int zret;
  do {
    zret = deflate(&zs, Z_FINISH);
  } while (zret == Z_OK && zs.avail_out > 0);
  u32 body = static_cast<u32>(zs.total_out);
  deflateEnd(&zs);
  if (zret != Z_STREAM_END) return -1;

  // The trailer: CRC-32 and length of the data, little-endian.
  u8* tail = dst + k_header_size + body;
  const u32 trailer[2] = {static_cast<u32>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), length)),
                          length};
  for (u32 word : trailer) {
    for (u32 shift = 0; shift < 32; shift += 8) *tail++ = static_cast<u8>(word >> shift);
  }
  *out_size = k_header_size + body + k_trailer_size;
  return SUCCESS;
}

s32 ob_gz_decode_file(const char* src_path, const char* dst_path, u64 max_size) {
  char src_name[OB_MAX_PATH], dst_name[OB_MAX_PATH];
  s32 ret = ob_format_filepath(src_path, src_name, sizeof(src_name), nullptr);
  if (ret == SUCCESS) ret = ob_format_filepath(dst_path, dst_name, sizeof(dst_name), nullptr);
  if (ret != SUCCESS) return ret;
  if (strcmp(src_name, dst_name) == 0) return -1;
  ob_file src = OB_INVALID_FILE;
  if (ob_open_ex(src_name, OB_OPEN_RDONLY, &src) != SUCCESS) return -1;
  // A stale file of the same name must not leave its tail behind the decoded data.
  int dst = open(dst_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dst >= 0) dst = ob_avoid_fd_zero(dst);
  if (dst < 0) {
    ob_close_ex(src);
    return -1;
  }
  bool ok = decode_stream(src, dst, max_size);
  ob_close_ex(src);
  if (ok && fsync(dst) != 0) ok = false;
  if (close(dst) != 0 && errno != EINTR) ok = false;
  if (!ok) {
    unlink(dst_name);
    return -1;
  }
  return SUCCESS;
}

s32 ob_unzip_file(const char* path, u64 max_size) {
  char name[OB_MAX_PATH];
  s32 ret = ob_format_filepath(path, name, sizeof(name), nullptr);
  if (ret != SUCCESS) return ret;
  std::string tmp = std::string(name) + ".tmp";
  if (tmp.size() > OB_MAX_PATH_LEN) return OB_ERR_INVALID_ARGUMENT;
  if (ob_gz_decode_file(name, tmp.c_str(), max_size) != SUCCESS) return -1;
  // One step from the compressed file to the decoded one: never a moment with neither.
  if (rename(tmp.c_str(), name) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return SUCCESS;
}

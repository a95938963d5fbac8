#include "interface/ob_gz.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "common/bytebuffer.h"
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

// The length of the member header at the start of buf, or 0 when it is not a gzip header or
// does not fit in the bytes read.
size_t header_length(const u8* buf, size_t size) {
  if (size < k_header_size || buf[0] != 0x1F || buf[1] != 0x8B || buf[2] != Z_DEFLATED) return 0;
  u8 flags = buf[3];
  if (flags & 0xE0) return 0;  // reserved bits
  size_t at = k_header_size;
  if (flags & k_flag_extra) {
    char* cursor = reinterpret_cast<char*>(const_cast<u8*>(buf + at));
    s32 remaining = static_cast<s32>(size - at);
    u16 extra = 0;
    if (ob_get_int16_from_lt(&cursor, &remaining, &extra) != SUCCESS) return 0;
    at += 2 + static_cast<size_t>(extra);
    if (at > size) return 0;
  }
  for (u8 flag : {k_flag_name, k_flag_comment}) {
    if (!(flags & flag)) continue;
    const void* end = memchr(buf + at, 0, size - at);
    if (end == nullptr) return 0;
    at = static_cast<size_t>(static_cast<const u8*>(end) - buf) + 1;
  }
  if (flags & k_flag_hcrc) {
    at += 2;
    if (at > size) return 0;
  }
  return at;
}

// Inflates the member in src into dst; true when the stream ended and the trailer matched.
bool decode_stream(int src, int dst) {
  u8 in[k_piece];
  u8 out[k_piece];
  ssize_t got = ob_fd_read_full(src, in, sizeof(in));
  if (got <= 0) return false;
  size_t head = header_length(in, static_cast<size_t>(got));
  if (head == 0) return false;

  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  zs.next_in = in + head;
  zs.avail_in = static_cast<uInt>(static_cast<size_t>(got) - head);
  uLong crc = crc32(0L, Z_NULL, 0);
  u32 total = 0;
  bool ok = false;
  bool output_full = false;  // inflate may hold more output even with no input left
  for (;;) {
    if (zs.avail_in == 0 && !output_full) {
      got = ob_fd_read_full(src, in, sizeof(in));
      if (got <= 0) break;  // read error, or the file ended before the stream did
      zs.next_in = in;
      zs.avail_in = static_cast<uInt>(got);
    }
    zs.next_out = out;
    zs.avail_out = sizeof(out);
    int zret = inflate(&zs, Z_NO_FLUSH);
    if (zret == Z_BUF_ERROR && zs.avail_in == 0) {  // no pending output after all: read on
      output_full = false;
      continue;
    }
    if (zret != Z_OK && zret != Z_STREAM_END) break;  // damaged data
    size_t produced = sizeof(out) - zs.avail_out;
    output_full = zs.avail_out == 0;
    if (produced > 0) {
      if (ob_fd_write_all(dst, out, produced) != SUCCESS) break;
      crc = crc32(crc, out, static_cast<uInt>(produced));
      total += static_cast<u32>(produced);
    }
    if (zret == Z_STREAM_END) {
      ok = true;
      break;
    }
  }
  inflateEnd(&zs);
  if (!ok) return false;

  // The trailer: CRC-32 and length of the data, little-endian; it may straddle a read.
  char trailer[k_trailer_size];
  size_t have = zs.avail_in < k_trailer_size ? zs.avail_in : k_trailer_size;
  memcpy(trailer, zs.next_in, have);
  if (have < k_trailer_size) {
    ssize_t more = ob_fd_read_full(src, trailer + have, k_trailer_size - have);
    if (more < 0 || static_cast<size_t>(more) != k_trailer_size - have) return false;
  }
  char* cursor = trailer;
  s32 remaining = k_trailer_size;
  u32 stored_crc = 0, stored_length = 0;
  ob_get_int32_from_lt(&cursor, &remaining, &stored_crc);
  ob_get_int32_from_lt(&cursor, &remaining, &stored_length);
  return stored_crc == static_cast<u32>(crc) && stored_length == total;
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

  char* tail = out + k_header_size + body;
  s32 room = k_trailer_size;
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), length);
  ob_set_int32_to_lt(&tail, &room, static_cast<s32>(crc));
  ob_set_int32_to_lt(&tail, &room, static_cast<s32>(length));
  *out_size = k_header_size + body + k_trailer_size;
  return SUCCESS;
}

s32 ob_gz_decode_file(const char* src_path, const char* dst_path) {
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
  bool ok = decode_stream(src, dst);
  ob_close_ex(src);
  if (ok && fsync(dst) != 0) ok = false;
  if (close(dst) != 0 && errno != EINTR) ok = false;
  if (!ok) {
    unlink(dst_name);
    return -1;
  }
  return SUCCESS;
}

s32 ob_unzip_file(const char* path) {
  char name[OB_MAX_PATH];
  s32 ret = ob_format_filepath(path, name, sizeof(name), nullptr);
  if (ret != SUCCESS) return ret;
  std::string tmp = std::string(name) + ".tmp";
  if (tmp.size() > OB_MAX_PATH_LEN) return OB_ERR_INVALID_ARGUMENT;
  if (ob_gz_decode_file(name, tmp.c_str()) != SUCCESS) return -1;
  // One step from the compressed file to the decoded one: never a moment with neither.
  if (rename(tmp.c_str(), name) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return SUCCESS;
}

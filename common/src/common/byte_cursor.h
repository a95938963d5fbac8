/* Cursors over a byte buffer for the binary protocols and files: a writer that lays out fields
 * and a reader that takes them apart, both little-endian and both built on the byte-buffer
 * field routines (bytebuffer.h).
 *
 * The writer remembers its first error and ignores every field after it, so a builder writes
 * its whole layout and checks once at the end (`ok()`, and `left()` for a layout that must fill
 * its buffer exactly). The reader answers each field's result, never reads past the end and
 * leaves the cursor where it was when a field fails; `block` checks a length read from outside
 * against the bytes that remain before it hands out anything.
 *
 * Threads: none of their own; a cursor belongs to its caller, as does the buffer. Nothing here
 * allocates. */
#ifndef COMMON_BYTE_CURSOR_H
#define COMMON_BYTE_CURSOR_H

#include <cstring>

#include "common/bytebuffer.h"
#include "common/ob_define.h"

struct byte_writer {
  char* cursor;
  s32 remaining;
  int ret = SUCCESS;

  byte_writer(char* buffer, u32 size) : cursor(buffer), remaining(static_cast<s32>(size)) {}

  void u8_(u8 v) { keep(ob_set_int8(&cursor, &remaining, static_cast<s8>(v))); }
  void u16_(u16 v) { keep(ob_set_int16_to_lt(&cursor, &remaining, static_cast<s16>(v))); }
  void u32_(u32 v) { keep(ob_set_int32_to_lt(&cursor, &remaining, static_cast<s32>(v))); }
  void u64_(u64 v) { keep(ob_set_int64_to_lt(&cursor, &remaining, static_cast<s64>(v))); }
  /* Bytes as they stand; n = 0 writes nothing. */
  void bytes(const void* p, u32 n) {
    if (n > 0) keep(ob_set_bytes(&cursor, &remaining, static_cast<const char*>(p), static_cast<s32>(n)));
  }
  /* A block: u32 length, then the bytes. */
  void block(const void* p, u32 n) {
    u32_(n);
    bytes(p, n);
  }
  /* n zero bytes. */
  void zeros(u32 n) {
    if (ret != SUCCESS) return;
    if (static_cast<s64>(n) > remaining) {
      ret = OB_ERR_BUFFER_SHORT;
      return;
    }
    std::memset(cursor, 0, n);
    cursor += n;
    remaining -= static_cast<s32>(n);
  }
  bool ok() const { return ret == SUCCESS; }
  s32 left() const { return remaining; }
  void keep(int r) {
    if (ret == SUCCESS) ret = r;
  }
};

struct byte_reader {
  char* cursor;
  s32 remaining;

  byte_reader(const char* buffer, u32 size)
      : cursor(const_cast<char*>(buffer)), remaining(static_cast<s32>(size)) {}

  int u8_(u8* v) { return ob_get_int8(&cursor, &remaining, v); }
  int u16_(u16* v) { return ob_get_int16_from_lt(&cursor, &remaining, v); }
  int u32_(u32* v) { return ob_get_int32_from_lt(&cursor, &remaining, v); }
  int u64_(u64* v) { return ob_get_int64_from_lt(&cursor, &remaining, v); }
  /* n bytes copied out. */
  int bytes(void* out, u32 n) {
    if (static_cast<s64>(n) > remaining) return OB_ERR_BUFFER_SHORT;
    return ob_get_bytes(&cursor, &remaining, static_cast<char*>(out), static_cast<s32>(n));
  }
  /* Skips n bytes. */
  int skip(u64 n) {
    if (static_cast<s64>(n) > remaining || n > 0x7FFFFFFF) return OB_ERR_BUFFER_SHORT;
    cursor += n;
    remaining -= static_cast<s32>(n);
    return SUCCESS;
  }
  /* n bytes in place: *at points into the buffer (null for n = 0). */
  int view(u32 n, const char** at) {
    if (static_cast<s64>(n) > remaining) return OB_ERR_BUFFER_SHORT;
    *at = n > 0 ? cursor : nullptr;
    cursor += n;
    remaining -= static_cast<s32>(n);
    return SUCCESS;
  }
  /* A block in place: u32 length, then its bytes, which must all be there. */
  int block(const char** at, u32* n) {
    char* start = cursor;
    const s32 before = remaining;
    u32 len = 0;
    int r = u32_(&len);
    if (r == SUCCESS) r = view(len, at);
    if (r != SUCCESS) {
      cursor = start;
      remaining = before;
      return r;
    }
    *n = len;
    return SUCCESS;
  }
  s32 left() const { return remaining; }
};

#endif

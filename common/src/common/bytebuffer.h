/* Byte-buffer fields: integers and byte runs read from or written to a buffer at a cursor.
 *
 * Every binary protocol and stored file of the system is read and written field by field
 * through these routines, never by copying a padded record. A field operation takes the cursor
 * (char**) and the remaining count (s32*: bytes left to read, or room left to write); on success
 * it copies the value, moves the cursor past the field and lowers the count by the field's width.
 * Names ending in _lt use little-endian byte order, names ending in _bg big-endian. There is no
 * 64-bit big-endian field.
 *
 * Results: 0, or OB_ERR_BUFFER_SHORT (1424) when fewer bytes remain than the field needs (the
 * comparison is signed, so a negative count is always short). A failing operation changes
 * neither the cursor nor the count, and a read leaves the caller's variable untouched, so a
 * parser can stop at the first error and report its own code.
 *
 * Threads: no state of its own; any thread may call it on buffers it owns. The caller owns the
 * buffer, the cursor and the count. No operation allocates.
 */
#ifndef COMMON_BYTEBUFFER_H
#define COMMON_BYTEBUFFER_H

#include "common/ob_define.h"

int ob_get_int8(char** cursor, s32* remaining, s8* value);
int ob_set_int8(char** cursor, s32* remaining, s8 value);

int ob_get_int16_from_lt(char** cursor, s32* remaining, s16* value);
int ob_set_int16_to_lt(char** cursor, s32* remaining, s16 value);
int ob_get_int32_from_lt(char** cursor, s32* remaining, s32* value);
int ob_set_int32_to_lt(char** cursor, s32* remaining, s32 value);
int ob_get_int64_from_lt(char** cursor, s32* remaining, s64* value);
int ob_set_int64_to_lt(char** cursor, s32* remaining, s64 value);

int ob_get_int16_from_bg(char** cursor, s32* remaining, s16* value);
int ob_set_int16_to_bg(char** cursor, s32* remaining, s16 value);
int ob_get_int32_from_bg(char** cursor, s32* remaining, s32* value);
int ob_set_int32_to_bg(char** cursor, s32* remaining, s32 value);

/* n bytes copied out to dest; n = 0 copies nothing and succeeds. A negative n is 1624. */
int ob_get_bytes(char** cursor, s32* remaining, char* dest, s32 n);
/* n bytes copied in from src; 1624 for n = 0 (or a negative n). */
int ob_set_bytes(char** cursor, s32* remaining, const char* src, s32 n);

/* Does nothing; answers its argument. */
char* bytebuffer_init(char* buffer);

/* Unsigned (and plain char) forms of the reads, for callers whose variables are unsigned: the same bytes land in
 * the variable of the same width. */
inline int ob_get_int8(char** c, s32* r, u8* v) { return ob_get_int8(c, r, reinterpret_cast<s8*>(v)); }
inline int ob_get_int8(char** c, s32* r, char* v) { return ob_get_int8(c, r, reinterpret_cast<s8*>(v)); }
inline int ob_get_int16_from_lt(char** c, s32* r, u16* v) {
  return ob_get_int16_from_lt(c, r, reinterpret_cast<s16*>(v));
}
inline int ob_get_int32_from_lt(char** c, s32* r, u32* v) {
  return ob_get_int32_from_lt(c, r, reinterpret_cast<s32*>(v));
}
inline int ob_get_int64_from_lt(char** c, s32* r, u64* v) {
  return ob_get_int64_from_lt(c, r, reinterpret_cast<s64*>(v));
}
inline int ob_get_int16_from_bg(char** c, s32* r, u16* v) {
  return ob_get_int16_from_bg(c, r, reinterpret_cast<s16*>(v));
}
inline int ob_get_int32_from_bg(char** c, s32* r, u32* v) {
  return ob_get_int32_from_bg(c, r, reinterpret_cast<s32*>(v));
}

#endif

/* The library's own format routine and its string and memory functions.
 *
 * All text formatting in the engine and the service goes through ob_snprintf/ob_vsnprintf,
 * never the platform's printf family. Conversions: %d %u %x %X %s %ld %lu %lld %llu, with no
 * flags, widths or precisions; %x prints upper-case digits like %X; any other character after
 * '%' writes the '%' and formatting goes on at that character (so "%5d" prints "%5d" and "%%d"
 * prints '%' followed by a converted number). %ld and %lu take the platform's long.
 *
 * Threads: every function is safe on any thread; nothing keeps state. Ownership: callers own
 * every buffer; ob_divide_str allocates its pieces with ob_malloc and the caller frees them with
 * ob_free. Failure: a failing call leaves the text as documented per call. */
#ifndef OB_STRING_H
#define OB_STRING_H

#include <stdarg.h>

#include "common/ob_define.h"
#include "interface/ob_fs.h"

struct list;

/* ---- formatting ---- */

/* Writes at most size - 1 characters and terminates them; size 0 writes nothing. Answers the
 * number of characters written. Text that does not fit is cut; a number that does not fit in
 * the room left keeps its lowest digits. */
int ob_vsnprintf(char* buffer, u32 size, const char* format, va_list arguments)
    OB_PRINTF_LIKE(3, 0);
int ob_snprintf(char* buffer, u32 size, const char* format, ...) OB_PRINTF_LIKE(3, 4);

/* Format into a 512-byte buffer (at most 511 characters) and write it to the open file with
 * ob_write; the answer is the write's. */
int ob_fprintf(ob_file file, const char* format, ...) OB_PRINTF_LIKE(2, 3);
int ob_vfprintf(ob_file file, const char* format, va_list arguments) OB_PRINTF_LIKE(2, 0);

/* ---- strings and memory (0 unless said otherwise) ---- */

/* Copies at most n characters, stopping after the NUL; no terminator when n comes first. */
int ob_strncpy(char* destination, const char* source, u32 n);
/* Length; 0 for a null pointer. */
u32 ob_strlen(const char* text);
/* Appends at most n characters and a terminator (strncat). */
int ob_strcat(char* destination, const char* source, u32 n);
s32 ob_strcmp(const char* a, const char* b);
s32 ob_strncmp(const char* a, const char* b, u32 n);
/* ASCII case-insensitive comparisons. */
s32 ob_stricmp(const char* a, const char* b);
s32 ob_strnicmp(const char* a, const char* b, u32 n);
/* First occurrence at or after the offset, or null. The offset must lie within the text. */
char* ob_strchr(const char* text, char character, u32 offset);
char* ob_strstr(const char* text, const char* pattern, u32 offset);
/* Last occurrence, or null. */
char* ob_strrchr(const char* text, char character);
int ob_memset(void* block, s32 fill, u32 n);
/* 1624 when n is not 0 and a pointer is null. */
int ob_memcpy(void* destination, const void* source, u32 n);
int ob_memmove(void* destination, const void* source, u32 n);
/* Difference of the first differing bytes read as signed chars, or 0. */
s32 ob_memcmp(const void* a, const void* b, u32 n);
s32 ob_toupper(s32 character);

/* Remove leading / trailing white space (TAB, LF, CR, space) in place. */
int ob_trim_prefix_lws(char* text);
int ob_trim_postfix_lws(char* text);
/* Lowers ASCII A to Z in place. */
int ob_string_to_low_case(char* text);

/* Splits the text at each separator into newly allocated NUL-terminated pieces pushed onto the
 * list: every piece before a separator (also an empty one), then the piece after the last
 * separator when it is not empty. A text without the separator adds nothing. On an allocation
 * failure every element of the list (also those there before) is popped and freed, and the
 * error is returned. */
int ob_divide_str(const char* text, char separator, struct list* pieces);

/* Replaces every occurrence of the pattern, left to right, in place; text produced by a
 * replacement is not searched again. capacity is the size of the caller's buffer including the
 * terminator. -1 when the result (with its terminator) would not fit in the capacity, or when
 * the replacement is longer than the pattern and the text has 1024 characters or more; the text
 * is then unchanged. No occurrence: 0 and the text unchanged. */
int ob_replace_str(char* text, u32 capacity, const char* pattern, const char* replacement);

/* Byte length of the longest prefix of whole UTF-8 characters that fits in n bytes (a stray
 * continuation byte counts as one character); 0 for a null text. */
u32 ob_get_sub_utf8_str_len(const char* text, u32 n);

#endif

/* Code-page conversion between GBK, Big5 and UTF-8, and the guess of a text's code page.
 *
 * Names and links reach the engine from Chinese web pages, torrents and servers in GBK (code
 * page 936), Big5 (code page 950) or UTF-8. The converters work through built-in tables
 * (ob_iconv_tables.cpp, generated from the C library's GBK and CP950 converters); only the
 * Basic Multilingual Plane up to U+FFE5 is handled.
 *
 * Threads: every function is pure and may be called from any thread at once.
 * Ownership: the caller owns every buffer; nothing is allocated.
 * Failure: a failed string conversion answers -1 and leaves the output buffer cleared, so no
 * partial result is ever seen.
 *
 * String conversions take the text and its length, which must equal strlen(text) (else -1), an
 * output buffer or null, and an in/out length: in, the buffer's size; out, the bytes written
 * (with a null buffer: the bytes the result needs, terminator not counted). Bytes below 0x80
 * are copied as they are. Every other byte must begin a character of the source page: a GBK or
 * Big5 pair of the table (lead 0x81 to 0xFE), or a well-formed UTF-8 sequence (no overlong
 * form, no surrogate); a byte that begins none, a sequence cut short by the end of the text, a
 * character without a mapping or one beyond U+FFFF fails the whole conversion, so the output
 * never holds raw or malformed bytes. The output must be larger than the result: a result that
 * fills the buffer completely fails, so a success is always terminated. */
#ifndef OB_ICONV_H
#define OB_ICONV_H

#include "common/ob_define.h"

/* Results of ob_conjecture_code_page. */
enum ob_code_page {
  OB_CODE_PAGE_ASCII = 0,
  OB_CODE_PAGE_GBK = 1,
  OB_CODE_PAGE_UTF8 = 2,
  OB_CODE_PAGE_BIG5 = 3
};

/* Regions of a two-byte GBK code (ob_get_gbk_type); the guess counts 0 and 3 together. */
enum ob_gbk_region {
  OB_GBK_GB2312_IDEOGRAPH = 0, /* leads 0xB0-0xF7, trails 0xA0-0xFE */
  OB_GBK_EXT_BEFORE = 1,       /* leads 0x81-0xA0, trails 0x40-0xFE */
  OB_GBK_EXT_LOW = 2,          /* leads 0xAA-0xFE, trails 0x40-0xA0 */
  OB_GBK_GB2312_SYMBOL = 3,    /* leads 0xA1-0xA9, trails 0xA0-0xEF */
  OB_GBK_SYMBOL_LOW = 4,       /* leads 0xA8-0xA9, trails 0x40-0x95 */
  OB_GBK_OTHER = 255
};

/* One code point (at most 0xFFE5) as UTF-8 into out (3 bytes of room; the 1- and 2-byte forms
 * are followed by a NUL). Answers 1, 2 or 3, or -1 above 0xFFE5. */
s32 ob_unicode_to_uft8(u32 code_point, char* out);
/* The code point of one UTF-8 sequence of at most 3 bytes at a NUL-terminated text; 0xFFFF for
 * a NUL, a lead byte of 0xF0 or more, or a sequence cut short by the NUL. Continuation bytes are
 * not checked; a lone byte below 0xC0 is its own value. */
u32 ob_uft8_to_unicode(const char* bytes);

/* One character. The GBK and Big5 forms read and write two bytes; the UTF-8 forms read one
 * sequence (ob_uft8_to_unicode) and write at most 3 bytes (a NUL follows a shorter one, so 3
 * bytes of room). Each answers the bytes written, or -1 when the character has no mapping. */
s32 ob_gbk_2_utf8_char(const char* gbk, char* out);
s32 ob_utf8_2_gbk_char(const char* utf8, char* out);
s32 ob_big5_2_utf8_char(const char* big5, char* out);
s32 ob_utf8_2_big5_char(const char* utf8, char* out);
s32 ob_big5_2_gbk_char(const char* big5, char* out);

/* 1 when the two-byte code (lead byte high) is an assigned character of the table, else 0. */
s32 is_gbk_char(u16 code);
s32 is_big5_char(u16 code);
/* The region of a two-byte GBK code (enum ob_gbk_region). */
s32 ob_get_gbk_type(u16 code);

/* String conversions: the number of multi-byte characters converted, or -1. */
s32 ob_gbk_2_utf8_str(const char* text, u32 length, char* out, u32* out_len);
s32 ob_big5_2_utf8_str(const char* text, u32 length, char* out, u32* out_len);
s32 ob_big5_2_gbk_str(const char* text, u32 length, char* out, u32* out_len);
s32 ob_utf8_2_gbk_str(const char* text, u32 length, char* out, u32* out_len);
s32 ob_utf8_2_big5_str(const char* text, u32 length, char* out, u32* out_len);

/* The same conversions answering 0, or -1 with *out_len set to 0. */
s32 ob_gbk_2_utf8(const char* text, u32 length, char* out, u32* out_len);
s32 ob_big5_2_utf8(const char* text, u32 length, char* out, u32* out_len);
s32 ob_utf8_2_gbk(const char* text, u32 length, char* out, u32* out_len);
s32 ob_utf8_2_big5(const char* text, u32 length, char* out, u32* out_len);

/* The code page of a NUL-terminated text (enum ob_code_page); 0 for null or empty. */
s32 ob_conjecture_code_page(const char* text);

/* Guess, then convert to GBK (or UTF-8). A text guessed to be in the target, or ASCII, is
 * copied when it is valid in the target: with a buffer at most min(length, size) bytes, cut
 * back to the last whole character, without a terminator (*out_len the bytes copied); without
 * one *out_len becomes the length. Otherwise the matching string conversion runs. 0, or -1
 * (null text or out_len, length 0, a text not valid in the page it is taken for, a failed
 * conversion: then *out_len is 0). */
s32 ob_any_format_to_gbk(const char* text, u32 length, char* buffer, u32* out_len);
s32 ob_any_format_to_utf8(const char* text, u32 length, char* buffer, u32* out_len);

#endif

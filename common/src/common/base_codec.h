/* Base64 encoding and decoding, base32 and base16 decoding of text (RFC 4648 alphabets).
 *
 * Any thread; no state is shared. The texts come from settings, links and web pages, so every
 * decoder checks its output capacity before it writes and answers -1 for a character outside
 * its alphabet. A base32 or base16 decoder that fails on a character leaves the bytes decoded
 * before it in the buffer; callers must not use them. */
#ifndef BASE_CODEC_H
#define BASE_CODEC_H

#include "common/ob_define.h"

/* Room ob_base64_encode needs for length bytes, terminating NUL included. */
constexpr u32 ob_base64_encoded_size(u32 length) { return (length + 2) / 3 * 4 + 1; }
/* Longest text ob_base64_decode accepts (it refuses 1,024 characters or more). */
constexpr u32 OB_BASE64_MAX_TEXT = 1023;

/* Standard base64 with '=' padding and a terminating NUL into text, which must hold
 * ob_base64_encoded_size(length) characters. -1 for a null pointer, else 0. */
s32 ob_base64_encode(const u8* data, u32 length, char* text);

/* Decodes a NUL-terminated base64 text into output (room for output_size bytes). Compatible
 * with the texts this system has always produced and read (stored links rely on it): a
 * trailing '/' is dropped, so data whose encoding ends in '/' (a length that 3 divides, the
 * last byte's low six bits all set) does not decode to what was encoded, missing
 * '=' padding is supplied, and a final group ending in "==" gives its data byte followed by
 * the zero left over from the padding bits. *out_count (when not null) is the number of bytes
 * written plus one. -1 for a null text or output, a text of 1,024 characters or more, a
 * character outside the alphabet (or '=' other than as the last one or two characters), or
 * output that would not fit; else 0. Nothing is written when it fails. */
s32 ob_base64_decode(const char* text, u8* output, u32 output_size, u32* out_count);

/* Decodes length characters of unpadded base32 (A-Z and 2-7, either case) into exactly
 * length * 5 / 8 bytes. -1 when the buffer is smaller than that (nothing written), for a
 * length that no whole number of bytes has (1, 3 or 6 beyond a multiple of 8; nothing
 * written), on any other character, or when the byte count differs; else 0. */
s32 ob_decode_base32(const char* text, u32 length, u8* buffer, u32 buffer_size);

/* Decodes length hexadecimal characters (either case), high nibble first; an odd length leaves
 * the last digit in the high nibble of the last byte. The seven characters between '9' and 'A'
 * count as the digit 9. -1 when the buffer is smaller than (length + 1) / 2 bytes (nothing
 * written) or on a character outside '0' to 'F' after upper-casing; else 0. */
s32 ob_decode_base16(const char* text, u32 length, u8* buffer, u32 buffer_size);

#endif

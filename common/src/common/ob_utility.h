/* Number, address, hex and file-type utilities.
 *
 * Number-to-text conversions in any radix from 2 to 16 (the format routine of ob_string.h is
 * built on them), strict decimal parsing, byte swaps and IPv4 address conversions, hex encodings
 * of byte strings and of 20-byte content ids, a 64-bit fingerprint of a byte string, and the
 * classifier that maps a file name to the file type code shared with the screens.
 *
 * Threads: every function is safe on any thread (they keep no state; ob_srand/ob_rand are the
 * platform's generator). Ownership: callers own every buffer passed in; nothing is allocated.
 * Failure: a failing call answers its error code and leaves the output as documented per call
 * (never written past the given size). */
#ifndef OB_UTILITY_H
#define OB_UTILITY_H

#include "common/ob_define.h"

#define OB_UTILITY_ERRORS(X)                                                  \
  X(OB_ERR_INVALID_IP_ADDRESS, 1924, "the text is not a dotted IPv4 address")

enum ob_utility_error {
  OB_UTILITY_ERRORS(NB_ERROR_ENUM)
};

/* Length of a content id in bytes and of its hexadecimal text form. */
#define CID_SIZE 20
#define CID_TEXT_SIZE 40

/* File type codes shared with the screens and the service. */
enum ob_file_type {
  OB_FILE_TYPE_UNKNOWN = 0,
  OB_FILE_TYPE_TEXT = 1,
  OB_FILE_TYPE_PICTURE = 2,
  OB_FILE_TYPE_MUSIC = 3,
  OB_FILE_TYPE_MOVIE = 4,
  OB_FILE_TYPE_PROGRAM = 5,
  OB_FILE_TYPE_DOCUMENT = 6,
  OB_FILE_TYPE_PDF = 7,
  OB_FILE_TYPE_SPREADSHEET = 8,
  OB_FILE_TYPE_ARCHIVE = 9,
  OB_FILE_TYPE_PRESENTATION = 10
};

/* ---- numbers and text ---- */

/* Digits of the value in the radix (2 to 16, upper-case letters), terminated. At most size - 1
 * digits are written; a value with more digits keeps its lowest size - 1 digits. Size 1 writes
 * only the terminator, size 0 writes nothing. 1624 for a radix outside 2..16 or a null buffer
 * with a size. */
int ob_u64toa(u64 value, char* buffer, u32 size, u32 radix);
int ob_u32toa(u32 value, char* buffer, u32 size, u32 radix);
/* Signed forms: '-' and then the magnitude in the remaining size - 1 bytes. A negative value
 * with size 2 or less clears the buffer and answers 0. */
int ob_i32toa(s32 value, char* buffer, u32 size, u32 radix);
int ob_i64toa(s64 value, char* buffer, u32 size, u32 radix);

/* "%llu" and "%u" through ob_snprintf. */
int ob_u64_to_str(u64 value, char* buffer, u32 size);
int ob_u32_to_str(u32 value, char* buffer, u32 size);

/* Exactly the first n characters must be decimal digits (else 1624, also for null pointers);
 * a number above 2^64 - 1 answers 1624 too (and *value is left alone). */
int ob_str_to_u64(const char* text, u32 n, u64* value);

/* Number of decimal digits of the value (1 for 0). */
u32 ob_digit_bit_count(u64 value);

/* The decimal number at the text's start, as atoi reads it, but a value beyond the range of s32
 * gives the nearest end of that range; 0 for a null text. */
s32 ob_atoi(const char* text);
s32 ob_abs(s32 value);
void ob_srand(u32 seed);
s32 ob_rand(void);

u16 ob_htons(u16 value);
u32 ob_htonl(u32 value);
u16 ob_ntohs(u16 value);
u32 ob_ntohl(u32 value);

/* IPv4 addresses in network order. ob_inet_addr answers 0xFFFFFFFF for a bad text.
 * ob_inet_aton answers 1924 for a text that is not a dotted IPv4 address and for the broadcast
 * address 255.255.255.255; *address is then left alone. ob_inet_ntoa writes the dotted text
 * (1624 for a null buffer, 1026 when size cannot hold it). */
u32 ob_inet_addr(const char* text);
int ob_inet_aton(const char* text, u32* address);
int ob_inet_ntoa(u32 address, char* buffer, u32 size);

/* ---- hex and ids ---- */

/* Two upper-case hex digits and a terminator; -1 when size is below 3. */
int char2hex(u8 byte, char* out, u32 size);
/* Two upper-case hex digits per byte while input and output last; no terminator. -1 when the
 * size is odd or a pointer is null. */
int str2hex(const u8* bytes, u32 n, char* out, u32 size);
/* Value of one hex digit in either case, 0 for any other character. */
u8 ob_hex_2_int(char character);
/* Decodes the first 40 hex characters (either case) into 20 bytes. -1 for a null or shorter
 * text or a bad digit (cid is then unspecified); 1 when the id is all zero; else 0. */
int ob_string_to_cid(const char* text, u8* cid);
/* 1 when both are non-null and their 20 bytes are equal, else 0. */
s32 ob_is_cid_equal(const u8* a, const u8* b);
/* 1 when non-null and not all zero. */
s32 ob_is_cid_valid(const u8* cid);
/* 1 when both are non-null, of equal lengths and equal bytes. */
s32 ob_is_bcid_equal(const u8* a, u32 length_a, const u8* b, u32 length_b);
/* 1 when the first n bytes are equal. */
s32 ob_data_cmp(const u8* a, const u8* b, u32 n);

/* One step of the ELF hash: h = (h << 4) + value, the top nibble folded back (g >> 24) and
 * cleared. */
inline u32 ob_elf_hash_add(u32 h, u32 value) {
  h = (h << 4) + value;
  const u32 g = h & 0xF0000000u;
  if (g != 0) h = (h ^ (g >> 24)) & ~g;
  return h;
}

/* 64-bit fingerprint: high word the ELF hash of the bytes from 0xFFFFFFFF, low word the
 * CRC-16/X-25 shifted left by 16 OR'ed with the low 16 bits of n. 0 for null or n = 0. */
u64 ob_generate_hash_from_size_crc_hashvalue(const u8* bytes, u32 n);

/* ---- file types ---- */

/* -1 for a null or empty name; 0 when it has no '.' or an unknown extension; else the code of
 * the extension after the last '.' (case-insensitive). */
s32 ob_get_file_type_from_name(const char* name);

#endif

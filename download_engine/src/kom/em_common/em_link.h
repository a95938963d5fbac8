/* Link analysis: magnet links taken apart, the file name a link gives, and the small text
 * helpers they use. Pure functions on the caller's thread; em_get_file_name_from_url answers a
 * buffer of the calling thread, valid until that thread calls it again. Links are at most 1023
 * characters (longer ones give no name; a magnet link is cut as it says). */
#ifndef KOM_EM_COMMON_EM_LINK_H
#define KOM_EM_COMMON_EM_LINK_H

#include "common/ob_define.h"

#define EM_LINK_NAME_SIZE 512
#define EM_MAX_LINK_LEN 1023

/* The info hash (20 bytes), the display name (name, 512 bytes) and, when size is given, the
 * "xl=" size of a magnet link. 102439 without "btih:" and 32 characters after it; -1 when the
 * hash does not decode or the display name does not convert to UTF-8; 1624 for a non-digit in
 * "xl=" without a display name. Without "dn=" the name is the hash text as written. */
s32 em_parse_magnet_url(const char* link, u8* hash, char* name, u64* size);
/* The file name of a link, or null (shorter than 9 characters, no name, or an empty one). */
const char* em_get_file_name_from_url(const char* link, u32 length);
/* Replaces every "%7C" and "%7c" by "|" in place. */
void em_replace_7c(char* text);
/* Standard base64 (padded with '=' to a multiple of four first) into out (size bytes, a
 * terminator added); *out_len the bytes decoded. -1 when it does not decode or fit. */
s32 em_base64_decode(const char* text, u32 length, char* out, u32 size, u32* out_len);

#endif

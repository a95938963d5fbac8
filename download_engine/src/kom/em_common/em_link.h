/* Link analysis: magnet links taken apart, the file name a link gives, and the small text
 * helpers they use. Pure functions on the caller's thread; em_get_file_name_from_url answers a
 * buffer of the calling thread, valid until that thread calls it again. Links are at most 1023
 * characters (longer ones give no name; a magnet link is cut as it says). */
#ifndef KOM_EM_COMMON_EM_LINK_H
#define KOM_EM_COMMON_EM_LINK_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define EM_LINK_NAME_SIZE 512
#define EM_MAX_LINK_LEN 1023

/* The info hash (20 bytes), the display name (name, 512 bytes) and, when size is given, the
 * "xl=" size of a magnet link. 102439 without "btih:" and 32 characters after it; -1 when the
 * hash does not decode or the display name does not convert to UTF-8; 1624 for a non-digit in
 * "xl=" without a display name. Without "dn=" the name is the hash text as written. */
s32 em_parse_magnet_url(const char* link, u8* hash, char* name, u64* size);
/* The file name of a link, or null (shorter than 9 characters, no name, or an empty one). */
const char* em_get_file_name_from_url(const char* link, u32 length);
/* A file name from outside text (its first 503 bytes): percent-decoded, made valid and converted
 * to UTF-8 when that succeeds, into name (512 bytes); the conversion's result. */
s32 em_make_file_name(const char* text, u32 length, char* name);
/* Converts a name (512 bytes) to UTF-8 in place when that succeeds; the conversion's result. */
s32 em_name_to_utf8(char* name);
/* Replaces every "%7C" and "%7c" by "|" in place. */
void em_replace_7c(char* text);
/* Standard base64 (padded with '=' to a multiple of four first) into out (size bytes, a
 * terminator added); *out_len the bytes decoded. -1 when it does not decode or fit. */
s32 em_base64_decode(const char* text, u32 length, char* out, u32 size, u32* out_len);

/* ---- link kinds ---- */

/* URL types: 0 HTTP, 1 FTP, 2 "brevand://", 3 eD2k, 4 magnet, 5 a ".torrent" link; while a link
 * is classified, 6 a link without a known scheme ending in a downloadable suffix, 7 such a link
 * to a ".torrent" file. Header indexes are the first five. */
enum em_url_type {
  EM_URL_HTTP = 0,
  EM_URL_FTP = 1,
  EM_URL_BREVAND = 2,
  EM_URL_ED2K = 3,
  EM_URL_MAGNET = 4,
  EM_URL_TORRENT = 5,
  EM_URL_BARE_FILE = 6,
  EM_URL_BARE_TORRENT = 7
};
#define EM_URL_HEADER_COUNT 5
/* The header of an index (0 to 4), or null. */
const char* em_url_header(u32 header_index);
/* Link file classes (em_get_file_type). */
enum em_file_class {
  EM_CLASS_OTHER = 0,
  EM_CLASS_VIDEO = 1,
  EM_CLASS_MUSIC = 3,
  EM_CLASS_ARCHIVE = 4,
  EM_CLASS_DOCUMENT = 5,
  EM_CLASS_PROGRAM = 6
};

/* The host of the service's file-sending service: HTTP links on it are downloadable whatever
 * their suffix. The setting "nubisk.file_send_host", empty by default (no such host), read
 * through the reader that the service installs at its start (em_settings_get_str_item; none:
 * every setting empty). */
#define EM_FILE_SEND_HOST_SETTING "nubisk.file_send_host"
typedef int (*em_link_setting_reader)(const char* key, char* buffer /* 256 bytes */);
void em_link_set_setting_reader(em_link_setting_reader reader);
/* A setting through the installed reader into buffer (256 bytes): 0, or -1 without a reader or
 * such a setting. */
s32 em_link_read_setting(const char* key, char* buffer);

/* The URL type of a link (0 to 7), or -1 when it is not downloadable. Suffixes are matched as
 * written: the table is lower case. */
s32 em_get_url_type(const char* link);
/* 1 when the link has at least 9 characters and a URL type. */
s32 em_is_url_downloadable(const char* link);
/* 1 when the link has at least 9 characters and its header does not occur again after it. */
s32 em_is_legal_url(const char* link, u32 header_index);
/* 1 for every header but HTTP's; an HTTP link must not name a page (".htm" in its suffix, or
 * "htm" just before its query) and must end in a downloadable suffix, or lie on the
 * file-sending host. */
s32 em_is_downloadable_url(const char* link, u32 header_index);
/* The class of a name's suffix (suffix points at its "."; case ignored). */
u32 em_get_file_type(const char* suffix);

/* ---- link records ---- */

/* The engine's eD2k link parser (iko_extract_ed2k_url), installed by the service at its start;
 * without one eD2k records cannot be filled (-1). */
typedef int (*em_link_ed2k_parser)(const char* link, t_kom_ed2k_url_info* info);
void em_link_set_ed2k_parser(em_link_ed2k_parser parser);

/* Fills the record whose _url holds the link, as URL type type: the link id, the type, the name,
 * its class and the size; *key (duplicate detection) is the link id, or for eD2k and magnet
 * links the hash of the content hash. A name whose UTF-8 conversion fails becomes
 * "Unknown file name". 102439 for a type above 5, a "brevand://" link that is not base64 or
 * wraps 4 characters or fewer. The header scan's variant refuses type 5, converts a wrapped URL
 * to UTF-8 before naming it and returns a failed name; the page variant (_new) accepts type 5,
 * names the wrapped URL as it is and keeps a "brevand://" record without a name. */
s32 em_parse_file_name_and_hash_value_from_url(t_enb_downloadable_url* record, u32 type, u32* key);
s32 em_parse_file_name_and_hash_value_from_url_new(t_enb_downloadable_url* record, u32 type, u32* key);

#endif

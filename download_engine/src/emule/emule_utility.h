/* eD2k link parsing for the engine API and the service's link scans.
 *
 * A file link reads "ed2k://|file|<name>|<size>|<hash>|" followed by optional parts and "/":
 * "h=<AICH hash in base32>", "p=<part hashes>", "sources,<ip:port>,..." and "s=<source URL>".
 * "%7C" stands for '|' as well. Any thread that owns the result record. */
#ifndef EMULE_EMULE_UTILITY_H
#define EMULE_EMULE_UTILITY_H

#include "common/ob_define.h"

#define ED2K_NAME_BUFFER 504
#define ED2K_SOURCE_URL_BUFFER 512
#define ED2K_MAX_SOURCES 16
#define ED2K_MAX_FILE_SIZE (1ull << 38)

struct ed2k_link_info {
  char _file_name[ED2K_NAME_BUFFER]; /* percent-decoded, in UTF-8 */
  u64 _file_size;                    /* 1 to 2^38 */
  u8 _file_id[16];                   /* the eD2k hash */
  u8 _aich_hash[20];                 /* "h=" */
  u32 _has_aich_hash;
  u32 _part_hash_num; /* "p=": the hashes are checked, not kept */
  char _source_url[ED2K_SOURCE_URL_BUFFER]; /* "s=", at most 511 characters */
  u32 _source_num;                          /* "sources,": the first 16 kept */
  u32 _source_ip[ED2K_MAX_SOURCES];         /* network order */
  u16 _source_port[ED2K_MAX_SOURCES];
};

/* Clears the result and fills it. 0; 4202 when the name does not decode; -1 when a required
 * part (scheme, "file", name, size, hash) is missing or invalid, an optional part is invalid,
 * or an argument is null. */
int emule_extract_ed2k_link(const char* link, struct ed2k_link_info* result);

#endif

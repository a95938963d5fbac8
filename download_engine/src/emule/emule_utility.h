/* eD2k link parsing for the engine API and the service's link scans.
 *
 * A file link reads "ed2k://|file|<name>|<size>|<hash>|" followed by optional pieces and "/":
 * "h=<AICH hash in base32>", "p=<part hash>:<part hash>...", "sources,<ip:port>,..." and
 * "s=<source URL>". A link without any '|' may write every separator as "%7C". Any thread that
 * owns the result record. */
#ifndef EMULE_EMULE_UTILITY_H
#define EMULE_EMULE_UTILITY_H

#include "common/ob_define.h"

#define ED2K_NAME_BUFFER 508
#define ED2K_NAME_MAX 504
#define ED2K_SOURCE_URL_BUFFER 1028
#define ED2K_MAX_FILE_SIZE (1ull << 38)
#define ED2K_MAX_AICH_CHARS 33

struct emule_ed2k_source {
  u32 _ip;   /* network order */
  u16 _port;
};

struct emule_ed2k_link_info {
  char _file_name[ED2K_NAME_BUFFER]; /* percent-decoded, in UTF-8, at most 504 bytes */
  u64 _file_size;                    /* 1 to 2^38 */
  u8 _file_hash[16];                 /* the eD2k hash */
  u8 _aich_hash[20];                 /* "h=", zero when the link has none */
  /* "sources,": an owned array (ob_malloc) of _source_count entries, null when none. */
  struct emule_ed2k_source* _sources;
  u32 _source_count;
  /* "p=": an owned buffer (ob_malloc) of 16 bytes a part hash, null and 0 when none. */
  u8* _part_hash;
  u32 _part_hash_len;
  char _source_url[ED2K_SOURCE_URL_BUFFER]; /* "s=", at most 1027 characters */
};

/* Zeroes the record and fills it. 0; 4202 when the name does not decode or is longer than 504
 * bytes encoded; -1 when a link fails a check (scheme, "file", size, hash, an "h=" or "p=" value)
 * or an argument is null; an allocation's error. After a failure the record holds nothing; the
 * caller frees what a success leaves with emule_ed2k_link_info_free. */
int emule_extract_ed2k_link(const char* link, struct emule_ed2k_link_info* result);
/* Frees the sources and the part hashes and clears their fields; null is accepted. */
void emule_ed2k_link_info_free(struct emule_ed2k_link_info* info);

#endif

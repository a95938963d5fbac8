/* The links of a web page: the page file the cloud client fetched is read (gzip-compressed pages
 * are inflated in place, within a bound), its links are found by their schemes and by their href
 * attributes, each distinct link fills one record (em_link.h), names are improved on a few
 * special sites, and the records come back grouped by kind and ordered by name.
 *
 * Threads: the service thread; the map and every record belong to one call. */
#ifndef KOM_EM_COMMON_EM_WEBPAGE_H
#define KOM_EM_COMMON_EM_WEBPAGE_H

#include <map>
#include <string>
#include <string_view>

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

/* Outside files the service reads whole (pages, the cloud's reply files), read or inflated, are
 * at most this large. */
#define EM_OUTSIDE_FILE_MAX_SIZE (16u << 20)

/* An empty page file. */
#define EM_ERR_EMPTY_PAGE KOM_ERR_NO_SIZE
/* A page that is not HTML (no "<!"), not gzip, not HTML once inflated, or too large. */
#define EM_ERR_NOT_A_PAGE KOM_ERR_NO_EIGENVALUE

/* The special sites, in table order: page-URL prefixes read from the settings
 * "nubisk.special_site_0" to "_4" through em_link_set_setting_reader's reader, empty (no such
 * site) by default. */
enum em_special_site {
  EM_SITE_NONE = -1,
  EM_SITE_DOWNLOAD_PAGES = 0,  /* full scan */
  EM_SITE_DIRECTORY = 1,       /* full scan; names from the page around links deep in it */
  EM_SITE_FTP_LIST = 2,        /* the FTP-link scan only */
  EM_SITE_FILE_SHARING = 3,    /* no links */
  EM_SITE_SOFTWARE = 4         /* full scan; "brevand://" links named by the page's heading */
};
#define EM_SPECIAL_SITE_COUNT 5
#define EM_SPECIAL_SITE_SETTING "nubisk.special_site_"

/* The records of a page's downloadable links: *count (0: *records null) and a malloc'd array
 * that the caller frees. 102441 for an empty file, 102448 for a page that is neither HTML nor
 * gzip-compressed HTML, or larger than EM_OUTSIDE_FILE_MAX_SIZE read or inflated (the page
 * file then stays as it was); errors of opening and reading the file as they are. */
s32 em_get_downloadable_url_from_webpage(const char* page_path, const char* page_url, u32* count,
                                         t_enb_downloadable_url** records);

/* The site id of a page URL: the first table entry that occurs within its first 63
 * characters, or -1. */
s32 em_get_special_website_id(const char* page_url);
/* The index of the first movie definition ("320p", "480p", "720p", "1080p", case ignored) that
 * the text holds, or -1. */
s32 em_check_movie_definition(const char* text, u32 length);
/* Compares two names for the result order: below 0, 0 or above 0 as a is less, equal or
 * greater; runs of digits compare as numbers (at most 10 digits), a digit is greater than a
 * non-digit, other bytes compare as signed 8-bit values. */
s32 em_filename_cmp(const char* a, const char* b);

/* ---- the scans, over one page ---- */

struct em_url_key_comp {
  bool operator()(u32 a, u32 b) const { return a < b; }
};
/* The records of one scan by their keys: a second link to the same content is dropped. */
using em_url_map = std::map<u32, t_enb_downloadable_url, em_url_key_comp>;

/* A page in memory with what its URL gives. */
struct em_webpage {
  std::string_view text;
  s32 site_id = EM_SITE_NONE;
  std::string scheme;  /* the page URL's scheme ("http"), empty when it has none */
  std::string base;    /* scheme and host, at most 63 characters; empty: no link is completed */
  std::string dir;     /* the page URL's directory, ending in "/" */
};
/* The scheme, base and directory of a page URL (the base up to the first "/", "?" or "#"
 * after its first seven characters, the whole URL when there is none). */
void em_set_page_url(em_webpage* page, const char* page_url);

/* The length of the link that starts at link (avail bytes of page after it) for a header
 * index, or -1 when it has no end. */
s32 em_get_url_end_pos(const char* link, u32 avail, u32 header_index);
/* The scheme scan for one header (0 to 4). */
void em_get_url_from_webpage(const em_webpage& page, u32 header_index, em_url_map* map);
/* The href scan. */
void em_get_url_from_html(const em_webpage& page, em_url_map* map);
/* The FTP-link scan of the FTP-list site: "ftp://" links up to the next "&". */
void em_get_ftp_url_from_webpage(const em_webpage& page, em_url_map* map);
/* Every record of the map, grouped (video, music, eD2k, magnet, torrent, documents, archives,
 * programs, the rest) and greatest name first within a group, into records (map->size()). */
void em_copy_downloadable_url_to_array(const em_url_map& map, t_enb_downloadable_url* records);

#endif

/* The links found on scanned web pages, and whether a link is a cloud task already.
 *
 * The page map keys each scanned page by the URL hash of its address (two pages with the same
 * hash share one entry) and owns the page's records; the link map keys the links handed out by
 * id and points into the pages' records. Both live while the module is loaded: logout and a new
 * session keep them, nb_found_links_free (module stop) frees them.
 *
 * Threads: the service thread only. */
#ifndef KOM_NUBISK_NB_FOUND_LINKS_H
#define KOM_NUBISK_NB_FOUND_LINKS_H

#include "common/ob_define.h"
#include "kom/em_common/kom_define.h"

#define NB_LINK_IN_CLOUD 2

/* The page map's key of a page URL. */
u32 nb_page_key(const char* page_url);
/* Takes the page's records (malloc'd, count of them; null with 0): when the key is there
 * already the older result stays and records are freed. */
void nb_found_links_add_page(u32 page_key, u32 count, t_enb_downloadable_url* records);
/* 1 and *count when the page was scanned, else 0. */
s32 nb_found_links_has_page(u32 page_key, u32* count);
void nb_found_links_free(void);

/* 102439 (*count 0) for a page not scanned; null ids: *count the link count; else the first
 * min(*count, link count) ids, *count that number, each of those links entered in the link map. */
s32 nb_get_downloadable_url_ids(const char* page_url, u32* ids, u32* count);
/* A copy of a handed-out link with cloud status 2 when it is a cloud task (or was created as
 * one), else 0; 102439 for a link not handed out. */
s32 nb_get_downloadable_url_info(u32 link_id, t_enb_downloadable_url* out);
/* 0 with the record's status 2 when its link is a cached cloud task, -1 when not; 102439 for a
 * ".torrent" link or a "brevand://" link that does not decode to more than 4 characters; the
 * magnet parser's error. */
s32 nb_get_downloadable_url_status_in_nubisk(t_enb_downloadable_url* record);
/* Marks the handed-out link whose id is the created URL's hash and whose URL is that text as a
 * cloud task: 102439 when there is none, 1624 for an empty URL. */
s32 nb_set_downloadable_url_status_to_nubisk(const char* created_url);

#endif

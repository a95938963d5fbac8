/* The name look-up worker's answer cache: 29 entries, successful answers kept 30 s and failed
 * look-ups 5 s, evicted by expiry first and then least recent use.
 *
 * The cache is one fixed block linked by slot indexes (the value DNS_CACHE_NONE ends every
 * chain), so nothing here allocates. One cache belongs to one thread at a time: the worker owns
 * the process's cache while it runs; tests may build their own. Entries are copied in and out
 * by value; the caller keeps whatever it passes. Times come from the millisecond clock
 * (`ob_time_ms`), whose test seam lets tests age entries without sleeping. */
#ifndef ASYN_FRAME_DNS_CACHE_H
#define ASYN_FRAME_DNS_CACHE_H

#include "common/ob_define.h"

enum {
  DNS_CACHE_SIZE = 29,
  DNS_CACHE_NONE = 29,          /* "no slot" in every link, head and tail */
  DNS_NAME_CAPACITY = 128,      /* a name and its NUL */
  DNS_MAX_ADDRESSES = 12,
  DNS_TTL_RESOLVED_MS = 30000,
  DNS_TTL_FAILED_MS = 5000
};

#define DNS_ERRORS(X) X(DNS_ERR_LOOKUP_FAILED, 2750, "the name has no address, or is too long")

enum dns_error { DNS_ERRORS(NB_ERROR_ENUM) };

/* One answer: 240 bytes. */
struct dns_cache_entry {
  char name[DNS_NAME_CAPACITY];
  u32 name_len;                 /* the poster's length (the socket proxy counts the NUL) */
  u32 ip[DNS_MAX_ADDRESSES];    /* IPv4, network order */
  u32 ttl[DNS_MAX_ADDRESSES];   /* per address; a failure sets only ttl[0] */
  u32 lookup_time;              /* ob_time_ms when the resolver was asked */
  u32 ip_count;
  u32 errcode;                  /* 0, or 2750 */
};

struct dns_cache_links {
  u32 prev[DNS_CACHE_SIZE];
  u32 next[DNS_CACHE_SIZE];
  u32 head;
  u32 tail;
};

struct dns_cache {
  dns_cache_entry entries[DNS_CACHE_SIZE];
  dns_cache_links lru;          /* head = least recently used */
  dns_cache_links expiry;       /* head = earliest expiry */
  u32 bucket[DNS_CACHE_SIZE];
  u32 bucket_next[DNS_CACHE_SIZE];
  u32 used;                     /* slots taken so far, in order 0, 1, ... */
};

/* init and clear empty the cache (1624 for null); uninit only clears it. */
int dns_cache_init(dns_cache* cache);
int dns_cache_uninit(dns_cache* cache);
int dns_cache_clear(dns_cache* cache);

/* 0 and a copy of the valid entry named `name` (which becomes the most recently used); -1 when
 * there is none or it has expired (an expired entry stays until its slot is reused); 1624 for a
 * null argument. */
int dns_cache_query(dns_cache* cache, const char* name, dns_cache_entry* out);

/* Stores a copy of `entry` (0): a valid entry of the same name is left as it is; an expired one
 * gives its slot; else the next unused slot, else the earliest expired entry, else the least
 * recently used one. 1624 for a null argument or a name that does not fit its field. */
int dns_cache_append(dns_cache* cache, const dns_cache_entry* entry);

/* 1 when the entry's first lifetime has run out at clock `now_ms` (wrapping clock). */
int dns_cache_entry_expired(const dns_cache_entry* entry, u32 now_ms);

#endif

/*
 * Answers look-ups by name from a fixed array whose used slots sit on three index chains at once:
 * a hash bucket for finding, a use order and an expiry order for choosing what to evict. A query
 * finds its slot through the bucket and moves it to the recent end of the use order. An append
 * picks a slot, takes it off its old chains, overwrites it and links it again. That order matters,
 * because the bucket to leave is computed from the name still stored in the slot.
 */
#include "asyn_frame/dns_cache.h"

#include <string.h>

#include "common/url.h"
#include "interface/ob_os.h"

namespace {

// A name that is empty or that the hash function refuses falls into bucket 0, where same_name
// still tells it from its neighbours.
u32 name_bucket(const char* name) {
  u32 hash = 0;
  size_t len = strnlen(name, DNS_NAME_CAPACITY);
  if (len == 0 || ob_get_url_hash_value(name, static_cast<u32>(len), &hash) != 0) return 0;
  return hash % DNS_CACHE_SIZE;
}

u32 expiry_time(const dns_cache_entry& e) { return e.lookup_time + e.ttl[0]; }

/* The whole stored name must equal the asked one: a shorter stored length never matches a
 * longer name by its prefix. */
bool same_name(const dns_cache_entry& e, const char* name) {
  size_t stored = strnlen(e.name, DNS_NAME_CAPACITY);
  return strnlen(name, DNS_NAME_CAPACITY) == stored && memcmp(e.name, name, stored) == 0;
}

void links_clear(dns_cache_links& l) {
  for (u32 i = 0; i < DNS_CACHE_SIZE; ++i) l.prev[i] = l.next[i] = DNS_CACHE_NONE;
  l.head = l.tail = DNS_CACHE_NONE;
}

// The head and tail tests leave the list unchanged for a slot that is not on it, since both its
// links are then DNS_CACHE_NONE.
void links_unlink(dns_cache_links& l, u32 slot) {
  u32 p = l.prev[slot], n = l.next[slot];
  if (p != DNS_CACHE_NONE) l.next[p] = n; else if (l.head == slot) l.head = n;
  if (n != DNS_CACHE_NONE) l.prev[n] = p; else if (l.tail == slot) l.tail = p;
  l.prev[slot] = l.next[slot] = DNS_CACHE_NONE;
}

/* Inserts `slot` after `after` (DNS_CACHE_NONE: at the head). */
void links_insert_after(dns_cache_links& l, u32 after, u32 slot) {
  u32 n = after == DNS_CACHE_NONE ? l.head : l.next[after];
  l.prev[slot] = after;
  l.next[slot] = n;
  if (after == DNS_CACHE_NONE) l.head = slot; else l.next[after] = slot;
  if (n == DNS_CACHE_NONE) l.tail = slot; else l.prev[n] = slot;
}

void bucket_unlink(dns_cache* c, u32 slot) {
  u32 b = name_bucket(c->entries[slot].name);
  u32* link = &c->bucket[b];
  while (*link != DNS_CACHE_NONE) {
    if (*link == slot) {
      *link = c->bucket_next[slot];
      break;
    }
    link = &c->bucket_next[*link];
  }
  c->bucket_next[slot] = DNS_CACHE_NONE;
}

u32 bucket_find(const dns_cache* c, const char* name) {
  for (u32 s = c->bucket[name_bucket(name)]; s != DNS_CACHE_NONE; s = c->bucket_next[s])
    if (same_name(c->entries[s], name)) return s;
  return DNS_CACHE_NONE;
}

u32 now_ms() {
  u32 now = 0;
  ob_time_ms(&now);
  return now;
}

}  // namespace

int dns_cache_entry_expired(const dns_cache_entry* entry, u32 now) {
  // The signed difference keeps the order across a clock wrap: looked up at 4294960000 with 30000
  // ms to live, an entry is due at 22704. At 22704 the difference is 0 and it is still valid; at
  // 22705 it is -1 and expired.
  return static_cast<s32>(expiry_time(*entry) - now) < 0 ? 1 : 0;
}

int dns_cache_clear(dns_cache* cache) {
  if (!cache) return OB_ERR_INVALID_ARGUMENT;
  memset(cache->entries, 0, sizeof(cache->entries));
  // Slot 0 is a real slot, so zeroing could not empty the chains; they need DNS_CACHE_NONE.
  links_clear(cache->lru);
  links_clear(cache->expiry);
  for (u32 i = 0; i < DNS_CACHE_SIZE; ++i) cache->bucket[i] = cache->bucket_next[i] = DNS_CACHE_NONE;
  cache->used = 0;
  return SUCCESS;
}

int dns_cache_init(dns_cache* cache) { return dns_cache_clear(cache); }
int dns_cache_uninit(dns_cache* cache) { return dns_cache_clear(cache); }

int dns_cache_query(dns_cache* cache, const char* name, dns_cache_entry* out) {
  if (!cache || !name || !out) return OB_ERR_INVALID_ARGUMENT;
  u32 slot = bucket_find(cache, name);
  if (slot == DNS_CACHE_NONE || dns_cache_entry_expired(&cache->entries[slot], now_ms())) return -1;
  *out = cache->entries[slot];
  links_unlink(cache->lru, slot);
  // The tail is read after the unlink: if this slot was the tail, its predecessor has taken over,
  // or DNS_CACHE_NONE when it was alone.
  links_insert_after(cache->lru, cache->lru.tail, slot);
  return SUCCESS;
}

int dns_cache_append(dns_cache* cache, const dns_cache_entry* entry) {
  if (!cache || !entry || strnlen(entry->name, DNS_NAME_CAPACITY) >= DNS_NAME_CAPACITY)
    return OB_ERR_INVALID_ARGUMENT;
  u32 now = now_ms();
  u32 slot = bucket_find(cache, entry->name);
  if (slot != DNS_CACHE_NONE && !dns_cache_entry_expired(&cache->entries[slot], now)) return SUCCESS;
  bool reused = slot != DNS_CACHE_NONE;
  if (!reused) {
    if (cache->used < DNS_CACHE_SIZE) {
      slot = cache->used++;
    } else {
      u32 earliest = cache->expiry.head;
      reused = true;
      slot = earliest != DNS_CACHE_NONE && dns_cache_entry_expired(&cache->entries[earliest], now)
                 ? earliest
                 : cache->lru.head;
    }
  }
  if (reused) {
    links_unlink(cache->lru, slot);
    links_unlink(cache->expiry, slot);
    bucket_unlink(cache, slot);
  }
  cache->entries[slot] = *entry;
  links_insert_after(cache->lru, cache->lru.tail, slot);

  /* Keep the expiry list ordered: after the latest entry that expires no later than this one
   * (or has already expired). */
  u32 due = expiry_time(*entry);
  // With entries due at 4000 and 31000 and the clock at 1000, a failed look-up due at 6000 steps
  // over 31000 and goes in after 4000. If nothing stops the walk, it becomes the head.
  u32 after = cache->expiry.tail;
  while (after != DNS_CACHE_NONE) {
    const dns_cache_entry& other = cache->entries[after];
    if (static_cast<s32>(expiry_time(other) - due) <= 0 || dns_cache_entry_expired(&other, now)) break;
    after = cache->expiry.prev[after];
  }
  links_insert_after(cache->expiry, after, slot);

  u32* link = &cache->bucket[name_bucket(entry->name)];
  while (*link != DNS_CACHE_NONE) link = &cache->bucket_next[*link];
  *link = slot;
  cache->bucket_next[slot] = DNS_CACHE_NONE;
  return SUCCESS;
}

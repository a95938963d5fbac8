/*
 * Resolves host names on one worker thread, whose record holds the queue, the worker and the cache
 * together. A posted message travels through the register queue to run_lookup, which asks the
 * cache, then the resolver, and stores a fresh outcome, good or bad, for the next asker. The loop
 * collects the answer with get_complete_dns_msg. init_dns_reactor must come first, as registering
 * and withdrawing fail without the record.
 */
#include "asyn_frame/dns_reactor.h"

#include <netdb.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "asyn_frame/device.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/dns_cache.h"
#include "interface/ob_os.h"

namespace {

struct dns_worker {
  device_reactor reactor;
  device_worker worker;
  dns_cache cache;
};

dns_worker* g_dns = nullptr;
std::atomic<dns_resolver_fn> g_resolver{nullptr};

/* Copies the first `count` addresses into the poster's array. */
void give(para_dns* p, const u32* ips, u32 count) {
  // ip_count comes in as the number wanted and goes out as the number given: 4 wanted and 1 found
  // leaves 1.
  p->ip_count = std::min(p->ip_count, count);
  if (p->ip) memcpy(p->ip, ips, p->ip_count * sizeof(u32));
}

int resolve(dns_worker* w, para_dns* p) {
  if (!p->host_name || strnlen(p->host_name, DNS_NAME_CAPACITY) >= DNS_NAME_CAPACITY) {
    p->ip_count = 0;
    return DNS_ERR_LOOKUP_FAILED;
  }
  dns_cache_entry e{};
  if (dns_cache_query(&w->cache, p->host_name, &e) == SUCCESS) {
    give(p, e.ip, e.ip_count);
    return SUCCESS;
  }
  // The zeros terminate the name after at most 127 copied characters and leave ip_count at 0,
  // which is how a remembered failure later yields no address.
  memset(&e, 0, sizeof(e));
  strncpy(e.name, p->host_name, DNS_NAME_CAPACITY - 1);
  e.name_len = std::min<u32>(p->name_len, DNS_NAME_CAPACITY);
  // Taken before the resolver runs, so the waiting counts against the lifetime: after a 2 s
  // look-up an answer has 28 s left.
  ob_time_ms(&e.lookup_time);
  dns_resolver_fn resolver = g_resolver.load();
  u32 found = 0;
  int ret = (resolver ? resolver : dns_system_resolver)(p->host_name, e.ip, DNS_MAX_ADDRESSES, &found);
  int result = SUCCESS;
  if (ret == SUCCESS && found > 0) {
    /* As many addresses as the answer's address length counts: one for IPv4. */
    e.ip_count = 1;
    for (u32 i = 0; i < e.ip_count; ++i) e.ttl[i] = DNS_TTL_RESOLVED_MS;
    give(p, e.ip, e.ip_count);
  } else {
    e.errcode = DNS_ERR_LOOKUP_FAILED;
    e.ttl[0] = DNS_TTL_FAILED_MS;
    p->ip_count = 0;
    result = DNS_ERR_LOOKUP_FAILED;
  }
  int cached = dns_cache_append(&w->cache, &e);
  return cached == SUCCESS ? result : cached;
}

int run_lookup(device_worker* worker, msg* m, int* result) {
  // The loop may have withdrawn the message after it was popped; it is then answered without
  // asking the cache or the resolver.
  u8 s = device_msg_state(m);
  if (s != MSG_STATE_REGISTERED && s != MSG_STATE_PROCESSING) {
    *result = MSG_ERR_TIMEOUT;
    return SUCCESS;
  }
  auto* w = static_cast<dns_worker*>(worker->owner);
  *result = resolve(w, static_cast<para_dns*>(m->info.para));
  /* A resolver failure is an answer; only a cache fault ends the worker. */
  return *result == SUCCESS || *result == DNS_ERR_LOOKUP_FAILED ? SUCCESS : *result;
}

}  // namespace

int dns_system_resolver(const char* name, u32* addresses, u32 capacity, u32* count) {
  *count = 0;
  hostent entry;
  hostent* answer = nullptr;
  // The answer's pointers lead into this buffer, so the addresses are copied out before returning.
  char buffer[8192];
  int h_err = 0;
  if (gethostbyname_r(name, &entry, buffer, sizeof(buffer), &answer, &h_err) != 0 || !answer ||
      answer->h_addrtype != AF_INET || !answer->h_addr_list[0])
    return DNS_ERR_LOOKUP_FAILED;
  for (u32 i = 0; i < capacity && answer->h_addr_list[i]; ++i) {
    memcpy(&addresses[i], answer->h_addr_list[i], sizeof(u32));
    ++*count;
  }
  return SUCCESS;
}

void dns_set_resolver(dns_resolver_fn resolver) { g_resolver.store(resolver); }

int init_dns_reactor(s32* complete_wait) {
  if (g_dns) return OB_ERR_GENERIC;
  auto* w = new (std::nothrow) dns_worker;
  if (!w) return OB_ERR_NO_MEMORY;
  dns_cache_init(&w->cache);
  int ret = device_reactor_init(&w->reactor);
  if (ret != SUCCESS) {
    delete w;
    return ret;
  }
  // The thread works from these fields once it runs, so they are set before the start.
  w->worker.reactor = &w->reactor;
  w->worker.take_one = true;
  w->worker.owner = w;
  w->worker.process = run_lookup;
  ret = device_worker_start(&w->worker, device_worker_stack(DNS_WORKER_STACK));
  if (ret != SUCCESS) {
    device_reactor_uninit(&w->reactor);
    delete w;
    return ret;
  }
  *complete_wait = w->reactor.complete_wait;
  g_dns = w;
  return SUCCESS;
}

int uninit_dns_reactor(void) {
  dns_worker* w = g_dns;
  if (!w) return SUCCESS;
  g_dns = nullptr;
  // A worker that did not stop may still be using the record, so it is left allocated.
  if (device_worker_stop(&w->worker) != SUCCESS) return OB_ERR_GENERIC;
  device_reactor_uninit(&w->reactor);
  dns_cache_uninit(&w->cache);
  delete w;
  return SUCCESS;
}

int register_dns_event(msg* m) {
  return g_dns ? register_event(&g_dns->reactor, m) : OB_ERR_GENERIC;
}

int unregister_dns(msg* m, u8 new_state) {
  return g_dns ? unregister_event_immediately(&g_dns->reactor, m, new_state) : OB_ERR_GENERIC;
}

int get_complete_dns_msg(msg** out) {
  *out = nullptr;
  if (g_dns) pop_complete_event(&g_dns->reactor, out);
  return SUCCESS;
}

/* The name look-up worker: one thread that resolves host names with the system's blocking
 * resolver, in front of it the answer cache of dns_cache.h (answers kept 30 s, failures 5 s).
 *
 * A look-up is an engine message of device type 0 and operation 1 whose parameter is a
 * para_dns (device.h); the worker writes at most the wanted number of IPv4 addresses (network
 * order) into the poster's array and their count into the parameter; an answer counts one
 * address, however many the resolver lists. It completes with 0, or
 * 2750 when the resolver found nothing; a failure remembered by the cache completes with 0 and
 * no address. A name of 128 characters or more is refused with 2750 and never cached.
 *
 * Threads: the functions here are for the loop thread (through the device table of
 * asyn_frame.h), except the resolver seam, which a test sets while no loop runs. The cache is
 * the worker's own. An internal fault ends the worker (critical error word). */
#ifndef ASYN_FRAME_DNS_REACTOR_H
#define ASYN_FRAME_DNS_REACTOR_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

enum { DNS_WORKER_STACK = 256 * 1024 };

int init_dns_reactor(s32* complete_wait);
int uninit_dns_reactor(void);

int register_dns_event(msg* m);
/* A look-up not yet taken by the worker is answered at once; one being resolved only changes
 * state. 2148 unless registered. */
int unregister_dns(msg* m, u8 new_state);
int get_complete_dns_msg(msg** out);

/* Resolves `name`: 0 and at most `capacity` IPv4 addresses (network order) with their count, or
 * non-zero when the name has no address. */
typedef int (*dns_resolver_fn)(const char* name, u32* addresses, u32 capacity, u32* count);
/* Test seam: the resolver the worker calls (null = the system's). */
void dns_set_resolver(dns_resolver_fn resolver);
/* The system resolver (gethostbyname: /etc/hosts, then the name servers). */
int dns_system_resolver(const char* name, u32* addresses, u32 capacity, u32* count);

#endif

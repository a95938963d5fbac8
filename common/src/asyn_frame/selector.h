/* A readiness selector over epoll: channels of descriptors, each wanting reading and/or
 * writing, with a data word of the caller's.
 *
 * Readiness is level-triggered. A wanted read reports readable, or the error bit (8) when the
 * descriptor carries end of file or an error (a peer that closed, also with data still pending;
 * a pipe whose write end closed). A wanted write reports writable, also when the descriptor has
 * an error: a connect completes as writable, and the socket's pending error (SO_ERROR) then
 * tells whether it failed. Adding a descriptor that already has a channel updates that channel;
 * modifying repeats harmlessly.
 *
 * Threads: one thread at a time per selector. The caller owns the selector and the descriptors;
 * destroying the selector closes only its epoll descriptor. */
#ifndef ASYN_FRAME_SELECTOR_H
#define ASYN_FRAME_SELECTOR_H

#include <stdint.h>

#include "common/ob_define.h"

/* Wanted and ready event bits. */
#define CHANNEL_READ 1
#define CHANNEL_WRITE 4
#define CHANNEL_ERROR 8
#define CHANNEL_ERROR_MASK 0x38
/* Wanted with CHANNEL_READ when the channel is added: of several selectors that watch the same
 * descriptor, each readiness change wakes only one that is waiting (the others are left asleep).
 * Such a channel cannot be modified afterwards; it is removed and added again. */
#define CHANNEL_EXCLUSIVE 0x100

struct selector;

/* 1624 for a null out-parameter or a capacity below 1; 1025 without memory; else errno (EMFILE
 * when the selector's descriptor would be 0 and cannot be moved). */
int create_selector(s32 capacity, selector** out);
int destory_selector(selector* sel);

/* 2349 when full; else 0 or the epoll errno. */
int add_a_channel(selector* sel, s32 fd, u16 wanted, uintptr_t data);
/* index -1 = look the descriptor up; 2350 when not found. */
int modify_a_channel(selector* sel, s32 index, s32 fd, u16 wanted, uintptr_t data);
/* Removes the channel (a descriptor already closed is not an error); 2350 when not found. */
int del_a_channel(selector* sel, s32 index, s32 fd);

/* Clears every channel's ready events and waits up to timeout_ms (-1 = for ever): the number of
 * events (a read and a write of one descriptor count two), 0 on timeout or signal, -1 on error.
 * A channel that wants nothing prints "an empty event, fd:%d\n" on standard output. */
int selector_wait(selector* sel, s32 timeout_ms);
/* Finds the first channel at or after *position with ready events: 0 and *position = its
 * index (pass *position + 1 for the next), or 2351 when no further ready channel. */
int get_next_channel(selector* sel, s32* position);

int is_channel_readable(selector* sel, s32 index);
int is_channel_writable(selector* sel, s32 index);
int is_channel_error(selector* sel, s32 index);
uintptr_t get_channel_data(selector* sel, s32 index);
s32 get_channel_descriptor(selector* sel, s32 index);
/* 1 when no channel is free. */
int is_channel_full(selector* sel);
/* Always 0 (the socket's own pending error tells the cause). */
int get_channel_error(selector* sel, s32 index);
/* Channels in use. */
s32 get_channel_count(selector* sel);

#endif

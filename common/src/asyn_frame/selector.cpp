/*
 * Keeps a fixed table of descriptors registered with epoll and turns kernel events into ready bits
 * per channel. Each registration carries its table index, which takes selector_wait from an event
 * straight to the channel. A caller adds channels, calls selector_wait, then walks the results
 * with get_next_channel and the query functions before the next selector_wait clears them. A
 * channel keeps its index until it is removed, and freed indexes are reused lowest first.
 */
#include "asyn_frame/selector.h"

#include "asyn_frame/msg.h"
#include "interface/ob_fs.h"

#include <errno.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace {

// A slot is free when fd is negative. Freeing one puts back these defaults, which also drops its
// ready bits.
struct channel {
  s32 fd = -1;
  u16 wanted = 0;
  u16 ready = 0;
  uintptr_t data = 0;
};

}  // namespace

// Slots above highest_used are free, so scans stop there, but gaps may lie below it. With slots 0,
// 1 and 2 in use, removing 1 sets lowest_free to 1 and leaves highest_used at 2.
struct selector {
  s32 epfd = -1;
  s32 capacity = 0;
  s32 lowest_free = 0;   /* lowest free channel index (== capacity when full) */
  s32 highest_used = -1; /* -1 none */
  s32 used = 0;
  std::vector<channel> channels;
  std::vector<epoll_event> events;
};

namespace {

u32 epoll_bits(u16 wanted) {
  u32 bits = 0;
  if (wanted & CHANNEL_READ) bits |= EPOLLIN | EPOLLRDHUP;
  if (wanted & CHANNEL_WRITE) bits |= EPOLLOUT;
  /* The kernel takes an exclusive wake with read and write readiness only (a hang-up is always
   * reported). */
  if (wanted & CHANNEL_EXCLUSIVE) bits = (bits & ~static_cast<u32>(EPOLLRDHUP)) | EPOLLEXCLUSIVE;
  return bits;
}

// The pointer and the range are tested before the table is indexed. The fd test rejects gaps,
// which find_fd can return when it is asked for descriptor -1.
bool valid_index(const selector* sel, s32 index) {
  return sel && index >= 0 && index <= sel->highest_used && sel->channels[index].fd >= 0;
}

s32 find_fd(const selector* sel, s32 fd) {
  for (s32 i = 0; i <= sel->highest_used; ++i)
    if (sel->channels[i].fd == fd) return i;
  return -1;
}

/* Registers (or re-registers) fd with the channel's wanted events. ADD and MOD are tried in
 * the order that fits, so a repeated add or a modify of a channel whose registration vanished
 * (descriptor closed and reopened) both end registered. */
int apply(selector* sel, s32 index, bool is_new) {
  channel& ch = sel->channels[index];
  epoll_event ev{};
  ev.events = epoll_bits(ch.wanted);
  ev.data.u64 = static_cast<u64>(index);
  int first = is_new ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(sel->epfd, first, ch.fd, &ev) == 0) return 0;
  int err = errno;
  if (first == EPOLL_CTL_ADD && err == EEXIST) {
    if (epoll_ctl(sel->epfd, EPOLL_CTL_MOD, ch.fd, &ev) == 0) return 0;
    return errno;
  }
  if (first == EPOLL_CTL_MOD && err == ENOENT) {
    if (epoll_ctl(sel->epfd, EPOLL_CTL_ADD, ch.fd, &ev) == 0) return 0;
    return errno;
  }
  return err;
}

}  // namespace

int create_selector(s32 capacity, selector** out) {
  if (!out || capacity < 1) return OB_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  selector* sel = new (std::nothrow) selector;
  if (!sel) return OB_ERR_NO_MEMORY;
  try {
    // Both tables get their full size here and do not grow later; events then has room for one
    // event per channel, the most that selector_wait asks for.
    sel->channels.resize(static_cast<size_t>(capacity));
    sel->events.resize(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    delete sel;
    return OB_ERR_NO_MEMORY;
  }
  sel->epfd = epoll_create1(EPOLL_CLOEXEC);
  // This errno counts only when epoll_create1 failed; if moving the descriptor away from 0 fails
  // instead, EMFILE replaces it.
  int err = errno;
  if (sel->epfd >= 0) {
    sel->epfd = ob_avoid_fd_zero(sel->epfd);
    err = EMFILE;
  }
  if (sel->epfd < 0) {
    delete sel;
    return err;
  }
  sel->capacity = capacity;
  *out = sel;
  return 0;
}

int destory_selector(selector* sel) {
  if (!sel) return OB_ERR_INVALID_ARGUMENT;
  close(sel->epfd);
  delete sel;
  return 0;
}

int add_a_channel(selector* sel, s32 fd, u16 wanted, uintptr_t data) {
  if (!sel || fd < 0) return OB_ERR_INVALID_ARGUMENT;
  s32 existing = find_fd(sel, fd);
  if (existing >= 0) return modify_a_channel(sel, existing, fd, wanted, data);
  if (sel->lowest_free >= sel->capacity) return AF_ERR_SELECTOR_FULL;
  s32 index = sel->lowest_free;
  channel& ch = sel->channels[index];
  ch.fd = fd;
  ch.wanted = wanted;
  ch.ready = 0;
  ch.data = data;
  int ret = apply(sel, index, true);
  if (ret != 0) {
    // The counters and bounds have not been touched yet, so clearing the slot undoes the whole
    // add.
    ch = channel{};
    return ret;
  }
  ++sel->used;
  if (index > sel->highest_used) sel->highest_used = index;
  // index was the lowest free slot, so everything below it is in use and the search can start just
  // above. With slots 0 and 2 in use, an add takes 1, skips 2 and sets lowest_free to 3.
  s32 next = index + 1;
  while (next < sel->capacity && sel->channels[next].fd >= 0) ++next;
  sel->lowest_free = next;
  return 0;
}

int modify_a_channel(selector* sel, s32 index, s32 fd, u16 wanted, uintptr_t data) {
  if (!sel) return OB_ERR_INVALID_ARGUMENT;
  if (index < 0) index = find_fd(sel, fd);
  if (!valid_index(sel, index) || sel->channels[index].fd != fd) return AF_ERR_CHANNEL_NOT_FOUND;
  channel& ch = sel->channels[index];
  ch.wanted = wanted;
  ch.data = data;
  return apply(sel, index, false);
}

int del_a_channel(selector* sel, s32 index, s32 fd) {
  if (!sel) return OB_ERR_INVALID_ARGUMENT;
  if (index < 0) index = find_fd(sel, fd);
  if (!valid_index(sel, index) || sel->channels[index].fd != fd) return AF_ERR_CHANNEL_NOT_FOUND;
  /* Fails harmlessly when the descriptor was closed already (epoll dropped it). */
  epoll_ctl(sel->epfd, EPOLL_CTL_DEL, fd, nullptr);
  sel->channels[index] = channel{};
  --sel->used;
  // A freed slot can lower both bounds: with slots 0 and 2 in use, removing 2 walks highest_used
  // past the gap at 1 down to 0.
  if (index < sel->lowest_free) sel->lowest_free = index;
  while (sel->highest_used >= 0 && sel->channels[sel->highest_used].fd < 0) --sel->highest_used;
  return 0;
}

int selector_wait(selector* sel, s32 timeout_ms) {
  if (!sel) return -1;
  s32 wanting = 0;
  for (s32 i = 0; i <= sel->highest_used; ++i) {
    channel& ch = sel->channels[i];
    if (ch.fd < 0) continue;
    ch.ready = 0;
    if (ch.wanted & (CHANNEL_READ | CHANNEL_WRITE))
      ++wanting;
    else
      printf("an empty event, fd:%d\n", ch.fd);
  }
  // epoll_wait rejects a maximum of 0, so 1 is passed when no channel wants anything; the call
  // then still honours the timeout.
  int n = epoll_wait(sel->epfd, sel->events.data(), wanting > 0 ? wanting : 1,
                     timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  int count = 0;
  for (int k = 0; k < n; ++k) {
    const epoll_event& ev = sel->events[k];
    s32 index = static_cast<s32>(ev.data.u64);
    if (!valid_index(sel, index)) continue;
    channel& ch = sel->channels[index];
    const u32 bad = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    if ((ch.wanted & CHANNEL_READ) && (ev.events & (EPOLLIN | bad))) {
      // The error bit takes the place of the read bit: EPOLLIN with EPOLLRDHUP sets only
      // CHANNEL_ERROR, and is_channel_readable answers 0. A channel that wants both directions and
      // gets EPOLLHUP counts twice and ends with ready 8 + 4 = 12.
      ch.ready |= (ev.events & bad) ? CHANNEL_ERROR : CHANNEL_READ;
      ++count;
    }
    if ((ch.wanted & CHANNEL_WRITE) && (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
      ch.ready |= CHANNEL_WRITE;
      ++count;
    }
  }
  return count;
}

int get_next_channel(selector* sel, s32* position) {
  if (!sel || !position) return OB_ERR_INVALID_ARGUMENT;
  // A negative start is taken as 0. The position is written only on a hit, so it keeps its value
  // when the search finds nothing.
  for (s32 i = *position < 0 ? 0 : *position; i <= sel->highest_used; ++i) {
    if (sel->channels[i].fd >= 0 && sel->channels[i].ready != 0) {
      *position = i;
      return 0;
    }
  }
  return AF_ERR_NO_READY_CHANNEL;
}

int is_channel_readable(selector* sel, s32 index) {
  return valid_index(sel, index) && (sel->channels[index].ready & CHANNEL_READ) ? 1 : 0;
}

int is_channel_writable(selector* sel, s32 index) {
  return valid_index(sel, index) && (sel->channels[index].ready & CHANNEL_WRITE) ? 1 : 0;
}

int is_channel_error(selector* sel, s32 index) {
  return valid_index(sel, index) && (sel->channels[index].ready & CHANNEL_ERROR_MASK) ? 1 : 0;
}

uintptr_t get_channel_data(selector* sel, s32 index) {
  // An invalid index also answers 0, so a caller that stores 0 as its data word cannot tell the
  // two apart.
  return valid_index(sel, index) ? sel->channels[index].data : 0;
}

s32 get_channel_descriptor(selector* sel, s32 index) {
  return valid_index(sel, index) ? sel->channels[index].fd : -1;
}

int is_channel_full(selector* sel) { return sel && sel->used >= sel->capacity ? 1 : 0; }

int get_channel_error(selector*, s32) { return 0; }

s32 get_channel_count(selector* sel) { return sel ? sel->used : 0; }

/*
 * Hands functions from other threads to the loop. A poster takes a slot from the free list under
 * lock, then puts its index into the ring under push_lock; the loop takes the index out, runs the
 * function and only then frees the slot. The two locks are never held together. Each side has its
 * own open flag: open for the slots, wake_open for the ring and the notice.
 */
#include "asyn_frame/mailbox.h"

int mailbox_open(other_thread_mailbox* mb, s32* out_wait) {
  s32 notice = -1, wait = -1;
  int ret = create_notice_handle(&notice, &wait);
  if (ret != 0) return ret;
  // The event outlives a close, since a late poster may still be using it, so a reopening does not
  // make it again.
  if (!mb->room_made) {
    ret = init_simple_event(&mb->room);
    if (ret != 0) {
      destory_notice_handle(notice, wait);
      return ret;
    }
    mb->room_made = true;
  }
  {
    std::lock_guard<std::mutex> hold(mb->push_lock);
    mb->ring_head.store(0);
    mb->ring_tail.store(0);
    mb->notice = notice;
    mb->wait = wait;
    // The ring side opens before the slots, so a poster that gets a slot finds the ring ready.
    mb->wake_open = true;
  }
  {
    std::lock_guard<std::mutex> hold(mb->lock);
    for (s32 i = 0; i < MAILBOX_SLOT_COUNT; ++i) {
      mb->slots[i] =
          mailbox_slot{nullptr, nullptr, nullptr, i + 1 < MAILBOX_SLOT_COUNT ? i + 1 : -1};
    }
    mb->free_head = 0;
    mb->free_count = MAILBOX_SLOT_COUNT;
    mb->open = true;
  }
  *out_wait = wait;
  return 0;
}

void mailbox_close(other_thread_mailbox* mb, s32 code) {
  {
    std::lock_guard<std::mutex> hold(mb->lock);
    if (!mb->open && !mb->wake_open) return;
    mb->closed_code.store(code);
    mb->open = false;
    // Every waiting poster has to leave with the code, so waking one would not do.
    mb->cond.notify_all();
  }
  s32 notice, wait;
  {
    std::lock_guard<std::mutex> hold(mb->push_lock);
    notice = mb->notice;
    wait = mb->wait;
    // Once these are cleared under push_lock no thread can write the notice, and it can be
    // destroyed below.
    mb->notice = mb->wait = -1;
    mb->wake_open = false;
  }
  /* No pusher reaches the queue any more: what it holds is dropped, oldest first. */
  for (u32 head = mb->ring_head.load(); head != mb->ring_tail.load(); ++head) {
    s32 index = mb->ring[head % MAILBOX_SLOT_COUNT];
    if (index < 0 || index >= MAILBOX_SLOT_COUNT) continue;
    mailbox_slot slot;
    {
      std::lock_guard<std::mutex> hold(mb->lock);
      // Copied so that the drop function runs without the lock and may itself call the mailbox.
      slot = mb->slots[index];
    }
    if (slot.drop) slot.drop(slot.arg, code);
  }
  mb->ring_head.store(mb->ring_tail.load());
  /* A pusher waiting for room sees the mailbox closed. */
  if (mb->room_made) signal_sevent_handle(&mb->room);
  if (notice >= 0) destory_notice_handle(notice, wait);
}

int mailbox_post(other_thread_mailbox* mb, mailbox_function function, void* arg,
                 mailbox_drop_function drop) {
  if (!function) return AF_ERR_NULL_CALLBACK;
  s32 index;
  {
    std::unique_lock<std::mutex> hold(mb->lock);
    // Tested again after each wake-up, because another poster may have taken the freed slot.
    while (mb->open && mb->free_head < 0) {
      ++mb->waiters;
      mb->cond.wait(hold);
      --mb->waiters;
    }
    if (!mb->open) return mb->closed_code.load();
    index = mb->free_head;
    mb->free_head = mb->slots[index].next_free;
    --mb->free_count;
    mb->slots[index].function = function;
    mb->slots[index].arg = arg;
    mb->slots[index].drop = drop;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mb->push_lock);
      // The mailbox may have closed since the slot was taken. The poster learns it from the
      // returned code, so drop is not called.
      if (!mb->wake_open) {
        /* Pass the wake-up on to the next pusher waiting for room. */
        signal_sevent_handle(&mb->room);
        return mb->closed_code.load();
      }
      u32 tail = mb->ring_tail.load(std::memory_order_relaxed);
      // Both counters run on and wrap: head 0xFFFFFFFE and tail 2 still give 4 queued entries.
      if (tail - mb->ring_head.load(std::memory_order_acquire) < MAILBOX_SLOT_COUNT) {
        mb->ring[tail % MAILBOX_SLOT_COUNT] = index;
        // Stored after the index and before the notice, so a woken loop finds a complete entry.
        mb->ring_tail.store(tail + 1, std::memory_order_release);
        notice_impl(mb->notice);
        return 0;
      }
    }
    wait_sevent_handle(&mb->room);
  }
}

int mailbox_run_one(other_thread_mailbox* mb, int* ran) {
  *ran = 0;
  u32 head = mb->ring_head.load(std::memory_order_relaxed);
  if (head == mb->ring_tail.load(std::memory_order_acquire)) return 0;
  s32 index = mb->ring[head % MAILBOX_SLOT_COUNT];
  // Moving head gives the place back to the pushers, so the index is read first. A bad index is
  // thereby consumed too, and the next call goes on behind it.
  mb->ring_head.store(head + 1, std::memory_order_release);
  reset_notice(mb->wait);
  signal_sevent_handle(&mb->room);
  if (index < 0 || index >= MAILBOX_SLOT_COUNT) return AF_ERR_BAD_MAILBOX_SLOT;
  mailbox_function function;
  void* arg;
  {
    std::lock_guard<std::mutex> hold(mb->lock);
    function = mb->slots[index].function;
    arg = mb->slots[index].arg;
  }
  *ran = 1;
  function(arg);
  std::lock_guard<std::mutex> hold(mb->lock);
  // The slot stays taken while its function runs: with 16 posted, a 17th poster waits until the
  // first function returns.
  mb->slots[index] = mailbox_slot{nullptr, nullptr, nullptr, mb->free_head};
  mb->free_head = index;
  ++mb->free_count;
  mb->cond.notify_one();
  return 0;
}

void mailbox_wake_loop(other_thread_mailbox* mb) {
  // Holding push_lock keeps mailbox_close from destroying the notice during the write.
  std::lock_guard<std::mutex> hold(mb->push_lock);
  if (mb->wake_open) notice_impl(mb->notice);
}

void mailbox_counts(other_thread_mailbox* mb, u32* free_slots, u32* waiters, u32* queued) {
  {
    std::lock_guard<std::mutex> hold(mb->lock);
    if (free_slots) *free_slots = mb->open ? mb->free_count : 0;
    if (waiters) *waiters = mb->waiters;
  }
  // Read apart from the slot counts, so the figures may not match. A function being run has left
  // the queue but keeps its slot: alone, it gives 15 free and 0 queued.
  if (queued) *queued = mb->ring_tail.load() - mb->ring_head.load();
}

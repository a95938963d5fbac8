#include "asyn_frame/mailbox.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/ob_errcode.h"
#include "interface/ob_os.h"
#include "interface/ob_task.h"
#include "asyn_frame/msg.h"
#include "asyn_frame/notice.h"

namespace {

struct msg_thread {
  mailbox_function function;
  void* arg;
  s32 next_free;  /* while free: the next free slot, -1 ends the list */
};

struct other_thread_mailbox {
  /* Slots and their free list. */
  std::mutex lock;
  std::condition_variable cond;
  msg_thread slots[MAILBOX_SLOT_COUNT];
  s32 free_head = -1;
  u32 free_count = 0;
  u32 waiters = 0;
  bool open = false;

  /* Filled slots: written by pushers under push_lock, read by the loop alone. */
  std::mutex push_lock;
  s32 ring[MAILBOX_SLOT_COUNT];
  std::atomic<u32> ring_head{0};
  std::atomic<u32> ring_tail{0};
  simple_event room;
  bool room_made = false;
  /* The loop's wake notice; valid while wake_open, both under push_lock. */
  s32 notice = -1;
  s32 wait = -1;
  bool wake_open = false;
};

other_thread_mailbox g_mb;

int closed_answer() {
  s32 critical = get_critical_error();
  return critical != 0 ? OB_PASS_UP(critical) : -1;
}

}  // namespace

int mailbox_open(s32* out_wait) {
  s32 notice = -1, wait = -1;
  int ret = create_notice_handle(&notice, &wait);
  if (ret != 0) return ret;
  if (!g_mb.room_made) {
    ret = init_simple_event(&g_mb.room);
    if (ret != 0) {
      destory_notice_handle(notice, wait);
      return ret;
    }
    g_mb.room_made = true;
  }
  {
    std::lock_guard<std::mutex> hold(g_mb.push_lock);
    g_mb.ring_head.store(0);
    g_mb.ring_tail.store(0);
    g_mb.notice = notice;
    g_mb.wait = wait;
    g_mb.wake_open = true;
  }
  {
    std::lock_guard<std::mutex> hold(g_mb.lock);
    for (s32 i = 0; i < MAILBOX_SLOT_COUNT; ++i) {
      g_mb.slots[i] = msg_thread{nullptr, nullptr, i + 1 < MAILBOX_SLOT_COUNT ? i + 1 : -1};
    }
    g_mb.free_head = 0;
    g_mb.free_count = MAILBOX_SLOT_COUNT;
    g_mb.open = true;
  }
  *out_wait = wait;
  return 0;
}

void mailbox_close(void) {
  {
    std::lock_guard<std::mutex> hold(g_mb.lock);
    if (!g_mb.open && !g_mb.wake_open) return;
    g_mb.open = false;
    g_mb.cond.notify_all();
  }
  s32 notice, wait;
  {
    std::lock_guard<std::mutex> hold(g_mb.push_lock);
    notice = g_mb.notice;
    wait = g_mb.wait;
    g_mb.notice = g_mb.wait = -1;
    g_mb.wake_open = false;
  }
  /* A pusher waiting for room sees the mailbox closed. */
  if (g_mb.room_made) signal_sevent_handle(&g_mb.room);
  if (notice >= 0) destory_notice_handle(notice, wait);
}

int post_message_from_other_thread(mailbox_function function, void* arg) {
  if (!function) return AF_ERR_NULL_CALLBACK;
  s32 index;
  {
    std::unique_lock<std::mutex> hold(g_mb.lock);
    while (g_mb.open && g_mb.free_head < 0) {
      ++g_mb.waiters;
      g_mb.cond.wait(hold);
      --g_mb.waiters;
    }
    if (!g_mb.open) return closed_answer();
    index = g_mb.free_head;
    g_mb.free_head = g_mb.slots[index].next_free;
    --g_mb.free_count;
    g_mb.slots[index].function = function;
    g_mb.slots[index].arg = arg;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g_mb.push_lock);
      if (!g_mb.wake_open) {
        /* Pass the wake-up on to the next pusher waiting for room. */
        signal_sevent_handle(&g_mb.room);
        return closed_answer();
      }
      u32 tail = g_mb.ring_tail.load(std::memory_order_relaxed);
      if (tail - g_mb.ring_head.load(std::memory_order_acquire) < MAILBOX_SLOT_COUNT) {
        g_mb.ring[tail % MAILBOX_SLOT_COUNT] = index;
        g_mb.ring_tail.store(tail + 1, std::memory_order_release);
        notice_impl(g_mb.notice);
        return 0;
      }
    }
    wait_sevent_handle(&g_mb.room);
  }
}

int mailbox_run_one(int* ran) {
  *ran = 0;
  u32 head = g_mb.ring_head.load(std::memory_order_relaxed);
  if (head == g_mb.ring_tail.load(std::memory_order_acquire)) return 0;
  s32 index = g_mb.ring[head % MAILBOX_SLOT_COUNT];
  g_mb.ring_head.store(head + 1, std::memory_order_release);
  reset_notice(g_mb.wait);
  signal_sevent_handle(&g_mb.room);
  if (index < 0 || index >= MAILBOX_SLOT_COUNT) return AF_ERR_BAD_MAILBOX_SLOT;
  mailbox_function function;
  void* arg;
  {
    std::lock_guard<std::mutex> hold(g_mb.lock);
    function = g_mb.slots[index].function;
    arg = g_mb.slots[index].arg;
  }
  *ran = 1;
  function(arg);
  std::lock_guard<std::mutex> hold(g_mb.lock);
  g_mb.slots[index] = msg_thread{nullptr, nullptr, g_mb.free_head};
  g_mb.free_head = index;
  ++g_mb.free_count;
  g_mb.cond.notify_one();
  return 0;
}

void mailbox_wake_loop(void) {
  std::lock_guard<std::mutex> hold(g_mb.push_lock);
  if (g_mb.wake_open) notice_impl(g_mb.notice);
}

void mailbox_counts(u32* free_slots, u32* waiters) {
  std::lock_guard<std::mutex> hold(g_mb.lock);
  *free_slots = g_mb.open ? g_mb.free_count : 0;
  *waiters = g_mb.waiters;
}

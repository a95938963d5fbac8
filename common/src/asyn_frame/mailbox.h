/* A loop's mailbox for other threads: 16 slots of (function, argument) with a free list under
 * a lock and a condition variable, a queue of filled slots (pushers serialised by their own
 * lock, woken by a simple event when the queue has room), and the loop's wake-up notice.
 *
 * Each event loop owns one mailbox record (the engine loop and the service loop). The posting
 * side, mailbox_post, is for any thread. mailbox_open, mailbox_run_one and mailbox_close are the
 * owning loop's: open at loop start (gives the wake notice's read end for the loop's container),
 * run in each pass, close when the loop stops or fails. mailbox_wake_loop and mailbox_counts may
 * be called from any thread.
 *
 * A closed mailbox answers every poster with the code given to mailbox_close (-1 after a stop,
 * the critical error after a failure; -1 before the first open). A function still queued when
 * the mailbox closes is never run: its drop function, when the poster gave one, is called with
 * that code on the closing thread, so that a poster waiting for the function's answer is
 * released (the function's argument stays the poster's). */
#ifndef ASYN_FRAME_MAILBOX_H
#define ASYN_FRAME_MAILBOX_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "asyn_frame/msg.h"
#include "asyn_frame/notice.h"
#include "common/ob_define.h"

#define MAILBOX_SLOT_COUNT 16

struct mailbox_slot {
  mailbox_function function;
  void* arg;
  mailbox_drop_function drop;
  s32 next_free; /* while free: the next free slot, -1 ends the list */
};

/* The fields belong to the mailbox functions below. */
struct other_thread_mailbox {
  /* Slots and their free list. */
  std::mutex lock;
  std::condition_variable cond;
  mailbox_slot slots[MAILBOX_SLOT_COUNT];
  s32 free_head = -1;
  u32 free_count = 0;
  u32 waiters = 0;
  bool open = false;
  std::atomic<s32> closed_code{-1};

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

/* Owning loop: opens the mailbox with all 16 slots free; *out_wait receives the wake notice's
 * read end. 0, or the notice's or the event's error (nothing is opened then). */
int mailbox_open(other_thread_mailbox* mb, s32* out_wait);
/* Owning loop: closes it; queued functions are dropped (their drop functions called with code),
 * posters waiting for a slot or for room are released with code. Closing a closed mailbox does
 * nothing. */
void mailbox_close(other_thread_mailbox* mb, s32 code);
/* Any thread: queues function(arg) for the loop, waiting while all 16 slots are taken. 2050 for
 * a null function; the closed code when the mailbox is closed (also when it closes while the
 * caller waits). drop may be null. */
int mailbox_post(other_thread_mailbox* mb, mailbox_function function, void* arg,
                 mailbox_drop_function drop);
/* Owning loop: runs the oldest posted function, if any (*ran = 1), and returns its slot; 1026
 * when the queue yields a slot that is not one of the 16. */
int mailbox_run_one(other_thread_mailbox* mb, int* ran);
/* Writes the wake notice while the mailbox is open. */
void mailbox_wake_loop(other_thread_mailbox* mb);
/* Free slots (0 while closed), posters waiting for a slot, and functions queued not yet run. */
void mailbox_counts(other_thread_mailbox* mb, u32* free_slots, u32* waiters, u32* queued);

#endif

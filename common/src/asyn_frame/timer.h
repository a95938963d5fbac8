/* The timer wheel: 100 slots of 10 ms, one turn = 1 s, and a list for messages that never time
 * out.
 *
 * Each slot heads a chain of timer_round_node records: the turns after the previous node of the
 * slot, and the messages that expire in that turn. A message of timeout t inserted at clock
 * reading r is due when the clock reaches (r + t) rounded down to a multiple of 10 ms. The wheel
 * reads the platform clock (ob_time_ms, which a test can drive); its reading never moves
 * backwards (a clock that steps back holds the wheel until it catches up), and clock
 * differences are taken as signed 32-bit values, so the wheel keeps running across the u32
 * wrap of the millisecond clock.
 *
 * Threads: one thread (the loop's). The wheel does not own the messages it holds; uninit frees
 * only its nodes. */
#ifndef ASYN_FRAME_TIMER_H
#define ASYN_FRAME_TIMER_H

#include "asyn_frame/msg.h"
#include "common/ob_define.h"

#define TIMER_SLOT_COUNT 100
#define TIMER_TICK_MS 10
#define TIMER_SLOT_NEVER ((s16)-1)   /* the never-expiring list */
#define TIMER_SLOT_ANY ((s16)-2)     /* erase: wherever the message is */

/* A list of messages through their prev/next links (the loop's lists use it too). */
struct msg_list {
  msg* head;
  msg* tail;
  u32 count;
};
void msg_list_init(msg_list* list);
void msg_list_append(msg_list* list, msg* m);
void msg_list_remove(msg_list* list, msg* m);
msg* msg_list_pop(msg_list* list);

struct timer_round_node {
  s32 turns;                 /* turns after the previous node of the slot */
  msg_list msgs;             /* expire in this turn */
  timer_round_node* prev;
  timer_round_node* next;
};

struct timer {
  timer_round_node* slots[TIMER_SLOT_COUNT];
  u32 cursor;                /* current slot */
  u32 ticks_passed;          /* 10 ms boundaries crossed since the last expiry pass */
  u32 reading;               /* clock reading in ms; never moves backwards */
  msg_list never;            /* timeout 0xFFFFFFFF */
  u32 node_count;            /* nodes in use */
  u32 msg_count;             /* messages held (slots and the never list) */
};

/* Reads the clock into the wheel; 0 or the clock's error. */
int init_timer(timer* wheel);
/* Frees every node (messages still held are left to their owner); always 0. */
int uninit_timer(timer* wheel);
/* Reads the clock and counts the 10 ms boundaries crossed; 0 or the clock's error. */
int refresh_timer(timer* wheel);
/* Puts m on the wheel by m->timeout (not 0); records m->timer_slot. 0 or 1025. */
int put_into_timer(timer* wheel, msg* m);
/* Takes m off the wheel. slot 0..99: only from that slot; -1: only from the never list; -2:
 * wherever it is. 2548 for any other slot number. 0 also when m was not there (m->timer_slot is
 * then left as it was). */
int erase_from_timer(timer* wheel, msg* m, s16 slot);
/* Refreshes the clock, then moves every due message to the end of *out (their timer_slot becomes
 * MSG_NOT_ON_TIMER). 0 or the clock's error. */
int pop_all_expire_timer(timer* wheel, msg_list* out);

#endif

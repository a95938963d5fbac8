/*
 * Files messages by the clock tick at which they fall due and hands back the due ones in batches.
 * put_into_timer picks a slot and stores the whole turns still to go as differences along that
 * slot's chain, so an expiry pass adjusts at most one surviving node per slot. refresh_timer only
 * adds to ticks_passed; the cursor stays where it is until pop_all_expire_timer applies those
 * ticks and zeroes them. A position on the wheel therefore has to be counted from the cursor plus
 * ticks_passed. init_timer has to run before the rest.
 */
#include "asyn_frame/timer.h"

#include <new>

#include "common/ob_errcode.h"
#include "interface/ob_os.h"
#include "interface/ob_task.h"

void msg_list_init(msg_list* list) {
  list->head = list->tail = nullptr;
  list->count = 0;
}

void msg_list_append(msg_list* list, msg* m) {
  m->next = nullptr;
  m->prev = list->tail;
  if (list->tail)
    list->tail->next = m;
  else
    list->head = m;
  list->tail = m;
  ++list->count;
}

// m must be on this very list, which is not checked: a message with null links is taken for the
// only entry, and head and tail would both be cleared.
void msg_list_remove(msg_list* list, msg* m) {
  if (m->prev)
    m->prev->next = m->next;
  else
    list->head = m->next;
  if (m->next)
    m->next->prev = m->prev;
  else
    list->tail = m->prev;
  m->prev = m->next = nullptr;
  --list->count;
}

msg* msg_list_pop(msg_list* list) {
  msg* m = list->head;
  if (m) msg_list_remove(list, m);
  return m;
}

namespace {

/* Moves every message of the list to the end of out, marking them off the wheel. */
void move_all(msg_list* from, msg_list* out) {
  while (msg* m = msg_list_pop(from)) {
    m->timer_slot = MSG_NOT_ON_TIMER;
    m->timer_node = nullptr;
    msg_list_append(out, m);
  }
}

/* Expires the slot after `turns` more visits of the cursor. Nodes due earlier than that expire;
 * a node due exactly then expires only when `inclusive` (the slot the cursor lands on). The
 * first node that stays gets its turns reduced by what was left. */
void expire_slot(timer* wheel, u32 slot, s64 turns, bool inclusive, msg_list* out) {
  timer_round_node* cur = wheel->slots[slot];
  while (cur) {
    if (cur->turns < turns || (inclusive && cur->turns == turns)) {
      turns -= cur->turns;
      // Subtracted before move_all, which empties the list and brings its count to 0.
      wheel->msg_count -= cur->msgs.count;
      move_all(&cur->msgs, out);
      timer_round_node* next = cur->next;
      delete cur;
      --wheel->node_count;
      wheel->slots[slot] = next;
      if (next) next->prev = nullptr;
      cur = next;
    } else {
      // With 2 turns passed, a node at 3 keeps 1. The nodes behind it stay as they are, since
      // theirs count from this one.
      cur->turns -= static_cast<s32>(turns);
      break;
    }
  }
}

}  // namespace

int init_timer(timer* wheel) {
  for (auto& s : wheel->slots) s = nullptr;
  wheel->cursor = 0;
  wheel->ticks_passed = 0;
  msg_list_init(&wheel->never);
  wheel->node_count = 0;
  wheel->msg_count = 0;
  wheel->reading = 0;
  return ob_time_ms(&wheel->reading);
}

int uninit_timer(timer* wheel) {
  for (auto& s : wheel->slots) {
    timer_round_node* cur = s;
    while (cur) {
      timer_round_node* next = cur->next;
      // Only the wheel marks are reset; the prev and next links keep their old values until
      // msg_list_append overwrites them.
      for (msg* m = cur->msgs.head; m; m = m->next) {
        m->timer_slot = MSG_NOT_ON_TIMER;
        m->timer_node = nullptr;
      }
      delete cur;
      cur = next;
    }
    s = nullptr;
  }
  for (msg* m = wheel->never.head; m; m = m->next) m->timer_slot = MSG_NOT_ON_TIMER;
  msg_list_init(&wheel->never);
  wheel->node_count = 0;
  wheel->msg_count = 0;
  return 0;
}

int refresh_timer(timer* wheel) {
  u32 now = 0;
  int ret = ob_time_ms(&now);
  if (ret != 0) return ret;
  /* Signed difference: a clock behind the reading (stepped back) holds the wheel, and the
   * u32 wrap of the clock reads as time moving forward. */
  if (static_cast<s32>(now - wheel->reading) < 0) return 0;
  // Counting from the rounded-down reading keeps the odd milliseconds: from 1007 to 1032 the base
  // is 1000, and 32 / 10 gives the 3 boundaries 1010, 1020 and 1030.
  u32 base = wheel->reading - wheel->reading % TIMER_TICK_MS;
  wheel->ticks_passed += (now - base) / TIMER_TICK_MS;
  wheel->reading = now;
  return 0;
}

int put_into_timer(timer* wheel, msg* m) {
  if (m->timeout == MSG_TIMEOUT_NEVER) {
    msg_list_append(&wheel->never, m);
    m->timer_slot = TIMER_SLOT_NEVER;
    m->timer_node = nullptr;
    ++wheel->msg_count;
    return 0;
  }
  // The clock is not read here, so the timeout runs from the last reading. With cursor 20,
  // ticks_passed 3, reading 1007 and timeout 2500, ahead is 3 + 2507 / 10 = 253, which gives slot
  // 73 and 2 turns. The sum is 64-bit so that a large timeout cannot wrap.
  u64 ahead = static_cast<u64>(wheel->ticks_passed) +
              (static_cast<u64>(m->timeout) + wheel->reading % TIMER_TICK_MS) / TIMER_TICK_MS;
  u32 slot = static_cast<u32>((wheel->cursor + ahead) % TIMER_SLOT_COUNT);
  s64 turns = static_cast<s64>(ahead / TIMER_SLOT_COUNT);

  timer_round_node* prev = nullptr;
  timer_round_node* cur = wheel->slots[slot];
  while (cur && cur->turns < turns) {
    turns -= cur->turns;
    prev = cur;
    cur = cur->next;
  }
  timer_round_node* target = cur;
  if (!cur || cur->turns != turns) {
    target = new (std::nothrow) timer_round_node;
    // Nothing has been changed yet, so a failure leaves both the wheel and m as they were.
    if (!target) return OB_ERR_NO_MEMORY;
    target->turns = static_cast<s32>(turns);
    msg_list_init(&target->msgs);
    target->prev = prev;
    target->next = cur;
    if (prev)
      prev->next = target;
    else
      wheel->slots[slot] = target;
    if (cur) {
      cur->prev = target;
      // The follower now counts from the new node. Inserting turn 2 into a chain of 1, 2 (turns 1
      // and 3) makes it 1, 1, 1.
      cur->turns -= static_cast<s32>(turns);
    }
    ++wheel->node_count;
  }
  msg_list_append(&target->msgs, m);
  m->timer_slot = static_cast<s16>(slot);
  m->timer_node = target;
  ++wheel->msg_count;
  return 0;
}

int erase_from_timer(timer* wheel, msg* m, s16 slot) {
  if (slot >= TIMER_SLOT_COUNT || slot < TIMER_SLOT_ANY) return AF_ERR_BAD_TIMER_SLOT;
  if (m->timer_slot == MSG_NOT_ON_TIMER) return 0;
  if (slot != TIMER_SLOT_ANY && m->timer_slot != slot) return 0;
  if (m->timer_slot == TIMER_SLOT_NEVER) {
    msg_list_remove(&wheel->never, m);
  } else {
    auto* node = static_cast<timer_round_node*>(m->timer_node);
    msg_list_remove(&node->msgs, m);
    if (node->msgs.count == 0) {
      if (node->next) {
        // The follower takes over the removed node's turns, or everything behind it would expire
        // early.
        node->next->turns += node->turns;
        node->next->prev = node->prev;
      }
      if (node->prev)
        node->prev->next = node->next;
      else
        wheel->slots[m->timer_slot] = node->next;
      delete node;
      --wheel->node_count;
    }
  }
  m->timer_slot = MSG_NOT_ON_TIMER;
  m->timer_node = nullptr;
  --wheel->msg_count;
  return 0;
}

int pop_all_expire_timer(timer* wheel, msg_list* out) {
  int ret = refresh_timer(wheel);
  if (ret != 0) return ret;
  const u32 t = wheel->ticks_passed;
  const u32 c = wheel->cursor;
  // With cursor 20 and 253 ticks, full is 2 and part is 53: slots 20 to 72 are passed three times,
  // slot 73 is where the cursor lands, and the other 46 are passed twice. Messages come out slot
  // by slot, so after more than one turn they are not in order of due time.
  const s64 full = t / TIMER_SLOT_COUNT;
  const u32 part = t % TIMER_SLOT_COUNT;
  /* Slots the cursor passes once more than the others. */
  for (u32 i = 0; i < part; ++i) expire_slot(wheel, (c + i) % TIMER_SLOT_COUNT, full + 1, false, out);
  /* The slot the cursor lands on: whatever is due by now expires. */
  u32 land = (c + t) % TIMER_SLOT_COUNT;
  expire_slot(wheel, land, full, true, out);
  if (t >= TIMER_SLOT_COUNT) {
    for (u32 i = 1; i < TIMER_SLOT_COUNT - part; ++i)
      expire_slot(wheel, (land + i) % TIMER_SLOT_COUNT, full, false, out);
  }
  wheel->cursor = land;
  wheel->ticks_passed = 0;
  return 0;
}

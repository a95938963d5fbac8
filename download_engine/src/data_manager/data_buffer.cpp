#include "data_manager/data_buffer.h"

#include <algorithm>
#include <new>
#include <vector>

#include "asyn_frame/msg.h"

#include "common/mempool.h"
#include "common/ob_settings.h"
#include "common/range.h"

namespace {

// A cached buffer's first word links to the next cached buffer of its class.
struct free_buffer {
  free_buffer* _next;
};

struct data_buffer_pool {
  free_buffer** _free_lists = nullptr; /* one per class, min_block .. max_block units */
  u32 _alloc_size = 0;                 /* handed out plus cached */
  u32 _max_alloc_size = 0;
  u32 _max_cache_size = 0;
  u32 _unit_size = 0;
  u32 _min_block = 0;
  u32 _max_block = 0;
  u32 _cached_size = 0;
};

data_buffer_pool g_pool;

// Pipes waiting for room, and the loop callback that wakes them once a buffer came back.
struct room_waiter {
  void (*wake)(void* arg);
  void* arg;
};
std::vector<room_waiter> g_room_waiters;
std::vector<room_waiter> g_room_due;  // being woken; a wake may withdraw another pipe's wait
u32 g_room_timer_id = 0;

void forget_waiter(std::vector<room_waiter>* list, void* arg) {
  list->erase(std::remove_if(list->begin(), list->end(),
                             [arg](const room_waiter& w) { return w.arg == arg; }),
              list->end());
}

void wake_room_waiters(msg_info*, s32 errcode, s16, u32, u32) {
  if (errcode == MSG_ERR_CANCELLED) return;  // the pool's teardown; its id is gone already
  g_room_timer_id = 0;
  g_room_due.swap(g_room_waiters);
  while (!g_room_due.empty()) {
    const room_waiter w = g_room_due.front();
    g_room_due.erase(g_room_due.begin());
    w.wake(w.arg);
  }
}

void room_came(void) {
  if (g_room_waiters.empty() || g_room_timer_id != 0) return;
  if (start_timer(wake_room_waiters, 1, MSG_TIMEOUT_NEXT_CYCLE, 0, 0, &g_room_timer_id) != SUCCESS)
    g_room_timer_id = 0;
}

bool pool_is_up() { return g_pool._free_lists != nullptr; }

// Cached buffers count against the allocation cap, and a cache cap near or above the allocation
// cap lets them fill it. When a take finds the cap reached and nothing cached of its class,
// cached buffers of the other classes go back to the heap, the largest first, until the new
// buffer fits under the cap or the cache is empty (the caller asks only when that brings the
// allocated bytes below the cap); else such a take would find the pool full for good once
// everything handed out had come back into the cache.
void make_room_from_cache(u32 size) {
  for (u32 i = g_pool._max_block - g_pool._min_block + 1; i-- > 0;) {
    const u32 class_size = (g_pool._min_block + i) * g_pool._unit_size;
    free_buffer*& head = g_pool._free_lists[i];
    while (head != nullptr && static_cast<u64>(g_pool._alloc_size) + size > g_pool._max_alloc_size) {
      free_buffer* node = head;
      head = node->_next;
      ob_free(node);
      g_pool._cached_size -= class_size;
      g_pool._alloc_size -= std::min(class_size, g_pool._alloc_size);
    }
  }
}

// The class of a length: its whole units, or 0 when outside the classes.
u32 units_of(u32 length) {
  if (!pool_is_up()) return 0;
  const u32 units = length / g_pool._unit_size + (length % g_pool._unit_size != 0 ? 1 : 0);
  if (units < g_pool._min_block || units > g_pool._max_block) return 0;
  return units;
}

}  // namespace

int initialize_data_buffer_pool(u32 unit_size, u32 min_block, u32 max_block, u32 max_cache_size,
                                u32 max_alloc_size) {
  if (pool_is_up()) return SUCCESS;
  if (min_block == 0 || min_block > max_block ||
      static_cast<u64>(unit_size) * min_block < sizeof(free_buffer) ||
      static_cast<u64>(unit_size) * max_block > 0xFFFFFFFFull) {
    return OB_ERR_INVALID_ARGUMENT;
  }
  const u32 classes = max_block - min_block + 1;
  void* table = nullptr;
  const s32 ret = ob_malloc(classes * static_cast<u32>(sizeof(free_buffer*)), &table);
  if (ret != SUCCESS) return ret;
  g_pool = data_buffer_pool{};
  g_pool._free_lists = static_cast<free_buffer**>(table);
  std::fill_n(g_pool._free_lists, classes, nullptr);
  g_pool._max_alloc_size = max_alloc_size;
  g_pool._max_cache_size = max_cache_size;
  g_pool._unit_size = unit_size;
  g_pool._min_block = min_block;
  g_pool._max_block = max_block;
  return SUCCESS;
}

int unintialize_data_buffer_pool(void) {
  if (!pool_is_up()) return SUCCESS;
  for (u32 i = 0; i <= g_pool._max_block - g_pool._min_block; ++i) {
    free_buffer* node = g_pool._free_lists[i];
    while (node != nullptr) {
      free_buffer* next = node->_next;
      ob_free(node);
      node = next;
    }
  }
  ob_free(g_pool._free_lists);
  g_pool = data_buffer_pool{};
  g_room_waiters.clear();
  g_room_due.clear();
  if (g_room_timer_id != 0) cancel_timer(g_room_timer_id);
  g_room_timer_id = 0;
  return SUCCESS;
}

int dm_data_buffer_init(void) {
  u32 min_block = DATA_BUFFER_DEFAULT_MIN_BLOCK;
  u32 max_block = DATA_BUFFER_DEFAULT_MAX_BLOCK;
  u32 max_cache = DATA_BUFFER_DEFAULT_MAX_CACHE_SIZE;
  u32 max_alloc = DATA_BUFFER_DEFAULT_MAX_ALLOC_SIZE;
  settings_get_int_item("data_buffer.min_block", &min_block);
  settings_get_int_item("data_buffer.max_block", &max_block);
  settings_get_int_item("data_buffer.max_cache_buffer_size", &max_cache);
  settings_get_int_item("data_buffer.max_alloc_buffer_size", &max_alloc);
  return initialize_data_buffer_pool(get_data_unit_size(), min_block, max_block, max_cache,
                                     max_alloc);
}

int dm_data_buffer_unint(void) { return unintialize_data_buffer_pool(); }

namespace {

int take_buffer(u32* length, char** buffer, bool past_cap) {
  if (length == nullptr || buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  const u32 units = units_of(*length);
  if (units == 0) return DATA_BUFFER_INVALID_LENGTH;
  const u32 size = units * g_pool._unit_size;
  free_buffer*& head = g_pool._free_lists[units - g_pool._min_block];
  if (head != nullptr) {
    free_buffer* node = head;
    head = node->_next;
    g_pool._cached_size -= size;
    *buffer = reinterpret_cast<char*>(node);
    *length = size;
    return SUCCESS;
  }
  if (g_pool._alloc_size >= g_pool._max_alloc_size &&
      g_pool._alloc_size - g_pool._cached_size < g_pool._max_alloc_size)
    make_room_from_cache(size);
  if (g_pool._alloc_size >= g_pool._max_alloc_size && !past_cap) return DATA_BUFFER_ALLOC_FULL;
  void* block = nullptr;
  const s32 ret = ob_malloc(size, &block);
  if (ret != SUCCESS) return ret;
  g_pool._alloc_size += size;
  *buffer = static_cast<char*>(block);
  *length = size;
  return SUCCESS;
}

}  // namespace

int dm_get_buffer_from_data_buffer(u32* length, char** buffer) { return take_buffer(length, buffer, false); }

int dm_get_buffer_past_cap(u32* length, char** buffer) { return take_buffer(length, buffer, true); }

int dm_free_buffer_to_data_buffer(u32 length, char** buffer) {
  if (buffer == nullptr || *buffer == nullptr) return OB_ERR_INVALID_ARGUMENT;
  if (!pool_is_up()) {
    ob_free(*buffer);
    *buffer = nullptr;
    return SUCCESS;
  }
  const u32 units = units_of(length);
  if (units == 0) return DATA_BUFFER_INVALID_LENGTH;
  const u32 size = units * g_pool._unit_size;
  if (g_pool._alloc_size < g_pool._max_cache_size) {
    free_buffer*& head = g_pool._free_lists[units - g_pool._min_block];
    free_buffer* node = reinterpret_cast<free_buffer*>(*buffer);
    node->_next = head;
    head = node;
    g_pool._cached_size += size;
  } else {
    ob_free(*buffer);
    g_pool._alloc_size -= std::min(size, g_pool._alloc_size);
  }
  *buffer = nullptr;
  room_came();
  return SUCCESS;
}

int dm_data_buffer_wait_room(void (*wake)(void* arg), void* arg) {
  if (wake == nullptr) return OB_ERR_INVALID_ARGUMENT;
  for (const room_waiter& w : g_room_waiters)
    if (w.arg == arg) return SUCCESS;
  try {
    g_room_waiters.push_back(room_waiter{wake, arg});
  } catch (const std::bad_alloc&) {
    return OB_ERR_NO_MEMORY;
  }
  return SUCCESS;
}

void dm_data_buffer_cancel_wait(void* arg) {
  forget_waiter(&g_room_waiters, arg);
  forget_waiter(&g_room_due, arg);
}

u32 dm_data_buffer_allocated_bytes(void) { return g_pool._alloc_size; }

u32 dm_data_buffer_cached_bytes(void) { return g_pool._cached_size; }

u32 dm_data_buffer_max_block(void) { return pool_is_up() ? g_pool._max_block : 0; }

u32 dm_data_buffer_capacity_units(void) {
  return pool_is_up() && g_pool._unit_size != 0 ? g_pool._max_alloc_size / g_pool._unit_size : 0;
}

u32 dm_data_buffer_fit_take(u32 units) {
  const u32 largest = dm_data_buffer_max_block();
  const u32 room = dm_data_buffer_capacity_units();
  if (largest != 0 && units > largest) units = largest;
  if (room != 0 && units > room) units = room;
  return units != 0 ? units : 1;
}

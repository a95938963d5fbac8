#include "asyn_frame/fs_fault_seam.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "asyn_frame/device.h"
#include "asyn_frame/device_handler.h"
#include "asyn_frame/device_reactor.h"

namespace {

struct fault_rule {
  u16 op;
  u32 skip;
  u32 count;
  int kind;
  int err;
};

constexpr int kOpSlots = 4;  /* open, read, write, close */
constexpr auto kHangLimit = std::chrono::seconds(60);

std::mutex g_lock;
std::vector<fault_rule> g_rules;
std::vector<fs_fault_write> g_log;
std::atomic<bool> g_has_rules{false};
std::atomic<u32> g_generation{0};
std::atomic<u32> g_released{0};
std::atomic<u32> g_waiting{0};
std::atomic<u32> g_counts[kOpSlots];

int slot_of(u16 op) {
  int index = DEVICE_OP_INDEX(op) - DEVICE_OP_INDEX(OP_OPEN);
  return index >= 0 && index < kOpSlots ? index : -1;
}

/* Under the lock: the kind and error of the rule that strikes this operation, 0 for none. */
int take_rule(u16 op, int* err) {
  for (auto it = g_rules.begin(); it != g_rules.end(); ++it) {
    if (it->op != op) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    int kind = it->kind;
    *err = it->err;
    if (--it->count == 0) g_rules.erase(it);
    g_has_rules.store(!g_rules.empty());
    return kind;
  }
  return 0;
}

bool still_registered(msg* m) {
  u8 s = device_msg_state(m);
  return s == MSG_STATE_REGISTERED || s == MSG_STATE_PROCESSING;
}

/* Waits while the message is registered, until a reset (or, for a hold, a release). */
void wait_on(msg* m, bool hold) {
  u32 generation = g_generation.load(), released = g_released.load();
  auto until = std::chrono::steady_clock::now() + kHangLimit;
  g_waiting.fetch_add(1);
  while (still_registered(m) && g_generation.load() == generation &&
         (!hold || g_released.load() == released) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_waiting.fetch_sub(1);
}

}  // namespace

void fs_fault_add(u16 op, u32 skip, u32 count, int kind, int err) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(g_lock);
  g_rules.push_back(fault_rule{op, skip, count, kind, err});
  g_has_rules.store(true);
}

void fs_fault_release(void) { g_released.fetch_add(1); }

u32 fs_fault_waiting(void) { return g_waiting.load(); }

void fs_fault_reset(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_rules.clear();
  g_log.clear();
  g_has_rules.store(false);
  for (auto& c : g_counts) c.store(0);
  g_generation.fetch_add(1);
}

u32 fs_fault_op_count(u16 op) {
  int slot = slot_of(op);
  return slot < 0 ? 0 : g_counts[slot].load();
}

u32 fs_fault_writes(fs_fault_write* out, u32 max) {
  std::lock_guard<std::mutex> lock(g_lock);
  u32 n = static_cast<u32>(g_log.size());
  for (u32 i = 0; i < n && i < max; ++i) out[i] = g_log[i];
  return n;
}

int fs_fault_before_op(msg* m, int* result) {
  u16 op = m->info.device_op;
  int slot = slot_of(op);
  if (slot < 0) return 0;
  g_counts[slot].fetch_add(1);
  auto* rw = op == OP_READ || op == OP_WRITE ? static_cast<para_fsrw*>(m->info.para) : nullptr;
  int kind = 0, err = 0;
  if (g_has_rules.load() || op == OP_WRITE) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_has_rules.load()) kind = take_rule(op, &err);
    if (op == OP_WRITE && rw && g_log.size() < FS_FAULT_LOG_SIZE)
      g_log.push_back(fs_fault_write{rw->offset, rw->len, kind != 0 ? 1u : 0u});
  }
  switch (kind) {
    case FS_FAULT_ERROR:
    case FS_FAULT_HANG:
      if (kind == FS_FAULT_HANG) wait_on(m, false);
      if (op == OP_OPEN) m->info.device_id = static_cast<u32>(-1);
      *result = err;
      return 1;
    case FS_FAULT_SHORT: {
      if (!rw || rw->len == 0) return 0;
      u32 len = rw->len;
      rw->len = len / 2;
      s32 flag = 1;
      *result = handle_msg(&m->info, &flag);
      rw->len = len;
      return 1;
    }
    case FS_FAULT_HOLD:
      wait_on(m, true);
      return 0;
    default:
      return 0;
  }
}

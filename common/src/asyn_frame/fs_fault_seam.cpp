/*
 * Makes chosen file operations fail, hang, come up short or wait, and keeps track of written data
 * not yet synced, so that disk faults and power loss can be played through. fs_fault_before_op
 * goes ahead of an operation and fs_fault_after_op behind it, on the same thread; a 1 from the
 * first means the result is already decided and the operation must not be run. The second call is
 * needed even then, because it lowers the in-flight count the first one raised. Rules, log and
 * extents are guarded by g_lock; the flags and counters are atomics.
 */
#include "asyn_frame/fs_fault_seam.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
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

constexpr int kOpSlots = 5;  /* open, read, write, close, sync */
constexpr int kPowerCutError = 5;  /* EIO */
constexpr auto kHangLimit = std::chrono::seconds(60);

std::mutex g_lock;
std::vector<fault_rule> g_rules;
std::vector<fs_fault_write> g_log;
std::atomic<bool> g_has_rules{false};
std::atomic<u32> g_generation{0};
std::atomic<u32> g_released{0};
std::atomic<u32> g_waiting{0};
std::atomic<u32> g_counts[kOpSlots];

/* The power-loss model: unsynced extents by (device, inode), each with the sequence number of
 * its write; a sync clears those written before it began. */
struct unsynced_extent {
  u64 offset;
  u64 length;
  u64 seq;
};
using file_key = std::pair<u64, u64>;
std::atomic<bool> g_tracking{false};
std::atomic<bool> g_power_cut{false};
std::atomic<u32> g_in_flight{0};
std::map<file_key, std::vector<unsynced_extent>> g_unsynced;
u64 g_write_seq = 0;
// Carries the sequence number from before_op to after_op of the same sync, hence one per thread.
thread_local u64 t_sync_seq = 0;

bool key_of_fd(u32 fd, file_key* key) {
  struct stat st;
  if (fstat(static_cast<int>(fd), &st) != 0) return false;
  *key = file_key{static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino)};
  return true;
}

int slot_of(u16 op) {
  int index = DEVICE_OP_INDEX(op) - DEVICE_OP_INDEX(OP_OPEN);
  return index >= 0 && index < kOpSlots ? index : -1;
}

/* Under the lock: the kind and error of the rule that strikes this operation, 0 for none. */
int take_rule(u16 op, int* err) {
  for (auto it = g_rules.begin(); it != g_rules.end(); ++it) {
    if (it->op != op) continue;
    // A rule that is still skipping passes the operation on to later rules for the same op, which
    // count it too. With skip 2 and count 1, the first two operations pass, the third is struck
    // and the rule is erased.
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
  // Only a change after this point ends the wait, so one release frees the holds waiting now and
  // not later ones. A withdrawn message or the 60 s limit ends it too.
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
  g_tracking.store(false);
  g_power_cut.store(false);
  g_unsynced.clear();
}

void fs_fault_track_unsynced(int on) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_unsynced.clear();
  g_tracking.store(on != 0);
}

void fs_fault_power_cut(void) {
  // The flag goes up before the count is read, and before_op counts itself before it reads the
  // flag. So a write or sync either sees the cut or is waited for here, a held or hanging one
  // included.
  g_power_cut.store(true);
  while (g_in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

u32 fs_fault_unsynced(const char* path, fs_fault_extent* out, u32 max) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return 0;
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_unsynced.find(file_key{static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino)});
  if (it == g_unsynced.end()) return 0;
  // The full number is returned even when it exceeds max, so a caller can tell that its array was
  // too small.
  u32 n = static_cast<u32>(it->second.size());
  for (u32 i = 0; i < n && i < max; ++i) out[i] = fs_fault_extent{it->second[i].offset, it->second[i].length};
  return n;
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
  g_in_flight.fetch_add(1);
  int slot = slot_of(op);
  if (slot < 0) return 0;
  g_counts[slot].fetch_add(1);
  if ((op == OP_WRITE || op == OP_SYNC) && g_power_cut.load()) {
    *result = kPowerCutError;
    return 1;
  }
  if (op == OP_SYNC && g_tracking.load()) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Writes that finish while the sync runs get higher numbers and stay unsynced: begun at 5, a
    // sync clears up to 5 and keeps 6.
    t_sync_seq = g_write_seq;
  }
  auto* rw = op == OP_READ || op == OP_WRITE ? static_cast<para_fsrw*>(m->info.para) : nullptr;
  int kind = 0, err = 0;
  if (g_has_rules.load() || op == OP_WRITE) {
    // The lock covers only the choice of rule and the log; a wait under it would block
    // fs_fault_reset, which is one way to end that wait.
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
      // An operation with no length to halve runs normally, yet has used up one of the rule's
      // strikes.
      if (!rw || rw->len == 0) return 0;
      u32 len = rw->len;
      // Half the length is run here, 4096 becoming 2048, and the poster's own length is put back
      // afterwards.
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

void fs_fault_after_op(msg* m, int result) {
  u16 op = m->info.device_op;
  if (g_tracking.load() && (op == OP_WRITE || op == OP_SYNC)) {
    file_key key;
    if (key_of_fd(m->info.device_id, &key)) {
      std::lock_guard<std::mutex> lock(g_lock);
      if (op == OP_WRITE) {
        auto* rw = static_cast<para_fsrw*>(m->info.para);
        // The extent takes its length from done, not len, so a short write adds only the bytes
        // reported as written.
        if (rw && rw->done > 0) g_unsynced[key].push_back(unsynced_extent{rw->offset, rw->done, ++g_write_seq});
      } else if (result == 0) {
        // Reached only when the sync succeeded; a failed one leaves its extents listed as
        // unsynced.
        auto it = g_unsynced.find(key);
        if (it != g_unsynced.end()) {
          std::vector<unsynced_extent> kept;
          for (const unsynced_extent& e : it->second)
            if (e.seq > t_sync_seq) kept.push_back(e);
          it->second.swap(kept);
        }
      }
    }
  }
  g_in_flight.fetch_sub(1);
}

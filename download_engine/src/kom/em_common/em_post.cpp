#include "kom/em_common/em_post.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/ob_logger.h"
#include "kom/em_asyn_frame/em_asyn_frame.h"
#include "kom/em_common/kom_define.h"

namespace {

/* One lock and one event for every posted call, made once per process and never destroyed, so
 * that no caller can meet them half torn down. */
std::mutex g_call_lock;
simple_event g_call_event;
std::once_flag g_event_once;
int g_event_made = -1;
/* The record in flight, null when none (under the call lock). */
std::atomic<em_post_para*> g_busy{nullptr};

int busy(const void* marker) {
  write_urgent_to_file("WARNNING:em_post_function:KOM_BUSY:0x%X!",
                       static_cast<u32>(reinterpret_cast<uintptr_t>(marker)));
  return KOM_ERR_BUSY;
}

/* A call that the loop will never run: its caller is answered with the mailbox's code. */
void answer_dropped(void* arg, s32 code) {
  auto* para = static_cast<em_post_para*>(arg);
  para->_result = code;
  if (para->_event) signal_sevent_handle(para->_event);
}

/* A no-wait copy: the handler, then the caller's record at an aligned offset. */
constexpr u32 kRecordOffset = alignof(std::max_align_t) > sizeof(em_handler)
                                  ? alignof(std::max_align_t)
                                  : sizeof(em_handler);

void* record_of(void* block) { return static_cast<unsigned char*>(block) + kRecordOffset; }

s32 run_unlocked(void* block) {
  em_handler handler;
  std::memcpy(&handler, block, sizeof handler);
  handler(record_of(block));
  ob_free(block);
  return 0;
}

void free_unlocked(void* arg, s32) { ob_free(arg); }

}  // namespace

s32 em_post_function(em_handler handler, em_post_para* para) {
  if (!handler || !para) return -1;
  if (em_on_loop_thread() || asyn_frame_on_loop_thread()) return busy(g_busy.load());
  std::call_once(g_event_once, [] { g_event_made = init_simple_event(&g_call_event); });
  if (g_event_made != 0) return OB_PASS_UP(g_event_made);
  std::lock_guard<std::mutex> hold(g_call_lock);
  if (g_busy) return busy(g_busy.load());
  para->_event = &g_call_event;
  g_busy = para;
  s32 ret = em_post_message_from_other_thread_with_drop(handler, para, answer_dropped);
  if (ret == 0) ret = wait_sevent_handle(para->_event);
  para->_event = nullptr;
  g_busy = nullptr;
  if (ret != 0) return OB_PASS_UP(ret);
  return para->_result;
}

s32 em_post_function_unlock(em_handler handler, const em_post_para* para, u32 size) {
  if (!handler || !para || size < sizeof(em_post_para)) return -1;
  if (em_on_loop_thread() || asyn_frame_on_loop_thread()) return busy(g_busy.load());
  void* block = nullptr;
  s32 ret = ob_malloc(kRecordOffset + size, &block);
  if (ret != 0) return OB_PASS_UP(ret);
  std::memcpy(block, &handler, sizeof handler);
  std::memcpy(record_of(block), para, size);
  static_cast<em_post_para*>(record_of(block))->_event = nullptr;
  ret = em_post_message_from_other_thread_with_drop(run_unlocked, block, free_unlocked);
  if (ret != 0) {
    ob_free(block);
    return OB_PASS_UP(ret);
  }
  return 0;
}

s32 em_post_answer(em_post_para* para, s32 result) {
  para->_result = result;
  if (para->_event) signal_sevent_handle(para->_event);
  return result;
}

/*
 * Runs file operations on two groups of worker threads, each fed by its own reactor: opens with a
 * non-zero expected size go to one, everything else to the other. The loop registers a message, a
 * worker runs it through run_file_op, and the loop later collects it. Registering and withdrawing
 * choose the reactor by the same look at the message, so its operation and expected size must not
 * change in between. The loop-side calls test g_fs first, which is set only once every worker has
 * started.
 */
#include "asyn_frame/fs_reactor.h"

#include <new>

#include "asyn_frame/device.h"
#include "asyn_frame/device_handler.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/fs_fault_seam.h"
#include "interface/ob_fs.h"

namespace {

// Workers point at these two reactors, so the record must stay in place while a thread runs.
struct fs_workers {
  device_reactor shared;
  device_reactor prealloc;
  device_worker workers[FS_WORKER_COUNT];
  device_worker prealloc_workers[FS_PREALLOC_WORKER_COUNT];
};

fs_workers* g_fs = nullptr;

bool is_prealloc_open(const msg* m) {
  return m->info.device_op == OP_OPEN && m->info.para &&
         static_cast<const para_fsopen*>(m->info.para)->expected_size != 0;
}

bool still_registered(msg* m) {
  u8 s = device_msg_state(m);
  return s == MSG_STATE_REGISTERED || s == MSG_STATE_PROCESSING;
}

int run_one_op(device_worker* w, msg* m, int* result);

/* A write with more writes behind it: each runs as an operation of its own (the seam's rules and
 * logs count them one by one), with the message's parameter pointing at it meanwhile; the first
 * that fails or falls short ends the run. */
int run_writes(device_worker* w, msg* m, int* result) {
  auto* first = static_cast<para_fsrw*>(m->info.para);
  para_fsrw* more = first->more;
  const u32 count = first->more_count;
  run_one_op(w, m, result);
  first->error = *result;
  for (u32 i = 0; i < count && *result == SUCCESS; ++i) {
    const para_fsrw* last = i == 0 ? first : &more[i - 1];
    // A short write still answers SUCCESS, so only done against len shows it: if the first moves
    // 100 of 200 bytes, no later write runs and the answer stays SUCCESS.
    if (last->done != last->len) break;
    m->info.para = &more[i];
    run_one_op(w, m, result);
    more[i].error = *result;
    // Put back after each write, so that the message leaves with the record it came with.
    m->info.para = first;
  }
  return SUCCESS;
}

int run_file_op(device_worker* w, msg* m, int* result) {
  if (m->info.device_op == OP_WRITE && m->info.para &&
      static_cast<const para_fsrw*>(m->info.para)->more_count != 0)
    return run_writes(w, m, result);
  return run_one_op(w, m, result);
}

int run_one_op(device_worker* w, msg* m, int* result) {
  if (fs_fault_before_op(m, result)) {
    fs_fault_after_op(m, *result);
    return SUCCESS;
  }
  // Zero after a call means that the operation has further steps; starting at 1, one that leaves
  // the flag alone runs once.
  s32 flag = 1;
  do {
    *result = handle_msg(&m->info, &flag);
  } while (flag == 0 && still_registered(m) && w->state.load() == OB_THREAD_RUNNING);
  if (flag == 0 && m->info.device_op == OP_OPEN) {
    /* A pre-allocation given up half-way: nobody will receive this descriptor. */
    ob_close_ex(static_cast<ob_file>(m->info.device_id));
    // The system may give the closed number to another file, so it must not travel on in the
    // message.
    m->info.device_id = static_cast<u32>(-1);
  }
  fs_fault_after_op(m, *result);
  return SUCCESS;
}

// Each group is asked to stop as a whole before its workers are stopped one by one. A failed start
// also comes here, with some workers never started.
void stop_all(fs_workers* fs) {
  for (device_worker& w : fs->workers) device_request_stop(&w.state);
  for (device_worker& w : fs->workers) device_worker_stop(&w);
  for (device_worker& w : fs->prealloc_workers) device_request_stop(&w.state);
  for (device_worker& w : fs->prealloc_workers) device_worker_stop(&w);
}

}  // namespace

int init_fs_reactor(s32* fs_complete_wait, s32* prealloc_complete_wait) {
  if (g_fs) return OB_ERR_GENERIC;
  auto* fs = new (std::nothrow) fs_workers;
  if (!fs) return OB_ERR_NO_MEMORY;
  int ret = device_reactor_init(&fs->shared);
  if (ret == SUCCESS) ret = device_reactor_init(&fs->prealloc);
  // Indexes 0 to 2 are the shared workers and 3 to 5 the pre-allocating ones, so 4 is
  // prealloc_workers[1]. The first failure ends the loop.
  for (int i = 0; ret == SUCCESS && i < FS_WORKER_COUNT + FS_PREALLOC_WORKER_COUNT; ++i) {
    const bool prealloc = i >= FS_WORKER_COUNT;
    device_worker& w = prealloc ? fs->prealloc_workers[i - FS_WORKER_COUNT] : fs->workers[i];
    w.reactor = prealloc ? &fs->prealloc : &fs->shared;
    w.take_one = prealloc;
    w.process = run_file_op;
    // The new thread may use the fields at once, so they are set before the start.
    ret = device_worker_start(&w, device_worker_stack(FS_WORKER_STACK));
  }
  if (ret != SUCCESS) {
    stop_all(fs);
    device_reactor_uninit(&fs->shared);
    device_reactor_uninit(&fs->prealloc);
    delete fs;
    return ret;
  }
  *fs_complete_wait = fs->shared.complete_wait;
  *prealloc_complete_wait = fs->prealloc.complete_wait;
  g_fs = fs;
  return SUCCESS;
}

int uninit_fs_reactor(void) {
  fs_workers* fs = g_fs;
  if (!fs) return SUCCESS;
  // Cleared first, so later calls are refused even when a worker does not stop; its records then
  // stay allocated, and a second uninit answers SUCCESS.
  g_fs = nullptr;
  stop_all(fs);
  for (device_worker& w : fs->workers)
    if (w.box) return OB_ERR_GENERIC;  /* a worker that did not stop keeps its records */
  for (device_worker& w : fs->prealloc_workers)
    if (w.box) return OB_ERR_GENERIC;
  device_reactor_uninit(&fs->shared);
  device_reactor_uninit(&fs->prealloc);
  delete fs;
  return SUCCESS;
}

int register_fs_event(msg* m) {
  if (!g_fs) return OB_ERR_GENERIC;
  return register_event(is_prealloc_open(m) ? &g_fs->prealloc : &g_fs->shared, m);
}

// The new state also ends a pre-allocation under way, because run_one_op looks at the state
// between steps.
int unregister_fs(msg* m, u8 new_state) {
  if (!g_fs) return OB_ERR_GENERIC;
  if (is_prealloc_open(m)) return unregister_event_immediately(&g_fs->prealloc, m, new_state);
  int ret = check_unregister(m);
  if (ret == SUCCESS) ret = device_reactor_unregister_or_answer(&g_fs->shared, m, new_state);
  return ret;
}

int get_complete_fs_msg(msg** out) {
  *out = nullptr;
  if (!g_fs) return SUCCESS;
  // Gives at most one message a call, so the caller repeats until it gets null.
  pop_complete_event(&g_fs->prealloc, out);
  if (!*out) pop_complete_event(&g_fs->shared, out);
  return SUCCESS;
}

/*
 * Starts and joins threads and passes lock and condition calls on to pthreads after a null check.
 * Results of the pthread calls are returned directly as error numbers, not through errno. The only
 * real computation is the stack size, which is scaled for sanitizer builds and raised to the
 * system's minimum. No state is kept here: handles, locks and conditions live in the caller's
 * memory.
 */
#include "interface/ob_task.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Sanitizer builds need far deeper stacks than the sizes the modules ask for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t k_stack_factor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test needs its own nested #if, because a compiler without __has_feature could not
// parse the call.
constexpr size_t k_stack_factor = 8;
#else
constexpr size_t k_stack_factor = 1;
#endif
#else
constexpr size_t k_stack_factor = 1;
#endif

}  // namespace

s32 ob_create_task(ob_task_proc proc, u32 stack_size, void* arg, ob_task_handle* out_handle) {
  if (proc == nullptr || out_handle == nullptr) return OB_ERR_INVALID_ARGUMENT;
  // A stack_size of 0 gives 65,536 bytes, or 524,288 with a factor of 8.
  size_t stack = (stack_size == 0 ? OB_DEFAULT_TASK_STACK : stack_size) * k_stack_factor;
  long min_stack = sysconf(_SC_THREAD_STACK_MIN);
  // pthread_attr_setstacksize refuses a size below the minimum with EINVAL, so small requests are
  // raised rather than failed.
  if (min_stack > 0 && stack < static_cast<size_t>(min_stack)) stack = static_cast<size_t>(min_stack);
  pthread_attr_t attr;
  s32 ret = pthread_attr_init(&attr);
  if (ret != 0) return ret;
  ret = pthread_attr_setstacksize(&attr, stack);
  if (ret == 0) ret = pthread_create(out_handle, &attr, proc, arg);
  // Reached on success and failure alike; a running thread does not need the attributes any more.
  pthread_attr_destroy(&attr);
  return ret;
}

// Blocks until the thread ends and drops its return value. A handle may be joined once, and not
// after the thread has detached itself.
s32 ob_finish_task(ob_task_handle handle) { return pthread_join(handle, nullptr); }

u32 ob_get_self_taskid(void) { return static_cast<u32>(syscall(SYS_gettid)); }

s32 ob_ignore_signal(void) {
  signal(SIGPIPE, SIG_IGN);
  return SUCCESS;
}

s32 ob_pthread_detach(void) { return pthread_detach(pthread_self()); }

// Default attributes give a mutex that is not recursive: a thread that locks it twice blocks
// itself.
s32 ob_init_task_lock(ob_task_lock_t* lock) {
  if (lock == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return pthread_mutex_init(lock, nullptr);
}

s32 ob_uninit_task_lock(ob_task_lock_t* lock) {
  if (lock == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return pthread_mutex_destroy(lock);
}

s32 ob_task_lock(ob_task_lock_t* lock) {
  if (lock == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return pthread_mutex_lock(lock);
}

s32 ob_task_unlock(ob_task_lock_t* lock) {
  if (lock == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return pthread_mutex_unlock(lock);
}

s32 ob_init_task_cond(ob_task_cond_t* cond) {
  if (cond == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return pthread_cond_init(cond, nullptr);
}

s32 ob_uninit_task_cond(ob_task_cond_t* cond) {
  if (cond == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return pthread_cond_destroy(cond);
}

// Wakes at least one waiter if there is one; a signal with nobody waiting is not remembered.
s32 ob_task_cond_signal(ob_task_cond_t* cond) {
  if (cond == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return pthread_cond_signal(cond);
}

// The wait can end without a signal, so callers test their condition in a loop around it.
s32 ob_task_cond_wait(ob_task_cond_t* cond, ob_task_lock_t* lock) {
  if (cond == nullptr || lock == nullptr) return OB_ERR_INVALID_ARGUMENT;
  return pthread_cond_wait(cond, lock);
}

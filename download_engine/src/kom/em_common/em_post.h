/* Posted calls: how a kom_ function runs its handler on the service thread.
 *
 * The caller packs its arguments into a call record (kom_call_para.h) that begins with
 * em_post_para; em_post_function takes the call lock, posts the handler and the record through
 * the service loop's mailbox and waits until the handler has stored its result and signalled
 * (em_post_answer). Calls from several threads are served one at a time in the order they get
 * the call lock. em_post_function_unlock posts a copy of the record without waiting.
 *
 * Threads: em_post_function and em_post_function_unlock from any thread but the service thread
 * and the engine thread: there a posted call answers 102403 at once (a call from a service
 * callback would wait for its own thread; one from an engine callback for a service thread
 * that may itself wait for the engine), with the urgent line
 * "WARNNING:em_post_function:KOM_BUSY:0x%X!". Handlers run on the service thread.
 * Ownership: the record is the caller's and lives on its stack for the call (the no-wait copy
 * belongs to the service and is freed after its handler ran, or when the loop ends first).
 * Failure: the lock and the busy marker are released on every path; a call that the loop never
 * runs (it stopped or failed first) answers -1 or the service's critical error. */
#ifndef KOM_EM_COMMON_EM_POST_H
#define KOM_EM_COMMON_EM_POST_H

#include "asyn_frame/notice.h"
#include "common/ob_define.h"

/* The head of every call record: the call event (set by em_post_function; null in a no-wait
 * copy) and the result word that the handler writes. */
struct em_post_para {
  simple_event* _event;
  s32 _result;
};

/* A handler runs on the service thread with the call's record and answers through
 * em_post_answer (its return value is not read). */
typedef s32 (*em_handler)(void* para);

/* Posts handler(para) and waits for its answer: the record's result word, or the posting
 * error (268435455 as -1), or 102403 on the service or the engine thread. */
s32 em_post_function(em_handler handler, em_post_para* para);
/* Posts handler on a copy of the record's size bytes, without lock or wait: 0, or the
 * posting error (nothing posted then). Copies run in the order of their calls. */
s32 em_post_function_unlock(em_handler handler, const em_post_para* para, u32 size);
/* Handler side: stores the result and signals the waiting caller (nothing to signal for a
 * no-wait copy). Answers result, so that a handler can end with `return em_post_answer(...)`. */
s32 em_post_answer(em_post_para* para, s32 result);

#endif

/* Engine messages: the record a poster fills in, the message the loop keeps, and the calls that
 * post and cancel them.
 *
 * Engine code never blocks; it posts a message that asks for a timer (a callback after an
 * interval, once, several times or for ever) or for an operation on a device (a file, a TCP or
 * UDP socket, a name look-up). The loop (asyn_frame.h) calls the message's callback back on the
 * loop thread with the outcome.
 *
 * Threads: post_message, start_timer, the cancels and the peek are for the loop thread only
 * (engine code, running in callbacks or in the loop's init callback). Other threads reach the
 * loop only through post_message_from_other_thread, which runs a function on the loop thread.
 *
 * Ownership: the loop copies the poster's msg_info (and deep-copies its parameter record
 * through the device module) into a message of its own; the callback receives a pointer to that
 * copy, valid only during the callback. Data buffers named by a parameter record stay the
 * poster's and must outlive the operation. A failed post leaves nothing behind. */
#ifndef ASYN_FRAME_MSG_H
#define ASYN_FRAME_MSG_H

#include <stdint.h>

#include "common/container_define.h"
#include "common/ob_define.h"

/* Error codes of the event framework (platform range from 1025). */
#define ASYN_FRAME_ERRORS(X)                                                                 \
  X(AF_ERR_NO_CALLBACK, 1029, "a message without callback (set as critical error)")          \
  X(AF_ERR_BAD_OPERATION, 2049, "operation and device type disagree, or index above 13")     \
  X(AF_ERR_NULL_CALLBACK, 2050, "null callback or function")                                 \
  X(AF_ERR_BAD_DEVICE_TYPE, 2058, "bad device type, or an immediate message in a bad state") \
  X(AF_ERR_WRONG_MSG_STATE, 2148, "a message registered or unregistered in the wrong state") \
  X(AF_ERR_SELECTOR_FULL, 2349, "selector full")                                             \
  X(AF_ERR_CHANNEL_NOT_FOUND, 2350, "channel not found")                                     \
  X(AF_ERR_NO_READY_CHANNEL, 2351, "no further ready channel")                               \
  X(AF_ERR_BAD_TIMER_SLOT, 2548, "bad timer slot")                                           \
  X(AF_ERR_ALREADY_STARTED, 3672, "the loop is already started")

enum asyn_frame_error {
  ASYN_FRAME_ERRORS(NB_ERROR_ENUM)
  AF_ERR_BAD_MAILBOX_SLOT = OB_ERR_BUFFER_TOO_SMALL, /* a mailbox slot that is not one of the 16 */
  AF_ERR_NO_RESERVED_ENTRY = QUEUE_NO_FREE_NODE,     /* no free pre-reserved queue entry */
};

/* Message states (low 7 bits of msg::state); bit 7 is the cancel mark. */
enum msg_state {
  MSG_STATE_IDLE = 0,        /* on the timer only */
  MSG_STATE_REGISTERED = 1,  /* handed to a worker */
  MSG_STATE_PROCESSING = 2,  /* taken by a worker that handles one message at a time */
  MSG_STATE_CANCELLED = 3,
  MSG_STATE_TIMEOUT = 4      /* timed out; also: queued for an immediate callback */
};
#define MSG_STATE_MASK 0x7F
#define MSG_CANCEL_MARK 0x80

/* Callback results besides an operation's own result (0 = success). */
#define MSG_ERR_TIMEOUT (-1)   /* the timeout elapsed, or a timer tick */
#define MSG_ERR_CANCELLED (-2)

/* Timeouts. */
#define MSG_TIMEOUT_NEXT_CYCLE 0u
#define MSG_TIMEOUT_NEVER 0xFFFFFFFFu

/* Repeat count that never runs out. */
#define MSG_REPEAT_FOREVER (-1)

/* The poster's description of a message. */
struct msg_info {
  u32 device_id;         /* socket or file descriptor; a free tag for a timer; 0 for a look-up */
  u16 reserved;          /* every poster writes 2; the loop never reads it */
  u16 device_type;       /* 0 none (timer, or look-up with op 1), 512 file, 1024 TCP, 2048 UDP */
  u16 device_op;         /* device type bits | operation index 1..13; 0 for a timer */
  s16 pending_op_count;  /* socket worker: other operations of the socket still registered */
  void* para;            /* the operation's parameter record (the loop keeps a private copy) */
  uintptr_t user_data;   /* the poster's value, returned untouched */
};

/* remain_count: repeats still due after this call (-1 for ever); elapsed: ms (the interval for a
 * timer tick, the time since arming for an operation, 0 for a next-cycle message). */
typedef void (*msg_handler)(msg_info* info, s32 errcode, s16 remain_count, u32 elapsed,
                            u32 msgid);

/* A message of the loop. Workers read and write state, reactor_refs, op_result and
 * reactor_link as the hand-over rules say (asyn_frame.h); the rest belongs to the loop. */
struct msg {
  msg_handler handler;   /* also MSG_HANDLER_CANCEL_BY_ID / MSG_HANDLER_CANCEL_BY_DEVICE */
  msg_info info;
  u32 msgid;
  u32 timeout;           /* ms; 0 = next cycle, 0xFFFFFFFF = never */
  s16 repeat_count;      /* callbacks still due; -1 = for ever */
  s16 timer_slot;        /* wheel slot 0..99, -1 on the never list, MSG_NOT_ON_TIMER when off */
  u8 reactor_refs;       /* hand-overs to a worker still unanswered */
  u8 state;              /* msg_state | MSG_CANCEL_MARK */
  s16 op_result;         /* written by the worker at completion */
  void* reactor_link;    /* the worker's own link (chain pointer or register-queue slot) */
  u32 arm_time;          /* the ms clock when last put on the timer */

  /* The loop's own links (timer node list, new-message, expired and immediate lists). */
  msg* prev;
  msg* next;
  void* timer_node;
  u8 where;              /* which of the loop's lists holds the message */
};

#define MSG_NOT_ON_TIMER ((s16)-3)
#define MSG_HANDLER_CANCEL_BY_ID ((msg_handler)(intptr_t)-1)
#define MSG_HANDLER_CANCEL_BY_DEVICE ((msg_handler)(intptr_t)-2)

/* A device worker moves a registered message's state (registered, processing) while the loop
 * may look at it, so the state byte is only read and written atomically. */
static inline u8 msg_state_word(const msg* m) { return __atomic_load_n(&m->state, __ATOMIC_ACQUIRE); }
static inline u8 msg_get_state(const msg* m) { return (u8)(msg_state_word(m) & MSG_STATE_MASK); }
static inline void msg_set_state(msg* m, u8 state) {
  u8 old = __atomic_load_n(&m->state, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&m->state, &old,
                                      (u8)((old & MSG_CANCEL_MARK) | (state & MSG_STATE_MASK)),
                                      true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
}
static inline void msg_mark_cancel(msg* m) { __atomic_fetch_or(&m->state, (u8)MSG_CANCEL_MARK, __ATOMIC_ACQ_REL); }

/* Posts a message (loop thread). Takes a message, copies *info (deep-copying the parameter
 * through the device module), assigns the next msgid (1..0xFFFFFFFE, wrapping to 1) and writes it
 * to *msgid when given. 2050 for a null callback; 2049 when device type and operation are both
 * non-zero without a common bit, the operation index is above 13, or an operation is posted
 * while no device module is installed; -1 when no loop is up (started and not yet stopping).
 * A repeat count of 0
 * (or a negative one other than -1) is accepted and dropped at take-in, with no callback. */
int post_message(const msg_info* info, msg_handler handler, s16 repeat_count, u32 timeout,
                 u32* msgid);

/* post_message with device type 0, operation 0, device id = tag, no parameter. Repeat 1 = one
 * shot, -1 = periodic; interval 0 = one callback in the next cycle (errcode -1, elapsed 0). */
int start_timer(msg_handler handler, s16 repeat_count, u32 interval, u32 tag, uintptr_t user_data,
                u32* msgid);

/* Cancels by msgid (loop thread): the target's callback, if still due, runs once with errcode
 * -2 and remaining count 0, and the message is then freed. Posting the request is all this call
 * does; it never calls back inside the call. */
int cancel_message_by_msgid(u32 msgid);
int cancel_timer(u32 msgid);

/* Cancels every operation registered on a socket (type 1024 or 2048, else 2058 and nothing is
 * posted); each gets errcode -2. */
int cancel_message_by_device_id(u32 device_id, u16 device_type);

/* Takes in newly posted messages, then gives the number of operations registered on the socket
 * with the socket worker; 2058 and count 0 for a type other than 1024 or 2048. */
int peek_operation_count_by_device_id(u32 device_id, u16 device_type, u32* count);

/* Any thread: runs function(arg) on the loop thread. 2050 for a null function. Waits while all
 * 16 mailbox slots are taken. When the loop is not running, or ends while the caller waits,
 * answers -1 after a stop and the critical error after a failure. The function's result is
 * ignored. Once the loop has been asked to stop it runs no further posted function. */
typedef s32 (*mailbox_function)(void* arg);
int post_message_from_other_thread(mailbox_function function, void* arg);
/* Called instead of a posted function that the loop will never run (it stopped or failed with
 * the function still queued), with -1 or the critical error; on the loop's thread. */
typedef void (*mailbox_drop_function)(void* arg, s32 code);
/* As post_message_from_other_thread; drop (may be null) releases a poster that waits for the
 * function's answer when the function is dropped. */
int post_message_from_other_thread_with_drop(mailbox_function function, void* arg,
                                             mailbox_drop_function drop);

#endif

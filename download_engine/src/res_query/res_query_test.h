/* Test seam of the hub queries: while it is on, a query that passes its argument checks is
 * recorded instead of committed to a device, and the records are answered as failed on the
 * next loop pass (as when no hub can be reached), or held for the test to answer or fail.
 * res_query_cancel removes a caller's records. Not for engine code.
 *
 * Threads: the engine thread (or the test's, while no loop runs). */
#ifndef RES_QUERY_RES_QUERY_TEST_H
#define RES_QUERY_RES_QUERY_TEST_H

#include "common/ob_define.h"
#include "res_query/res_query_interface.h"

/* One recorded query. */
struct res_query_test_query {
  u32 _kind;
  void* _user_data;
  void* _callback;
  u32 _by_gcid;
  char _url[1024];
  u8 _cid[20];
  u8 _gcid[20];
  u64 _file_size;
};

/* Turns the seam on (queries are recorded and failed on the next loop pass) or off. */
void res_query_test_seam(s32 on);
/* While held (which turns the seam on), records wait for the test instead of failing. */
void res_query_test_hold(s32 hold);
/* The records not yet answered or cancelled, oldest first. */
u32 res_query_test_count(void);
const struct res_query_test_query* res_query_test_get(u32 index);
/* Removes the record at index and answers it as failed (what the loop pass does to each). */
int res_query_test_fail(u32 index);
/* Removes the record at index without answering (a test answers it itself). */
int res_query_test_take(u32 index, struct res_query_test_query* out);
/* Answers every record as failed now. */
void res_query_test_fail_all(void);
/* While the seam is on, refuse every further query with this error (0: record them again). */
void res_query_test_refuse(s32 error);
/* The handlers registered by the task layer. */
res_query_add_server_res_handler res_query_test_server_handler(void);
res_query_add_peer_res_handler res_query_test_peer_handler(void);
/* Turns the seam off and forgets the records and the settings above. */
void res_query_test_reset(void);

/* ---- for the module ---- */

/* 1 while the seam is on. */
s32 res_query_test_takes(void);
/* Records a query (or refuses it); the answer of the query call. */
int res_query_test_record(const struct res_query_test_query* q);
/* The module's stop: the records go, the settings above stay. */
void res_query_test_module_stop(void);
/* Removes the caller's records of the kind; 1 when one matched. */
s32 res_query_test_cancel(void* user_data, u32 kind);

/* The code of the device's last network error (0 none) and whether it is idle (no socket,
 * nothing current or queued, no retry timer). */
s32 res_query_test_last_error(u32 kind);
s32 res_query_test_device_idle(u32 kind);
/* Commands queued or current on the device. */
u32 res_query_test_device_commands(u32 kind);

#endif

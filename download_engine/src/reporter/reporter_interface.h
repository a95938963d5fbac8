/* The statistics reporter: reports about downloads sent to the service, fire and forget.
 *
 * A P2SP task's stop sends the embedded stop report (5101), then for a failed task the failure
 * reports (3011, 2107), for a finishing or successful one the insert-resource report (2005,
 * when the server hub did not know the file) and the statistics (3009, 2101). The BitTorrent and
 * eMule reports are built from their tasks' getters. Each report gathers its figures, builds
 * its command (reporter_cmd_builder.h) and commits it to one of five devices
 * (reporter_impl.h); nothing is reported back after the commit. A report timer (5000 ms first,
 * then the report interval x 100 ms, 2000 ms while no peer id or no network) uploads the
 * user-action file (reporter_mobile.h) and, every tenth tick, sends the network report.
 *
 * Threads: the engine thread, except force_close_report_module_res (any thread once the
 * engine thread has stopped). Ownership: texts in the records are the caller's. */
#ifndef REPORTER_REPORTER_INTERFACE_H
#define REPORTER_REPORTER_INTERFACE_H

#include "asyn_frame/device.h"
#include "common/ob_define.h"

#define REPORTER_ERRORS(X)                                                                  \
  X(REPORTER_ERR_DW_STAT_LENGTH, 16385, "a 3009 report did not fill its length")           \
  X(REPORTER_ERR_DW_FAIL_LENGTH, 16386, "a 3011 report did not fill its length")           \
  X(REPORTER_ERR_INSERTSRES_LENGTH, 16387, "a 2005 report did not fill its length")        \
  X(REPORTER_ERR_NOT_STARTED, 16388, "the reporter is not started")                        \
  X(REPORTER_ERR_BAD_DEVICE, 16389, "no report device of that number")                     \
  X(REPORTER_ERR_BAD_REPLY, 16390, "unknown or undecipherable report reply")               \
  X(REPORTER_ERR_BAD_HTTP_REPLY, 16391, "malformed HTTP reply to a report")                \
  X(REPORTER_ERR_NO_CID, 16402, "the report needs a CID")                                  \
  X(REPORTER_ERR_NO_ORIGIN_URL, 16403, "the report needs an origin URL")                   \
  X(REPORTER_ERR_NO_GCID, 16404, "the report needs a GCID")                                \
  X(REPORTER_ERR_NO_FILE_NAME, 16405, "the report needs the final file name")              \
  X(REPORTER_ERR_NO_BCIDS, 16406, "the report needs the block CIDs")                       \
  X(REPORTER_ERR_BT_EMULE_LENGTH, 16407, "a BitTorrent or eMule report did not fill its length") \
  X(REPORTER_ERR_WRONG_TASK_KIND, 16410, "a report for another kind of task")              \
  X(REPORTER_ERR_EMB_LENGTH, 16411, "an embedded report did not fit")

enum reporter_error {
  REPORTER_ERRORS(NB_ERROR_ENUM)
  /* the user-action file is full (more than 1,023,999 bytes) */
  REPORTER_ERR_UAC_FULL = DEVICE_ERR_END_OF_FILE
};

struct download_task;

/* The reporter's directory (the user-action file "uac" lies in it), set by the service's start
 * before its thread runs: -1 when length exceeds 492. reporter_uninit appends the exit record
 * (when a directory is set) and forgets the directory; the service calls it after its thread
 * and the engine's have stopped. */
int reporter_init(const char* directory, u32 length);
int reporter_uninit(void);

int init_reporter_module(void);
int uninit_reporter_module(void);
int force_close_report_module_res(void);

/* ---- reports (0, the builder's error, or a missing id's code) ---- */

int reporter_dw_stat(struct download_task* task);
int reporter_dw_fail(struct download_task* task);
int reporter_insertsres(struct download_task* task);
int emb_reporter_common_task_download_stat(struct download_task* task);
int emb_reporter_common_task_download_fail(struct download_task* task);
/* stop_record: 17 words (the P2SP task passes zeros). */
int emb_reporter_common_stop_task(struct download_task* task, const u32* stop_record);

int reporter_bt_insert_res(struct download_task* task, u32 file_index);
int reporter_bt_download_stat(struct download_task* task, u32 file_index);
int reporter_bt_task_download_stat(struct download_task* task);
int emb_reporter_bt_task_download_stat(struct download_task* task);
int emb_reporter_bt_file_download_stat(struct download_task* task, u32 file_index);
int emb_reporter_bt_file_download_fail(struct download_task* task, u32 file_index);
int emb_reporter_bt_stop_task(struct download_task* task);
int emb_reporter_bt_stop_file(struct download_task* task, u32 file_index, const u32* stop_record,
                              u32 flag);
int reporter_emule_insert_res(struct download_task* task);
int reporter_emule_download_stat(struct download_task* task);
int emb_reporter_emule_stop_task(struct download_task* task, const u32* stop_record, u32 result);

/* The network report (9103). */
int reporter_mobile_network(void);

/* After a 4102 reply: the next tick in interval seconds, later ones every interval x 100 ms. */
void reporter_restart_timer_with_interval(u32 interval);

/* Test seam: the report timer's next interval (ms) and the ticks so far. */
u32 reporter_test_next_interval(void);
u32 reporter_test_ticks(void);

#endif

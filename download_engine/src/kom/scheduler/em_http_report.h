/* The statistics report queue: usage reports that the application sends as HTTP GET requests
 * "http://<host>:<port>/?<query>&rd=<0..999>" (host and port: the settings
 * "system.report_server_host", default "localhost", and "system.report_server_port", 80),
 * through the mini HTTP client with a time-out of 10 seconds, leaving running downloads alone.
 *
 * A report that cannot start, or that fails, is kept as the data of a node of the tree
 * "report.data" in the system directory and sent again at the next tick, at most 16 a tick and
 * across runs. A resent report keeps its node until it is delivered (a finish with result 0,
 * a 304 status, or a connection reset, 54 or 104); a node whose report is out is skipped by the
 * resend. At most 1,000 reports are kept: one more is dropped with an urgent-log line.
 *
 * Threads: the service thread, except em_http_report_resp (the engine thread), which writes
 * only a request's state (atomic). */
#ifndef KOM_SCHEDULER_EM_HTTP_REPORT_H
#define KOM_SCHEDULER_EM_HTTP_REPORT_H

#include "common/ob_define.h"
#include "http_data_pipe/mini_http.h"

#define EM_REPORT_TREE_NAME "report.data"
#define EM_REPORT_MAX_QUERY_LEN 1023u
#define EM_REPORT_URL_SIZE 1024u
#define EM_REPORT_RESP_SIZE 16384u
#define EM_REPORT_TIMEOUT_S 10u
#define EM_REPORT_RESEND_PER_TICK 16u
#define EM_REPORT_MAX_KEPT 1000u

/* Handler of kom_http_report (kom_text_para): 1624 for a query longer than 1023 characters. */
s32 em_http_report(void* para);
/* The engine's events of a report (engine thread). */
s32 em_http_report_resp(t_ko_http_event* event);
/* Delivered requests leave, failed ones are kept in the tree; final 1 also ends the rest. */
void em_http_report_handle_action_list(s32 final);
/* The tick: the list pass, then up to 16 kept reports sent again. */
void em_http_report_from_file(void);
/* The end of the service: every outstanding request ended (undelivered new reports kept in the
 * tree), the tree closed. */
void em_http_report_stop(void);

/* Readings for tests: outstanding requests, and reports kept in the tree (-1 before it opened). */
u32 em_http_report_outstanding(void);
s32 em_http_report_kept(void);

#endif

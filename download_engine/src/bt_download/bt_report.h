/* The BitTorrent task's source of report figures, which the module start hands the reporter.
 * For a file index that the torrent has, the sub-file's figures are filled as well; ids the
 * task does not have yet stay null (the reporter answers its missing-id codes).
 *
 * Threads: the engine thread. */
#ifndef BT_DOWNLOAD_BT_REPORT_H
#define BT_DOWNLOAD_BT_REPORT_H

#include "common/ob_define.h"
#include "reporter/reporter_cmd_builder.h"

struct download_task;

int bt_report_values(struct download_task* task, u32 file_index, struct rp_bt_values* v);

#endif

/* Where the reports find their figures: each task kind registers the function that fills the
 * values of its tasks (the P2SP task at its module start; BitTorrent and eMule at theirs), so
 * that the reporter reads no task record of a kind above it. Without a registered source the
 * kind's reports answer 16410.
 *
 * Threads: the engine thread. */
#ifndef REPORTER_REPORTER_SOURCES_H
#define REPORTER_REPORTER_SOURCES_H

#include "common/ob_define.h"
#include "reporter/reporter_cmd_builder.h"

struct download_task;

struct reporter_sources {
  /* The task's figures (its record's own storage used for ids and texts); 0 or an error. */
  int (*p2sp)(struct download_task* task, struct rp_p2sp_values* out);
  int (*bt)(struct download_task* task, u32 file_index, struct rp_bt_values* out);
  int (*emule)(struct download_task* task, struct rp_emule_values* out);
};

/* Null entries leave that kind without source; null clears all. */
void reporter_set_sources(const struct reporter_sources* sources);
/* One kind's source at a time, for the kinds' module starts. */
void reporter_set_p2sp_source(int (*p2sp)(struct download_task*, struct rp_p2sp_values*));
void reporter_set_bt_source(int (*bt)(struct download_task*, u32, struct rp_bt_values*));
void reporter_set_emule_source(int (*emule)(struct download_task*, struct rp_emule_values*));

/* The 15 hub-query counters of a task's report block (longest, shortest, average, answered and
 * failed for the server hub, the peer hub and the partner tracker), in the reports' order. */
void reporter_hub_counters(const struct download_task* task, u32 out[15]);

#endif

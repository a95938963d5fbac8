/* The magnet task: it knows an info hash and tracker URLs, finds peers through the trackers and
 * the DHT (as a requester of kind 3), fetches the torrent's info dictionary from them through a
 * connect manager of metadata pipes, writes it as a .torrent in the data directory and checks
 * it. The BitTorrent task that holds it (bt_task.h) then turns into a normal BitTorrent task over
 * that .torrent.
 *
 * The .torrent is "d", "8:announce", the bencoded text of every tracker URL followed by ";",
 * "4:info", the metadata bytes as received, "e": its info hash is the SHA-1 of those bytes.
 *
 * No operation of the engine creates a magnet task; bmt_create_task is for tests and benchmarks.
 * Engine thread only. */
#ifndef BT_DOWNLOAD_BT_MAGNET_BT_MAGNET_TASK_H
#define BT_DOWNLOAD_BT_MAGNET_BT_MAGNET_TASK_H

#include <string>
#include <vector>

#include "bt_download/bt_magnet/bt_magnet_data_manager.h"
#include "common/ob_define.h"

struct connect_manager;

/* The kind at the head of the record, which tells a magnet requester from a BitTorrent task. */
#define BT_MAGNET_REQUESTER_KIND 3u

enum bt_magnet_status { BM_FETCHING = 0, BM_TORRENT_OK = 1, BM_FAILED = 2 };

struct bt_magnet_task {
  u32 _kind; /* BT_MAGNET_REQUESTER_KIND; first */
  std::vector<std::string> _tracker_urls;
  u8 _info_hash[20];
  u32 _status;
  u32 _tracker_state; /* bt_query_state: 1 running, 4 stopped */
  u32 _dht_state;
  u32 _tracker_timer_id;
  u32 _second_timer_id;
  void* _p2sp_task; /* never made here */
  struct connect_manager* _connect_manager;
  struct bt_magnet_data_manager _data_manager;
  std::string _seed_name;
  u32 _restart;
};

/* A running magnet task: trackers announced, the DHT asked, the metadata connect manager made
 * and ticked once a second. data_path may lack its "/" (one is added); seed_name is the .torrent
 * to write, relative to it. */
int bmt_create_task(struct bt_magnet_task** out, const u8 info_hash[20], const char* const* tracker_urls,
                    u32 tracker_count, const char* data_path, const char* seed_name);

int bm_get_task_status(struct bt_magnet_task* task, u32* out);
/* Data directory, then the seed name; -1 when it does not fit. */
int bm_get_seed_full_path(struct bt_magnet_task* task, char* out, u32 room);
int bm_get_data_path(struct bt_magnet_task* task, char* out, u32 room);
/* Stops and frees; null is accepted. */
int bm_destory_task(struct bt_magnet_task* task);
/* A peer for the metadata connect manager (when it exists). */
int bmt_add_bt_resource(struct bt_magnet_task* task, u32 ip, u16 port);

/* Every piece of a collector is in (path: its piece file, already checked against the info
 * hash): the .torrent is written and checked; status 1 when it verifies. */
int bmt_notify_torrent_ok(struct bt_magnet_task* task, const char* piece_file);
int bmt_generate_torrent_file(struct bt_magnet_task* task, const char* piece_file);
/* 1 when the .torrent under the seed name parses and carries the task's info hash, else 0. */
s32 bmt_verify_is_torrent_ok(struct bt_magnet_task* task, const char* seed_name);
int bmt_stop(struct bt_magnet_task* task);

/* The tracker announces' end (owner: the magnet task). */
int bmt_tracker_callback(void* owner, s32 result);

#endif

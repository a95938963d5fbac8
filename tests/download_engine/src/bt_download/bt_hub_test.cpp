// The hub work of a BitTorrent task's files over the task's real data manager and connect
// manager, with the hub commands recorded at their seam and answered by the test: the per-file
// query's states, its retry on the recorded timer, the choice of the file to accelerate, the
// acceleration's queries and their limits, its ending, the report block on the test clock, and
// the peers of hub answers without GCID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bt_download/bt_accelerate.h"
#include "bt_download/bt_data_manager/bt_sub_file_manager.h"
#include "../connect_manager/connect_manager/cm_fakes.h"
#include "bt_task_fixture.h"
#include "interface/ob_os.h"

namespace {

using bttest::BtTaskTest;
using bttest::timers;

// One hub command as the task sent it.
struct Call {
  std::string kind;  // "bt_info", "shub", "phub", "tracker", "cancel"
  void* user_data;
  u32 index_or_kind;  // the file index of bt_info, the kind of a cancel
  u32 seq;            // bt_info and shub: the query times; tracker: the cookie
  u32 by_gcid;        // shub
  std::string id;     // shub: the GCID (by_gcid 1) or the URL text; phub, tracker: the GCID
};
std::vector<Call> g_calls;
bool g_refuse = false;

int rec_bt_info(void* ud, res_query_bt_info_handler, const u8*, u32 index, u32, u32 times) {
  g_calls.push_back({"bt_info", ud, index, times, 0, ""});
  return g_refuse ? -1 : 0;
}
int rec_shub(void* ud, res_query_shub_handler, const u8*, u64, u32 by_gcid, const void* id, u32,
             u32, u8, u32 times, u8) {
  const std::string text = by_gcid ? std::string(static_cast<const char*>(id), 20)
                                   : std::string(static_cast<const char*>(id));
  g_calls.push_back({"shub", ud, 0, times, by_gcid, text});
  return g_refuse ? -1 : 0;
}
int rec_phub(void* ud, res_query_phub_handler, const u8*, const u8* gcid, u64, u8, u8) {
  g_calls.push_back({"phub", ud, 0, 0, 0, std::string(reinterpret_cast<const char*>(gcid), 20)});
  return 0;
}
int rec_tracker(void* ud, res_query_tracker_handler, u32 cookie, const u8* gcid, u64, u8, u32,
                u32, u16) {
  g_calls.push_back(
      {"tracker", ud, 0, cookie, 0, std::string(reinterpret_cast<const char*>(gcid), 20)});
  return 0;
}
int rec_cancel(void* ud, u32 kind) {
  g_calls.push_back({"cancel", ud, kind, 0, 0, ""});
  return 0;
}

size_t count(const std::string& kind) {
  size_t n = 0;
  for (const Call& c : g_calls) n += c.kind == kind ? 1 : 0;
  return n;
}
const Call* last(const std::string& kind) {
  for (auto it = g_calls.rbegin(); it != g_calls.rend(); ++it) {
    if (it->kind == kind) return &*it;
  }
  return nullptr;
}

const std::string kCid(20, '\x11');
const std::string kGcid(20, '\x22');
const std::string kOtherGcid(20, '\x23');
const std::string kBcids(40, '\x44');
const u8* b(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

class BtHubTest : public BtTaskTest {
 protected:
  void SetUp() override {
    BtTaskTest::SetUp();
    g_calls.clear();
    g_refuse = false;
    const bt_hub_ops ops = {rec_bt_info, rec_shub, rec_phub, rec_tracker, rec_cancel};
    bt_set_hub_ops(&ops);
    ob_test_clock_enable(1000000);
    cmtest::install_fakes();  // peers of the hubs become plain records
  }
  void TearDown() override {
    BtTaskTest::TearDown();
    ob_test_clock_disable();
    bt_set_hub_ops(nullptr);
  }
  // A started task whose chosen files download and have asked the hub for their ids.
  download_task* running(std::vector<long long> sizes, std::vector<u32> indexes) {
    module();
    download_task* task = nullptr;
    EXPECT_EQ(build(torrent(sizes), indexes, &task), 0);
    if (task == nullptr) return nullptr;
    EXPECT_EQ(bt_start_task(task), 0);
    bdm_on_time(&bt_of(task)->_data_manager);  // opens the files, which ask the hub
    fm_->run();
    for (u32 i : indexes) EXPECT_EQ(bdm_get_file_status(&bt_of(task)->_data_manager, i), 1) << i;
    tick(task);  // the file records see them downloading
    return task;
  }
  static bt_file_info* file(download_task* task, u32 index) {
    return bt_find_file_info(bt_of(task), index);
  }
  static void set_status(download_task* task, u32 index, u32 status) {
    bfm_get_sub_file(&bt_of(task)->_data_manager._bt_file_manager, index)->_status = status;
  }
  // Answers the last per-file query of the file.
  static int answer_info(u32 index, s32 error, u32 result, u32 has_info, u64 size,
                         const std::string& cid = kCid, const std::string& gcid = kGcid,
                         const std::string& bcids = kBcids) {
    for (auto it = g_calls.rbegin(); it != g_calls.rend(); ++it) {
      if (it->kind == "bt_info" && it->index_or_kind == index) {
        return bt_query_info_callback(it->user_data, error, result, has_info, size, b(cid),
                                      b(gcid), 90, b(bcids), static_cast<u32>(bcids.size()),
                                      65536, 7);
      }
    }
    ADD_FAILURE() << "no query of file " << index;
    return -1;
  }
  // A file that the hub knows: the per-file query answered with its ids.
  static void known(download_task* task, u32 index) {
    if (file(task, index)->_query_result != BT_QUERY_RUNNING) {
      ASSERT_EQ(bt_query_hub_for_single_file(task, index), 0);
    }
    ASSERT_EQ(answer_info(index, 0, 1, 1, file(task, index)->_file_size), 0);
    ASSERT_EQ(file(task, index)->_query_result, static_cast<u32>(BT_QUERY_SUCCESS));
  }
  static void tick(download_task* task) {
    bt_of(task)->_data_manager._status_code = BDM_STATUS_RUNNING;
    ASSERT_EQ(bt_update_info(task), 0);
  }
  static int answer_shub(const Call* c, const std::string& gcid, u64 size,
                         const std::string& bcids = kBcids) {
    return bt_res_query_shub_callback(c->user_data, 0, 0, size, b(kCid), b(gcid), 90, b(bcids),
                                      static_cast<u32>(bcids.size()), 65536, 0, ".bin", 5);
  }
  // Fires the one timer whose handler is given; false when none runs.
  static bool fire(msg_handler handler) {
    for (auto& [id, t] : timers()) {
      if (t.handler != handler) continue;
      msg_info info{};
      info.user_data = t.user_data;
      const u32 msgid = id;
      const msg_handler h = t.handler;
      if (handler == bt_handle_query_info_timeout) timers().erase(msgid);  // one shot
      h(&info, 0, 0, BT_HUB_RETRY_MS, msgid);
      return true;
    }
    return false;
  }
};

TEST_F(BtHubTest, PerFileQueryStatesAndTheRetryWhileTheFileDownloads) {
  download_task* task = running({100000, 100000, 30000}, {0, 1, 2});
  ASSERT_NE(task, nullptr);
  bt_task* bt = bt_of(task);

  // Each file asked when it opened, the larger first (the lower index among equals).
  ASSERT_EQ(count("bt_info"), 3u);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(g_calls[i].index_or_kind, i);
    EXPECT_EQ(g_calls[i].seq, i + 1);
    EXPECT_EQ(file(task, i)->_query_result, static_cast<u32>(BT_QUERY_RUNNING));
  }
  EXPECT_EQ(bt_query_hub_for_single_file(task, 0), 0);  // already asking: nothing sent
  EXPECT_EQ(count("bt_info"), 3u);

  // Hub result 1 with the ids: installed, hub info received.
  ASSERT_EQ(answer_info(0, 0, 1, 1, 100000), 0);
  EXPECT_EQ(file(task, 0)->_query_result, static_cast<u32>(BT_QUERY_SUCCESS));
  EXPECT_EQ(file(task, 0)->_has_record, 1u);
  EXPECT_EQ(file(task, 0)->_hub_result, 7u);
  u8 id[20];
  ASSERT_EQ(bdm_get_cid(&bt->_data_manager, 0, id), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 20), kCid);
  ASSERT_EQ(bdm_get_shub_gcid(&bt->_data_manager, 0, id), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 20), kGcid);
  EXPECT_EQ(bdm_bcid_is_valid(&bt->_data_manager, 0), 1);

  // Hub result 1 without information (size 0): over, nothing received.
  ASSERT_EQ(answer_info(1, 0, 1, 1, 0), 0);
  EXPECT_EQ(file(task, 1)->_query_result, static_cast<u32>(BT_QUERY_STOPPED));
  EXPECT_EQ(file(task, 1)->_has_record, 0u);
  EXPECT_EQ(bdm_get_cid(&bt->_data_manager, 1, id), 0);

  // A failure: 131, kept for the retry, which goes out 120 s later with a new sequence.
  ASSERT_EQ(answer_info(2, RQ_ERR_RETRIES_FAILED, 0, 0, 0), 0);
  EXPECT_EQ(file(task, 2)->_query_result, static_cast<u32>(BT_QUERY_FAILED));
  EXPECT_EQ(file(task, 2)->_error_code, static_cast<u32>(BT_QUERY_ERR_CODE));
  ASSERT_NE(bt->_query_hub_timer_id, 0u);
  EXPECT_EQ(timers()[bt->_query_hub_timer_id].interval, BT_HUB_RETRY_MS);
  const size_t sent = count("bt_info");
  EXPECT_EQ(bt_query_hub_for_single_file(task, 2), 0);  // waiting for the retry: nothing
  EXPECT_EQ(count("bt_info"), sent);
  ASSERT_TRUE(fire(bt_handle_query_info_timeout));
  ASSERT_EQ(count("bt_info"), sent + 1);
  EXPECT_EQ(last("bt_info")->index_or_kind, 2u);
  EXPECT_EQ(last("bt_info")->seq, 4u);
  EXPECT_EQ(file(task, 2)->_query_result, static_cast<u32>(BT_QUERY_RUNNING));

  // Failed again; the file stops downloading before the timer: no retry.
  ASSERT_EQ(answer_info(2, 0, 0, 0, 0), 0);  // hub result 0: failed as well
  EXPECT_EQ(file(task, 2)->_query_result, static_cast<u32>(BT_QUERY_FAILED));
  set_status(task, 2, BFM_WAITING);
  ASSERT_TRUE(fire(bt_handle_query_info_timeout));
  EXPECT_EQ(count("bt_info"), sent + 1);
  // And an answer for a file that stopped downloading meanwhile: over.
  set_status(task, 2, BFM_DOWNLOADING);
  ASSERT_EQ(answer_info(2, RQ_ERR_TIMEOUT, 0, 0, 0), 0);
  ASSERT_TRUE(fire(bt_handle_query_info_timeout));
  ASSERT_EQ(count("bt_info"), sent + 2);
  set_status(task, 2, BFM_WAITING);
  ASSERT_EQ(answer_info(2, 0, 1, 1, 30000), 0);
  EXPECT_EQ(file(task, 2)->_query_result, static_cast<u32>(BT_QUERY_STOPPED));
  EXPECT_EQ(list_size(&bt->_query_para_list), 0u);
  set_status(task, 2, BFM_DOWNLOADING);

  // Not running when the retry timer fires: nothing sent.
  ASSERT_EQ(bt_query_hub_for_single_file(task, 2), 0);
  ASSERT_EQ(answer_info(2, RQ_ERR_TIMEOUT, 0, 0, 0), 0);
  task->_task_status = TASK_S_VOD;
  const size_t before = count("bt_info");
  ASSERT_TRUE(fire(bt_handle_query_info_timeout));
  EXPECT_EQ(count("bt_info"), before);
  task->_task_status = TASK_S_RUNNING;

  // A refused query leaves nothing listed.
  g_refuse = true;
  file(task, 1)->_query_result = BT_QUERY_NONE;
  EXPECT_NE(bt_query_hub_for_single_file(task, 1), 0);
  EXPECT_EQ(last("cancel")->index_or_kind, static_cast<u32>(RQ_KIND_BT_HUB));
  EXPECT_EQ(list_size(&bt->_query_para_list), 1u);  // file 2's, waiting
  g_refuse = false;
}

TEST_F(BtHubTest, TheLargerThenTheLowerKnownFileIsAcceleratedThroughItsSubManager) {
  download_task* task = running({100000, 100000, 120000}, {0, 1, 2});
  ASSERT_NE(task, nullptr);
  bt_task* bt = bt_of(task);
  // Only files that the hub knows are eligible: 2 is larger but unknown.
  known(task, 1);
  known(task, 0);
  tick(task);
  EXPECT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATING));
  EXPECT_EQ(file(task, 1)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_NONE));
  EXPECT_EQ(file(task, 2)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_NONE));
  connect_manager* sub = nullptr;
  EXPECT_EQ(cm_get_sub_connect_manager(&task->_connect_manager, 0, &sub), 0);
  // The user record shows it at the next tick.
  tick(task);
  bt_file_info_pool slot{};
  bt_get_file_info_pool(task, &slot);
  bt_file_info_for_user user{};
  ASSERT_EQ(bt_get_file_info(&slot, &user, 0), 0);
  EXPECT_EQ(user._accelerate_state, static_cast<u32>(BT_ACCELERATING));

  // One server-hub query by the hub's GCID, the peer hub and the partner tracker by that GCID,
  // each carrying the file's identity.
  ASSERT_EQ(count("shub"), 1u);
  EXPECT_EQ(last("shub")->by_gcid, 1u);
  EXPECT_EQ(last("shub")->id, kGcid);
  const auto* query = static_cast<res_query_user_data*>(last("shub")->user_data);
  EXPECT_EQ(query->_task, task);
  EXPECT_EQ(query->_file_index, 0);
  ASSERT_EQ(count("phub"), 1u);
  ASSERT_EQ(count("tracker"), 1u);
  EXPECT_EQ(last("tracker")->seq, 0u);

  // Answers: the server hub's GCID agrees, the tracker's cookie is kept; the re-query timer.
  ASSERT_EQ(answer_shub(last("shub"), kGcid, 100000), 0);
  ASSERT_EQ(bt_res_query_phub_callback(last("phub")->user_data, 0, 0, 600), 0);
  ASSERT_EQ(bt_res_query_tracker_callback(last("tracker")->user_data, 0, 0, 600, 4242), 0);
  bt_file_task_info* rec = bt_find_accelerate(bt, 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->_bcid_valid, 1u);
  EXPECT_EQ(rec->_answer_value, 5u);
  ASSERT_NE(rec->_timer_id, 0u);
  // Two server-hub queries at most; the peer queries go on at every re-query.
  ASSERT_TRUE(fire(bt_handle_query_accelerate_timeout));
  EXPECT_EQ(count("shub"), 2u);
  EXPECT_EQ(count("phub"), 2u);
  EXPECT_EQ(last("tracker")->seq, 4242u);
  ASSERT_EQ(answer_shub(last("shub"), kGcid, 100000), 0);
  ASSERT_EQ(bt_res_query_phub_callback(last("phub")->user_data, 0, 1, 600), 0);  // no peers
  ASSERT_EQ(bt_res_query_tracker_callback(last("tracker")->user_data, -1, 0, 0, 0), 0);
  ASSERT_TRUE(fire(bt_handle_query_accelerate_timeout));
  EXPECT_EQ(count("shub"), 2u);
  EXPECT_EQ(count("phub"), 3u);
  EXPECT_EQ(count("tracker"), 3u);
  EXPECT_EQ(rec->_cdn_state, static_cast<u32>(BT_SRC_STOPPED));

  // A server-hub GCID that differs from the data manager's ends it: every running query is
  // cancelled, the sub-manager goes, the file is 4 for the run.
  rec->_shub_count = 0;
  ASSERT_TRUE(fire(bt_handle_query_accelerate_timeout));
  const Call shub = *last("shub");
  g_calls.clear();
  ASSERT_EQ(answer_shub(&shub, kOtherGcid, 100000), 0);
  EXPECT_EQ(bt_find_accelerate(bt, 0), nullptr);
  EXPECT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_END));
  EXPECT_EQ(cm_get_sub_connect_manager(&task->_connect_manager, 0, &sub), CM_ERR_NO_MANAGER);
  std::vector<u32> cancelled;
  for (const Call& c : g_calls) {
    if (c.kind == "cancel") cancelled.push_back(c.index_or_kind);
  }
  EXPECT_EQ(cancelled, (std::vector<u32>{RQ_KIND_PHUB, RQ_KIND_TRACKER}));
  EXPECT_FALSE(fire(bt_handle_query_accelerate_timeout));  // its timer went with it

  // The next tick takes the other known file.
  tick(task);
  EXPECT_EQ(file(task, 1)->_accelerate_state, static_cast<u32>(BT_ACCELERATING));
  ASSERT_EQ(bt_stop_task(task), 0);
  EXPECT_EQ(file(task, 1)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_END));
  EXPECT_EQ(map_size(&bt->_file_task_info_map), 0u);
}

TEST_F(BtHubTest, AccelerationRefusalsAndEndings) {
  download_task* task = running({100000, 100000, 100000}, {0, 1, 2});
  ASSERT_NE(task, nullptr);
  bt_task* bt = bt_of(task);
  known(task, 0);
  // The data manager's "not now" (the engine file not open): nothing made, still eligible.
  auto* sub_file = bfm_get_sub_file(&bt->_data_manager._bt_file_manager, 0);
  const u32 state = sub_file->_file_state;
  sub_file->_file_state = BFM_CLOSED;
  EXPECT_EQ(bt_start_next_accelerate(bt), BFM_ERR_REFUSED);
  EXPECT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_NONE));
  EXPECT_EQ(count("shub"), 0u);
  sub_file->_file_state = state;

  // A file without a CID ends at once; the queries of a record without CID answer 4219.
  file(task, 1)->_query_result = BT_QUERY_SUCCESS;
  file(task, 1)->_has_record = 1;
  EXPECT_EQ(bt_start_accelerate(bt, file(task, 1), 1), 0);
  EXPECT_EQ(file(task, 1)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_END));
  bt_file_task_info none{};
  none._query = {task, 1};
  EXPECT_EQ(bt_start_res_query_accelerate(bt, &none), DT_ERR_NO_CID);

  // Without the hub's GCID: a server-hub query by the placeholder URL only.
  ASSERT_EQ(bdm_set_cid(&bt->_data_manager, 2, b(kCid)), 0);
  file(task, 2)->_query_result = BT_QUERY_SUCCESS;
  file(task, 2)->_has_record = 1;
  g_calls.clear();
  ASSERT_EQ(bt_start_accelerate(bt, file(task, 2), 2), 0);
  ASSERT_EQ(count("shub"), 1u);
  EXPECT_EQ(last("shub")->by_gcid, 0u);
  EXPECT_EQ(last("shub")->id, "http://127.0.0.1");
  EXPECT_EQ(count("phub") + count("tracker"), 0u);
  // Its answer brings the GCID; without block hashes the acceleration ends.
  ASSERT_EQ(answer_shub(last("shub"), kGcid, 100000, ""), 0);
  EXPECT_EQ(file(task, 2)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_END));
  u8 id[20];
  EXPECT_EQ(bdm_get_shub_gcid(&bt->_data_manager, 2, id), 1);

  // A finished file ends its acceleration at the tick; one that falls back to waiting gets 0.
  tick(task);  // starts file 0 now
  ASSERT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATING));
  set_status(task, 0, BFM_WAITING);
  tick(task);
  EXPECT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_NONE));
  EXPECT_EQ(bt_find_accelerate(bt, 0), nullptr);
  set_status(task, 0, BFM_DOWNLOADING);
  tick(task);
  ASSERT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATING));
  // The answer of a file that stopped downloading only stops that query.
  set_status(task, 0, BFM_WAITING);
  ASSERT_EQ(answer_shub(last("shub"), kOtherGcid, 100000), 0);
  EXPECT_EQ(bt_find_accelerate(bt, 0)->_shub_state, static_cast<u32>(BT_SRC_STOPPED));
  set_status(task, 0, BFM_FINISHED);
  tick(task);
  EXPECT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATE_END));
  EXPECT_EQ(bt_stop_accelerate(bt, 0), BT_ERR_FILE_INDEX);
  set_status(task, 0, BFM_DOWNLOADING);
}

// The report block after three server-hub answers of 100, 300 and 200 ms.
TEST_F(BtHubTest, TheReportBlockTimesTheServerHubAnswers) {
  settings_set_int_item("res_query.max_query_shub_retry_count", 3);
  download_task* task = running({100000}, {0});
  ASSERT_NE(task, nullptr);
  known(task, 0);
  tick(task);
  ASSERT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATING));
  for (u32 ms : {100u, 300u, 200u}) {
    ob_test_clock_advance(ms);
    ASSERT_EQ(answer_shub(last("shub"), kGcid, 100000), 0);
    ob_test_clock_advance(1000);
    ASSERT_TRUE(fire(bt_handle_query_accelerate_timeout));
  }
  const res_query_stat& s = task->_res_query_report_para._stat[0];
  EXPECT_EQ(s._max_time, 300u);
  EXPECT_EQ(s._min_time, 100u);
  EXPECT_EQ(s._avg_time, 200u);
  EXPECT_EQ(s._succ_num, 3u);
  EXPECT_EQ(s._fail_num, 0u);
  EXPECT_EQ(count("shub"), 3u);  // the limit, here 3

  // The stop cancels every running query, the per-file ones too.
  settings_set_int_item("res_query.max_query_shub_retry_count", 4);
  ASSERT_TRUE(fire(bt_handle_query_accelerate_timeout));
  ASSERT_EQ(count("shub"), 4u);
  ASSERT_EQ(bt_query_hub_for_single_file(task, 0), 0);  // answered before: asks again
  g_calls.clear();
  ASSERT_EQ(bt_stop_task(task), 0);
  std::vector<u32> cancelled;
  for (const Call& c : g_calls) {
    if (c.kind == "cancel") cancelled.push_back(c.index_or_kind);
  }
  EXPECT_EQ(cancelled, (std::vector<u32>{RQ_KIND_BT_HUB, RQ_KIND_SHUB, RQ_KIND_PHUB,
                                         RQ_KIND_TRACKER}));
  EXPECT_EQ(file(task, 0)->_query_result, static_cast<u32>(BT_QUERY_STOPPED));
  EXPECT_EQ(list_size(&bt_of(task)->_query_para_list), 0u);
}

// Peers of a hub answer without GCID take the sub-file's hub GCID and size.
TEST_F(BtHubTest, PeersWithoutGcidTakeTheSubFilesHubGcid) {
  download_task* task = running({100000, 100000}, {0, 1});
  ASSERT_NE(task, nullptr);
  known(task, 0);
  tick(task);
  ASSERT_EQ(file(task, 0)->_accelerate_state, static_cast<u32>(BT_ACCELERATING));
  res_query_user_data accelerated{task, 0};
  EXPECT_EQ(dt_add_peer_resource(&accelerated, "0123456789abcdef", nullptr, ~0ull, 0,
                                 0x0100007f, 3076, 0, 1, 1),
            0);
  ASSERT_EQ(cmtest::fakes().resources.size(), 1u);
  const auto* peer = reinterpret_cast<const p2p_resource*>(*cmtest::fakes().resources.begin());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(peer->_gcid), 20), kGcid);
  EXPECT_EQ(peer->_file_size, 100000u);
  // File 1 has no hub GCID: nothing added.
  res_query_user_data unknown{task, 1};
  EXPECT_EQ(dt_add_peer_resource(&unknown, "0123456789abcdef", nullptr, ~0ull, 0, 0x0100007f,
                                 3076, 0, 1, 1),
            -1);
  EXPECT_EQ(cmtest::fakes().resources.size(), 1u);
}

}  // namespace

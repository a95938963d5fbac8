// The hub queries of a P2SP task against the stand-in, answered by the test on the test clock.
#include <cstring>
#include <string>
#include <vector>

#include "common/ob_settings.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "interface/ob_os.h"
#include "p2sp_fixture.h"

namespace pttest {
namespace {

const u8 kCid[20] = {0xC1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const u8 kGcid[20] = {0x61, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

class QueryTest : public P2spTest {
 protected:
  // A new URL task, running, its shub query asked.
  download_task* url_task(const std::string& url = "http://127.0.0.1:8080/f.bin") {
    // A function that returns a value cannot use ASSERT, so a failed creation is reported here and
    // returned as null for the caller to assert on.
    download_task* t = nullptr;
    EXPECT_EQ(create_url(PT_NEW_BY_URL, url, "f.bin", &t), 0);
    if (t == nullptr) return nullptr;
    t->_task_status = TASK_S_RUNNING;
    EXPECT_EQ(pt_start_query(t), 0);
    return t;
  }
  // Only the content id is known to this task: it has no URL, no GCID and a size of 0.
  download_task* tcid_task() {
    download_task* t = nullptr;
    EXPECT_EQ(create_tcid(PT_BY_TCID, kCid, nullptr, 0, "c.bin", &t), 0);
    if (t == nullptr) return nullptr;
    t->_task_status = TASK_S_RUNNING;
    EXPECT_EQ(pt_start_query(t), 0);
    return t;
  }
  // Counts by kind, because queries of other kinds may be waiting in the same list.
  u32 shub_queries() {
    u32 n = 0;
    for (u32 i = 0; i < res_query_test_count(); ++i) {
      n += res_query_test_get(i)->_kind == RQ_KIND_SHUB;
    }
    return n;
  }
};

// The first answer moves the state to RES_QUERY_SUCCESS. A second one finds no query outstanding
// and must be refused with -1, leaving the size at 40960 instead of 9999 and the statistics byte
// for byte as they were.
TEST_F(QueryTest, LateShubAnswerChangesNothing) {
  download_task* t = url_task();
  ASSERT_NE(t, nullptr);
  answer_shub(40960, kCid, kGcid);
  EXPECT_EQ(pt(t)->_res_query_shub_state, static_cast<u32>(RES_QUERY_SUCCESS));
  const res_query_report_para before = t->_res_query_report_para;
  // Called directly because answer_shub needs a waiting query, and this one has already been
  // taken.
  EXPECT_EQ(pt_notify_res_query_shub(&pt(t)->_query_user_data, 0, 0, 9999, kCid, kGcid, 1,
                                     nullptr, 0, 0, 0, "", 0),
            -1);
  EXPECT_EQ(std::memcmp(&before, &t->_res_query_report_para, sizeof(before)), 0);
  EXPECT_EQ(dm_get_file_size(&pt(t)->_data_manager), 40960u);
  EXPECT_NE(t->_task_status, static_cast<u32>(TASK_S_FAILED));
  destroy(t);
}

// The limit is 10 MiB and belongs to origin mode: 10485760 bytes keep it on, one byte more
// switches it off. The rest of the answer is taken the same way on both sides of the limit.
TEST_F(QueryTest, LargeFirstSizeLeavesOriginMode) {
  for (u64 size : {10'485'760ull, 10'485'761ull}) {
    download_task* t = url_task();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(cm_get_origin_mode(&t->_connect_manager), 1u);
    answer_shub(size, kCid, kGcid);
    EXPECT_EQ(cm_get_origin_mode(&t->_connect_manager), size > 10'485'760ull ? 0u : 1u) << size;
    EXPECT_EQ(pt(t)->_res_query_shub_state, static_cast<u32>(RES_QUERY_SUCCESS));
    EXPECT_EQ(pt(t)->_is_cid_ok, 1u);
    EXPECT_EQ(pt(t)->_is_gcid_ok, 1u);
    // The 7 is the last argument that answer_shub passes with its answer.
    EXPECT_EQ(t->_hub_control_value, 7u);
    EXPECT_NE(t->_task_status, static_cast<u32>(TASK_S_FAILED));
    EXPECT_TRUE(pt_is_shub_ok(t));
    destroy(t);
  }
}

TEST_F(QueryTest, SmallSizeFromTheHubIsTaken) {
  download_task* t = url_task();
  ASSERT_NE(t, nullptr);
  answer_shub(10240, kCid, kGcid);
  EXPECT_EQ(dm_get_file_size(&pt(t)->_data_manager), 10240u);
  EXPECT_NE(t->_task_status, static_cast<u32>(TASK_S_FAILED)) << t->_failed_code;
  // A server's size below 16 KiB is taken too, now that the hub has spoken.
  EXPECT_EQ(pt(t)->_data_manager._hub_answered, 1u);
  destroy(t);
}

// With a retry count of 2 the rounds go: ask, fail, fire; ask, fail, fire; ask, fail, and no timer
// is set. That makes 3 queries.
TEST_F(QueryTest, ShubIsAskedAtMostRetryCountPlusOneTimes) {
  ASSERT_EQ(settings_set_int_item("res_query.max_query_shub_retry_count", 2), 0);
  download_task* t = tcid_task();
  ASSERT_NE(t, nullptr);
  u32 asked = 0;
  // Five rounds are more than the three needed, so a fourth query would be counted and not cut off
  // by the loop.
  for (int round = 0; round < 5; ++round) {
    asked += shub_queries();
    while (res_query_test_count() > 0) res_query_test_fail(0);
    if (pt(t)->_query_shub_timer_id == 0) break;
    fire(t, pt(t)->_query_shub_timer_id);
  }
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(pt(t)->_query_shub_timer_id, 0u);
  EXPECT_TRUE(timers().empty());
  destroy(t);
}

TEST_F(QueryTest, UrlFormsInOrderThenNoResult) {
  // GBK "中文" is D6D0 CEC4; Big5 "中文" is A4A4 A4E5; UTF-8 "中文" is E4B8AD E69687.
  struct Case {
    const char* name;
    std::string url;
    std::vector<u32> attempts;  // the attempt value after each form
  } cases[] = {
      // GBK to UTF-8, then Big5 to UTF-8; the text is no UTF-8 to make GBK of.
      {"gbk", "http://127.0.0.1/\xD6\xD0\xCE\xC4.bin", {2, 3}},
      // These bytes read as GBK too, so the GBK form comes first; like GBK they are no UTF-8
      // to make GBK of.
      {"big5", "http://127.0.0.1/\xA4\xA4\xA4\xE5.bin", {2, 3}},
      {"utf8", "http://127.0.0.1/\xE4\xB8\xAD\xE6\x96\x87.bin", {4}},
      {"escaped", "http://127.0.0.1/%E4%B8%AD%E6%96%87.bin", {1, 4}},
  };
  // The attempt value goes in as the last form tried and comes out as the one just made, and forms
  // that do not apply are skipped. The escaped URL gives 1 (unescaped), then jumps to 4 (UTF-8 to
  // GBK). When no form is left the call returns -1 with the value at 5.
  for (const Case& c : cases) {
    u32 attempt = 0;
    std::vector<u32> seen;
    char out[1024];
    while (pt_convert_url_format(&attempt, c.url.c_str(), out, sizeof(out)) == 0) {
      seen.push_back(attempt);
      // Stops the loop if the attempt value ever fails to advance.
      ASSERT_LT(seen.size(), 6u);
    }
    EXPECT_EQ(seen, c.attempts) << c.name;
    EXPECT_EQ(attempt, 5u) << c.name;
  }
  u32 attempt = 0;
  char out[1024];
  // Plain ASCII reads the same in all these encodings, so there is no other form and the first
  // call already ends at 5.
  EXPECT_EQ(pt_convert_url_format(&attempt, "http://127.0.0.1/plain.bin", out, sizeof(out)), -1);
  EXPECT_EQ(attempt, 5u);
}

// A "no result" answer makes the task ask again with the next form of its URL. The GBK name has
// two more forms, so it is asked 1 + 2 = 3 times; the plain one is asked once. The task itself
// does not fail, as its origin may still deliver.
TEST_F(QueryTest, UrlTaskWithoutResultReachesNoResult) {
  struct Case {
    std::string url;
    u32 requeries;
  } cases[] = {{"http://127.0.0.1/plain.bin", 0},
               {"http://127.0.0.1/\xD6\xD0\xCE\xC4.bin", 2}};
  for (const Case& c : cases) {
    download_task* t = url_task(c.url);
    ASSERT_NE(t, nullptr);
    u32 asked = 0;
    // The count is read anew each time because answering one query can put the next one in the
    // list.
    while (res_query_test_count() > 0) {
      ++asked;
      answer_shub(0, nullptr, nullptr, 1);
    }
    EXPECT_EQ(asked, 1 + c.requeries) << c.url;
    EXPECT_EQ(pt(t)->_data_manager._hub_answered, 1u) << c.url;
    EXPECT_EQ(pt(t)->_res_query_shub_state, static_cast<u32>(RES_QUERY_FAILED));
    EXPECT_NE(t->_task_status, static_cast<u32>(TASK_S_FAILED));
    destroy(t);
  }
}

// A failed query marks the hub as answered, just as "no result" does, but it is also counted as a
// failure and leaves a timer set to ask again.
TEST_F(QueryTest, ShubFailureForGoodIsNoResult) {
  download_task* t = url_task();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(res_query_test_fail(0), 0);
  EXPECT_EQ(pt(t)->_data_manager._hub_answered, 1u);
  EXPECT_EQ(pt(t)->_res_query_shub_state, static_cast<u32>(RES_QUERY_FAILED));
  EXPECT_EQ(t->_res_query_report_para._stat[RQ_STAT_SHUB]._fail_num, 1u);
  EXPECT_NE(pt(t)->_query_shub_timer_id, 0u);
  destroy(t);
}

// The average covers failed answers as well as good ones: (300 + 100) / 2 = 200, (300 + 100 + 500)
// / 3 = 300 and 900 / 4 = 225. The first answer sets the minimum to 300, so an initial 0 must not
// be taken for a measured time, while the real 0 of the last step must.
TEST_F(QueryTest, AnswerStatistics) {
  download_task* t = url_task();
  ASSERT_NE(t, nullptr);
  // Elapsed times and outcomes of four phub answers, and the statistics after each.
  struct Step {
    u32 elapsed;
    bool ok;
    u32 max, min, avg, succ, fail;
  } steps[] = {{300, true, 300, 300, 300, 1, 0},
               {100, false, 300, 100, 200, 1, 1},
               {500, true, 500, 100, 300, 2, 1},
               {0, true, 500, 0, 225, 3, 1}};
  for (const Step& s : steps) {
    // State and start time are set by hand to stand for a query just sent, so the clock advance
    // alone decides the elapsed time.
    pt(t)->_res_query_phub_state = RES_QUERY_REQING;
    u32 now = 0;
    ob_time_ms(&now);
    t->_res_query_report_para._phub_start_time = now;
    ob_test_clock_advance(s.elapsed);
    pt_notify_res_query_phub(&pt(t)->_query_user_data, s.ok ? 0 : -1, 0, 600);
    const res_query_stat& st = t->_res_query_report_para._stat[RQ_STAT_PHUB];
    EXPECT_EQ(st._max_time, s.max) << s.elapsed;
    EXPECT_EQ(st._min_time, s.min) << s.elapsed;
    EXPECT_EQ(st._avg_time, s.avg) << s.elapsed;
    EXPECT_EQ(st._succ_num, s.succ);
    EXPECT_EQ(st._fail_num, s.fail);
  }
  EXPECT_NE(pt(t)->_query_peer_timer_id, 0u);
  // A start time in the future counts as 0.
  pt(t)->_res_query_tracker_state = RES_QUERY_REQING;
  u32 now = 0;
  ob_time_ms(&now);
  // The start lies 1000 ms ahead of the clock. A bare unsigned subtraction would give 4294966296
  // and spoil the maximum for good.
  t->_res_query_report_para._tracker_start_time = now + 1000;
  pt_notify_res_query_tracker(&pt(t)->_query_user_data, 0, 0, 600, 77);
  EXPECT_EQ(t->_res_query_report_para._stat[RQ_STAT_TRACKER]._max_time, 0u);
  EXPECT_EQ(pt(t)->_last_query_stamp, 77u);
  destroy(t);
}

TEST_F(QueryTest, StopCancelsQueriesAndTimers) {
  download_task* t = url_task();
  ASSERT_NE(t, nullptr);
  answer_shub(40960, kCid, kGcid);  // starts the shub timer
  // Adds running queries to the waiting timer, so that the stop below has both to cancel.
  pt_start_query_phub_tracker_cdn(t, kCid, kGcid, 40960, 20);
  EXPECT_EQ(pt(t)->_res_query_phub_state, static_cast<u32>(RES_QUERY_REQING));
  EXPECT_GT(res_query_test_count(), 0u);
  EXPECT_FALSE(timers().empty());
  // Queries and timers carry pointers into the task, so one left behind could reach it after its
  // deletion.
  pt_stop_query(t);
  EXPECT_EQ(res_query_test_count(), 0u);
  EXPECT_TRUE(timers().empty());
  // A cancelled query ends as RES_QUERY_END, which keeps it apart from one that failed.
  EXPECT_EQ(pt(t)->_res_query_phub_state, static_cast<u32>(RES_QUERY_END));
  destroy(t);
}

}  // namespace
}  // namespace pttest

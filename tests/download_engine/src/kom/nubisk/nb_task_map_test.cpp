// The cloud task cache filled by the task-list and sub-file-list replies: status mapping,
// cookies, source URLs and their hashes, long names, the link rewrite, days left, merging of
// cached entries, the error that ends a reply; the queries and their copies; removal; the
// eigenvalue search; the list command and reply through the fake XML server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ob_string.h"
#include "common/ob_utility.h"
#include "common/url.h"
#include "kom/nubisk/nb_protocal_reply.h"
#include "kom/nubisk/nb_protocal_xml.h"
#include "kom/nubisk/nb_task_map.h"
#include "nb_cloud_replies.h"
#include "nb_fake_servers.h"
#include "nb_test_support.h"

namespace {

using nbreply::reply;
using nbreply::task;
using nbreply::task_list;

// Globals, because the hooks are lambdas without captures and have no other place to count.
int g_refresh_starts = 0, g_refresh_stops = 0;

class NbTaskMap : public ::testing::Test {
 protected:
  // The counters are zeroed after the map is cleared and the hooks are set, so nothing left from
  // an earlier test is counted. The cache must be marked as logged in, or its queries answer -1.
  void SetUp() override {
    nb_clear_task_map();
    nb_set_refresh_hooks([] { ++g_refresh_starts; }, [] { ++g_refresh_stops; });
    g_refresh_starts = g_refresh_stops = 0;
    nb_set_cache_logged_in(1);
  }
  void TearDown() override {
    nb_clear_task_map();
    nb_set_refresh_hooks(nullptr, nullptr);
    nb_set_cache_logged_in(0);
  }
  // Writes the text as a plain file and reads it into the cache. The cookie member is handed to
  // each call and lasts for the whole test, so a cookie taken by one list is still there for the
  // next.
  s32 parse_list(const std::string& text, t_enb_task_list_resp* resp = nullptr) {
    t_enb_task_list_resp r{};
    const std::string f = dir.file("list.xml");
    EXPECT_TRUE(nbtest::write_file(f, text));
    s32 status = -1;
    return nb_parse_resp_task_list(f.c_str(), 0, "dl.example", &cookie, resp != nullptr ? resp : &r, &status);
  }
  // The header says list_num 1 and total_num 2 whatever files holds. Tests pass two sub-files
  // under it and expect both, so the count is reported back but does not limit the reading.
  s32 parse_files(u64 task_id, const std::string& files, t_enb_bt_file_list_resp* resp = nullptr) {
    t_enb_bt_file_list_resp r{};
    const std::string f = dir.file("files.xml");
    EXPECT_TRUE(nbtest::write_file(f, reply("getbtlist_resp", "<tasklist list_num=\"1\" total_num=\"2\">" + files + "</tasklist>")));
    s32 status = -1;
    return nb_parse_resp_bt_task_list(f.c_str(), 0, task_id, "dl.example", &cookie, resp != nullptr ? resp : &r, &status);
  }
  // Asks twice: a null buffer gets the number of matches, then a buffer of that size gets the ids.
  // The tests rely on the ids coming in rising order.
  std::vector<u64> ids(u32 state) {
    u32 n = 0;
    EXPECT_EQ(nb_get_task_ids_by_state(state, nullptr, &n), 0);
    std::vector<u64> out(n);
    EXPECT_EQ(nb_get_task_ids_by_state(state, out.data(), &n), 0);
    out.resize(n);
    return out;
  }
  nbtest::TempDir dir;
  std::string cookie;
};

const char kCid1[] = "000102030405060708090A0B0C0D0E0F10111213";
const char kCid2[] = "FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0EFEEEDEC";

TEST_F(NbTaskMap, TaskListReplyFillsTheCache) {
  // 600 bytes of three-byte characters and ".mkv": cut at a character boundary keeping ".mkv".
  std::string long_name;
  while (long_name.size() < 600) long_name += "\xE4\xB8\xAD";
  // The name is now 604 bytes, 200 characters of three bytes and the suffix. With at most 511
  // bytes kept, ".mkv" leaves 507 for the rest, which is 169 whole characters.
  long_name += ".mkv";
  // The ids are listed out of order so that the rising order of the query is the cache's doing.
  // The days left cover the edges: 3600 seconds gives 1, and 172801, one second over two days,
  // gives 2.
  const std::string tasks =
      task(30, " download_status=\"0\" cookie=\"sess=a\" url=\"http://h/a%20b.mkv\" left_live_time=\"3600\"") +
      task(10, " download_status=\"1\" cookie=\"sess=b\" left_live_time=\"0\"") +
      task(20, " download_status=\"2\" taskname=\"" + long_name + "\" left_live_time=\"172801\"") +
      task(50, " download_status=\"5\" nubisk_url=\"http://dl.example/d?x=1&amp;fid=F1&amp;h=cdn.example&amp;f=file.mkv\"") +
      task(40, " download_status=\"7\" filetype=\"24\" cid=\"" + std::string(kCid1) + "\"") +
      task(60, " download_status=\"1\" finish_num=\"2\" total_num=\"3\"", 5);
  t_enb_task_list_resp resp{};
  ASSERT_EQ(parse_list(task_list(tasks, 6), &resp), 0);
  EXPECT_EQ(resp._total_space, 1000u);
  EXPECT_EQ(resp._available_space, 400u);
  EXPECT_EQ(resp._list_num, 6u);
  EXPECT_EQ(resp._total_num, 9u);
  // State 0 takes all tasks, 1 the unfinished ones and 2 the finished. Task 40, whose
  // download_status 7 is kept as 4, appears under neither 1 nor 2.
  EXPECT_EQ(ids(0), (std::vector<u64>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(ids(1), (std::vector<u64>{10, 30, 50, 60})) << "statuses 0, 1, 2, 5, 7 are kept as 0, 1, 3, 2, 4";
  EXPECT_EQ(ids(2), (std::vector<u64>{20}));
  EXPECT_EQ(nb_get_task_from_map(40)->info._status, 4u);
  EXPECT_EQ(nb_get_task_from_map(50)->info._status, 2u);
  EXPECT_EQ(g_refresh_starts, 1) << "two tasks with status 1 start the refresh once";
  EXPECT_EQ(cookie, "sess=a") << "the session's download cookie takes the first one only";

  t_enb_task_info info{};
  ASSERT_EQ(nb_get_task_info(30, &info), 0);
  EXPECT_STREQ(info._cookie, "Cookie: sess=a");
  EXPECT_STREQ(info._suffix, "mkv");
  EXPECT_EQ(info._left_days, 1u) << "3,600 seconds";
  // This points at the cache's own entry, not at a copy, so it is read before the second list
  // below changes task 30.
  const nb_task_entry* e30 = nb_get_task_from_map(30);
  EXPECT_STREQ(e30->source_url, "http://h/a b.mkv");
  u32 hash = 0;
  ob_get_url_hash_value(e30->source_url, e30->source_url_len, &hash);
  // Length and hash belong to the decoded URL: "%20" has become one space, so the length is 16 and
  // not 18. Searches by URL depend on the two fitting the stored text.
  EXPECT_EQ(e30->source_url_len, std::strlen("http://h/a b.mkv"));
  EXPECT_EQ(e30->source_url_hash, hash);
  EXPECT_EQ(nb_get_task_from_map(10)->info._left_days, 0u);
  ASSERT_EQ(nb_get_task_info(10, &info), 0);
  EXPECT_EQ(info._left_days, 1u) << "0 seconds is kept as 0 and handed out as 1";
  EXPECT_STREQ(info._cookie, "Cookie: sess=b");
  ASSERT_EQ(nb_get_task_info(20, &info), 0);
  const std::string name = info._name;
  EXPECT_LE(name.size(), 511u);
  EXPECT_GT(name.size(), 500u);
  EXPECT_EQ(name.substr(name.size() - 4), ".mkv");
  EXPECT_EQ(ob_get_sub_utf8_str_len(name.c_str(), static_cast<u32>(name.size() - 4)), name.size() - 4) << "whole characters";
  EXPECT_EQ(name.compare(0, 3, "\xE4\xB8\xAD"), 0);
  EXPECT_EQ(info._left_days, 2u);
  ASSERT_EQ(nb_get_task_info(50, &info), 0);
  // The XML reader first turns "&amp;" into "&", then the link rewrite applies: x is dropped, fid
  // stays, and no size is added because none was sent.
  EXPECT_STREQ(info._nubisk_url, "http://cdn.example/file.mkv?fid=F1");
  ASSERT_EQ(nb_get_task_info(40, &info), 0);
  EXPECT_STREQ(info._suffix, "") << "file type 24 has no suffix";
  EXPECT_EQ(info._cid[19], 0x13);
  ASSERT_EQ(nb_get_task_info(60, &info), 0);
  EXPECT_EQ(info._finish_num, 2u);
  EXPECT_EQ(info._total_num, 3u);

  // Merging: a finished cached task stays as it is, an unfinished one takes the new entry.
  ASSERT_EQ(parse_list(task_list(task(20, " download_status=\"0\" taskname=\"new.mkv\"") +
                                     task(30, " download_status=\"2\" taskname=\"new.mkv\""), 2)), 0);
  // Task 20 keeps its status although the new list says 0, so a finished task is not turned back
  // by a later list. Task 30 was unfinished and takes both the new status and the new name.
  EXPECT_EQ(nb_get_task_from_map(20)->info._status, 3u);
  EXPECT_EQ(nb_get_task_from_map(30)->info._status, 3u);
  EXPECT_STREQ(nb_get_task_from_map(30)->info._name, "new.mkv");

  // An empty required attribute ends the reply; the entries before it stay.
  struct Case {
    const char* what;
    std::string text;
    s32 ret;
    std::vector<u64> cached;  // of the ids 80 and 81
  } const cases[] = {
      {"empty restype", task_list(task(80, "") + task(81, " restype=\"\"") + task(82, ""), 3), NB_ERR_EMPTY_ATTRIBUTE, {80}},
      {"empty vod", task_list(task(80, "") + task(81, " vod=\"\""), 2), NB_ERR_EMPTY_ATTRIBUTE, {80}},
      {"BitTorrent task without its counts", task_list(task(80, "") + task(81, " finish_num=\"\"", 5), 2), NB_ERR_EMPTY_ATTRIBUTE, {80}},
      {"another task without its counts", task_list(task(80, "") + task(81, " finish_num=\"\""), 2), 0, {80, 81}},
      {"empty list_num", reply("nbtasklist_resp", "<tasklist list_num=\"\" total_num=\"1\"/>"), NB_ERR_EMPTY_ATTRIBUTE, {}},
      {"another reply id", reply("getbtlist_resp", "<tasklist list_num=\"1\" total_num=\"1\">" + task(80, "") + "</tasklist>"),
       NB_ERR_BAD_REPLY, {}},
  };
  // Both ids are removed before each case because entries stay in the cache between replies; one
  // left over would hide a task that was not read.
  for (const Case& c : cases) {
    nb_remove_task_from_map(80);
    nb_remove_task_from_map(81);
    EXPECT_EQ(parse_list(c.text), c.ret) << c.what;
    std::vector<u64> got;
    for (u64 id : {80u, 81u}) {
      if (nb_get_task_from_map(id) != nullptr) got.push_back(id);
    }
    EXPECT_EQ(got, c.cached) << c.what;
    // In the first case task 82 follows the bad entry and must be missing, which shows that
    // reading stops there instead of skipping one task.
    EXPECT_EQ(nb_get_task_from_map(82), nullptr) << c.what;
  }
  // Clearing the cache stops the refresh that the two running tasks had started, and this is the
  // one stop in the whole test.
  nb_clear_task_map();
  EXPECT_EQ(g_refresh_stops, 1);
  EXPECT_EQ(ids(0), std::vector<u64>{});
}

// Gives each required attribute the value "1" unless extra already names it, even with an empty
// value: vod="" in extra thus reaches the reader as empty. The space before the name in the search
// keeps it from matching the end of a longer attribute name.
std::string file(u64 id, const std::string& extra) {
  std::string a = " id=\"" + std::to_string(id) + "\"";
  for (const char* k : {"filesize", "filetype", "download_status", "progress", "vod"}) {
    if (extra.find(std::string(" ") + k + "=") == std::string::npos) a += std::string(" ") + k + "=\"1\"";
  }
  return "<task" + a + extra + "/>";
}

TEST_F(NbTaskMap, SubFileListsMergeAndTheQueriesHandOutCopies) {
  ASSERT_EQ(parse_list(task_list(task(60, " left_live_time=\"259200\" download_status=\"0\"", 5) + task(10, ""), 2)), 0);
  t_enb_bt_file_list_resp resp{};
  // The first sub-file is finished and has an empty name, the second is unfinished and brings the
  // cookie, so the state filter, the substitute name and the session cookie are all tested with
  // one list.
  ASSERT_EQ(parse_files(60, file(601, " download_status=\"2\" progress=\"10000\" filetype=\"22\" taskname=\"\" url=\"http://x/\"") +
                                file(602, " download_status=\"1\" taskname=\"b.mp3\" cookie=\"c=1\""),
                        &resp),
            0);
  EXPECT_EQ(resp._list_num, 1u);
  EXPECT_EQ(resp._total_num, 2u);
  EXPECT_EQ(cookie, "c=1");
  u32 n = 0;
  // State 2 counts the finished sub-files, here 601 alone.
  ASSERT_EQ(nb_get_bt_sub_file_ids(60, 2, nullptr, &n), 0);
  EXPECT_EQ(n, 1u);
  // The id of a sub-file answers a task-shaped copy with the days left of its task.
  t_enb_task_info info{};
  ASSERT_EQ(nb_get_task_info(601, &info), 0);
  EXPECT_EQ(info._res_type, 6u);
  // The sub-file has no time of its own here: 259200 seconds on task 60 are three days.
  EXPECT_EQ(info._left_days, 3u);
  EXPECT_EQ(info._finish_num, 1u);
  EXPECT_EQ(info._total_num, 0u);
  EXPECT_STREQ(info._suffix, "mp3");
  EXPECT_STREQ(info._name, "Unknown file name");

  // A second list merges: the known sub-file keeps its record with the new status and progress.
  ASSERT_EQ(parse_files(60, file(601, " download_status=\"0\" progress=\"55\" taskname=\"renamed\"") + file(603, "")), 0);
  u64 got[8];
  // Carries the room in got into the call and the number of ids out, so it has to be set again
  // before each query.
  n = 8;
  ASSERT_EQ(nb_get_bt_sub_file_ids(60, 0, got, &n), 0);
  // 602 is not in the second list and still stays, so a list adds and updates but does not remove.
  EXPECT_EQ(std::vector<u64>(got, got + n), (std::vector<u64>{601, 602, 603}));
  t_enb_file_info f{};
  ASSERT_EQ(nb_get_bt_sub_file_info(60, 601, &f), 0);
  // Unlike a finished task, a finished sub-file does take a lower status from a later list. Its
  // name is not replaced by "renamed".
  EXPECT_EQ(f._status, 0u);
  EXPECT_EQ(f._progress, 55u);
  EXPECT_STREQ(f._name, "Unknown file name");
  ASSERT_EQ(nb_get_bt_sub_file_info(60, 602, &f), 0);
  EXPECT_STREQ(f._name, "b.mp3");
  EXPECT_STREQ(f._cookie, "Cookie: c=1");
  EXPECT_EQ(parse_files(60, file(604, " vod=\"\"")), NB_ERR_EMPTY_ATTRIBUTE);
  EXPECT_EQ(parse_files(99, file(990, "")), 0) << "the sub-files of a task no longer cached are dropped";
  EXPECT_EQ(nb_get_task_info(990, &info), KOM_ERR_NO_SUCH_TASK);

  // An unknown task and a task of another type fail both queries alike. The last row has a valid
  // task with an unknown sub-file, so the id list succeeds and the single lookup fails.
  struct Case {
    u64 task, sub;
    s32 ids_ret, info_ret;
  } const cases[] = {
      {99, 601, KOM_ERR_NO_SUCH_TASK, KOM_ERR_NO_SUCH_TASK},
      {10, 601, KOM_ERR_BAD_TASK_TYPE, KOM_ERR_BAD_TASK_TYPE},
      {60, 605, 0, NB_ERR_SUB_FILE_UNKNOWN},
  };
  for (const Case& c : cases) {
    n = 8;
    EXPECT_EQ(nb_get_bt_sub_file_ids(c.task, 0, got, &n), c.ids_ret) << c.task;
    if (c.ids_ret != 0) {
      // The room of 8 passed in must not be left standing as if it were a count.
      EXPECT_EQ(n, 0u) << c.task;
    }
    EXPECT_EQ(nb_get_bt_sub_file_info(c.task, c.sub, &f), c.info_ret) << c.task;
  }

  // At most the given count is written; removal takes a task or else a sub-file.
  n = 1;
  // Two tasks are cached, 10 and 60, and there is room for one, so the lowest id is written.
  ASSERT_EQ(nb_get_task_ids_by_state(0, got, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0], 10u);
  // No task has the id 602, so the removal falls through to the sub-files of task 60. An id that
  // is found nowhere, such as 12345 below, also returns 0.
  EXPECT_EQ(nb_remove_task_from_map(602), 0);
  EXPECT_EQ(nb_get_bt_sub_file_info(60, 602, &f), NB_ERR_SUB_FILE_UNKNOWN);
  EXPECT_EQ(nb_remove_task_from_map(10), 0);
  EXPECT_EQ(nb_get_task_from_map(10), nullptr);
  EXPECT_EQ(nb_remove_task_from_map(12345), 0);
  EXPECT_EQ(ids(0), std::vector<u64>{60});

  // Task 60 is still in the cache, so the -1 answers below come from the login flag and not from
  // missing data.
  nb_set_cache_logged_in(0);
  t_enb_eigenvalue_key key{};
  u64 id = 1;
  EXPECT_EQ(nb_get_task_ids_by_state(0, nullptr, &n), -1);
  EXPECT_EQ(nb_get_task_info(60, &info), -1);
  EXPECT_EQ(nb_get_bt_sub_file_ids(60, 0, nullptr, &n), -1);
  EXPECT_EQ(nb_get_bt_sub_file_info(60, 601, &f), -1);
  EXPECT_EQ(nb_get_task_id_by_eigenvalue(&key, &id), -1);
}

TEST_F(NbTaskMap, EigenvalueSearchTable) {
  t_enb_eigenvalue_key empty{4, "http://a/x", 10, ""};
  u64 id = 7;
  // The cache is still empty, which is an error of its own; once tasks are there, a search without
  // a match returns 0 with id 0. The 7 in id must be overwritten in both situations.
  EXPECT_EQ(nb_get_task_id_by_eigenvalue(&empty, &id), KOM_ERR_NO_EIGENVALUE);
  EXPECT_EQ(id, 0u);
  // URL and CID are shared across types on purpose, so a search that ignored the type would return
  // another id. For example, tasks 1 and 3 have the same URL but types 4 and 1.
  const struct {
    u64 id;
    u32 res_type;
    const char* url;
    const char* cid;
  } tasks[] = {
      {1, 4, "http://a/x", kCid1}, {2, 5, "", kCid1}, {3, 1, "http://a/x", ""}, {4, 1, "", kCid2}, {5, 5, "", kCid2},
  };
  for (const auto& t : tasks) {
    auto e = std::make_unique<nb_task_entry>();
    e->info._task_id = t.id;
    e->info._res_type = t.res_type;
    std::snprintf(e->source_url, sizeof e->source_url, "%s", t.url);
    e->source_url_len = static_cast<u32>(std::strlen(t.url));
    // The hash must be filled in along with the URL, as the list reader does for its entries; an
    // entry without a URL keeps 0.
    if (e->source_url_len != 0) ob_get_url_hash_value(e->source_url, e->source_url_len, &e->source_url_hash);
    if (t.cid[0] != '\0') ob_string_to_cid(t.cid, e->info._cid);
    ASSERT_EQ(nb_add_task_to_map(std::move(e)), 0);
  }
  auto again = std::make_unique<nb_task_entry>();
  again->info._task_id = 3;
  // A second entry with id 3 is refused, so adding does not replace what is cached; merging is
  // done by the list reader.
  EXPECT_EQ(nb_add_task_to_map(std::move(again)), NB_MAP_ERR_KEY_EXISTS);
  // Kind 4 searches type 4 by URL, and kind 1 searches type 5 by CID. Another kind searches all
  // types by CID if a text is given, so kCid2 finds task 4 before task 5, and otherwise type 1 by
  // URL.
  struct Case {
    const char* what;
    u32 kind;
    const char* url;
    const char* hex;
    s32 ret;
    u64 id;
  } const cases[] = {
      {"kind 4 by URL among type 4", 4, "http://a/x", "", 0, 1},
      {"kind 1 by CID among type 5", 1, "", kCid2, 0, 5},
      {"kind 1, the first of type 5", 1, "", kCid1, 0, 2},
      {"another kind by CID among all", 0, "", kCid2, 0, 4},
      {"another kind, no text: URL among type 1", 0, "http://a/x", "", 0, 3},
      {"a URL of another length", 4, "http://a/xy", "", 0, 0},
      {"no CID matches", 1, "", "1111111111111111111111111111111111111111", 0, 0},
      {"a text that is no CID", 1, "", "zz", -1, 0},
  };
  for (const Case& c : cases) {
    t_enb_eigenvalue_key key{c.kind, c.url, static_cast<u32>(std::strlen(c.url)), ""};
    std::snprintf(key._hex, sizeof key._hex, "%s", c.hex);
    // Starts as 99 so that the zeros expected for a missing or failed match must come from the
    // call.
    id = 99;
    EXPECT_EQ(nb_get_task_id_by_eigenvalue(&key, &id), c.ret) << c.what;
    EXPECT_EQ(id, c.id) << c.what;
  }
}

// The task-list command goes to the fake gzipped; its gzipped reply fills the cache.
TEST_F(NbTaskMap, TaskListThroughTheFakeXmlServer) {
  std::string text = task_list(task(5, " download_status=\"1\"") + task(6, ""), 2);
  nbfake::Server fake("fake_cloud_xml_server.py", "{\"nbtasklist_req\": [" + nbfake::json_string(text) + "]}");
  ASSERT_GT(fake.port, 0);
  nb_xml_session s{77, "user", "", 1, 0, 16777343u, 2, 2};
  t_enb_task_list_req req{0, 1, 0, 1500, nullptr, nullptr};
  std::string body(16384, '\0');
  u32 n = 0;
  ASSERT_EQ(nb_build_req_task_ls(&s, &req, 1, body.data(), 16384, &n), 0);
  const std::string f = dir.file("resp.xml");
  // The answer is stored exactly as received, still gzipped, which is why the reader below is
  // called with its gzip flag at 1.
  ASSERT_TRUE(nbtest::write_file(f, nbfake::post(fake.port, body.substr(0, n))));
  t_enb_task_list_resp resp{};
  s32 status = -1;
  ASSERT_EQ(nb_parse_resp_task_list(f.c_str(), 1, "dl.example", &cookie, &resp, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ids(0), (std::vector<u64>{5, 6}));
  // Task 5 comes with download_status 1, so the refresh starts on this path too.
  EXPECT_EQ(g_refresh_starts, 1);
  const std::vector<std::string> log = fake.log();
  ASSERT_EQ(log.size(), 1u);
  // Checks the request as the server read it, after unzipping and parsing, and so covers the
  // builder's attribute values from the far side.
  EXPECT_NE(log[0].find("{\"element\": \"info\", \"offset\": \"0\", \"num\": \"1500\", \"type\": \"1\", \"fileattribute\": \"0\"}"),
            std::string::npos)
      << log[0];
}

}  // namespace

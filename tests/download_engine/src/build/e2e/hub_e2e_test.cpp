// Downloads through the engine API with the fake hub answering for the file and nginx holding it
// at the origin and at mirrors: a URL task leaves origin mode when the hub confirms the file and
// takes the mirror only from the 120 s re-query on; a mirror's corrupt block is caught by the
// hub's block hashes and fetched again; a content-id task downloads from a mirror alone (one
// whose URL holds a space); a small file completes once the hub has found nothing.
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../res_query/hub_fixture.h"
#include "common/sha1.h"
#include "connect_manager/connect_manager_interface.h"
#include "data_manager/data_manager.h"
#include "dispatcher/dispatcher.h"
#include "download_task/download_task.h"
#include "e2e_support.h"
#include "interface/ob_network.h"
#include "p2sp_download/p2sp_task.h"
#include "task_manager/tm_internal.h"

namespace {

using namespace e2e;

constexpr size_t kMiB = 1 << 20;
constexpr u32 kBlockSize = kHubBlockSize;

using Ids = HubIds;
Ids ids_of(const std::string& data) { return hub_ids(data); }

// The hub's answer to 2001 for the file, with its servers.
std::string found(const std::string& data, const std::vector<std::string>& servers) {
  const Ids ids = ids_of(data);
  std::string list;
  for (const std::string& s : servers) {
    list += std::string(list.empty() ? "" : ", ") + R"({"url": ")" + s + R"("})";
  }
  return R"({"2001": [{"size": )" + std::to_string(data.size()) + R"(, "cid": ")" +
         hubtest::hex_of(ids.cid) + R"(", "gcid": ")" + hubtest::hex_of(ids.gcid) +
         R"(", "level": 1, "block_size": )" + std::to_string(kBlockSize) + R"(, "bcids": ")" +
         hubtest::hex_of(ids.bcids) + R"(", "servers": [)" + list + "]}]}";
}

download_task* task_of(u32 id);

// The P2SP task's re-query timers, started for real and kept so that the test can fire them.
struct Timers {
  struct Started {
    msg_handler handler;
    uintptr_t user_data;
  };
  static std::mutex lock;
  static std::vector<std::pair<u32, Started>> started;
  static int start(msg_handler handler, s16 repeat, u32 interval, u32 tag, uintptr_t user_data,
                   u32* msgid) {
    const int ret = start_timer(handler, repeat, interval, tag, user_data, msgid);
    if (ret == 0) {
      std::lock_guard<std::mutex> g(lock);
      started.push_back({*msgid, Started{handler, user_data}});
    }
    return ret;
  }
  // One tick of the task's live server-hub re-query timer, on the engine thread: the id the
  // task keeps now (an earlier recorded timer may have been replaced), with the handler and user
  // data it was started with. False when the task keeps none.
  static bool tick_shub_requery(u32 task_id) {
    bool ticked = false;
    nbtest::run_on_loop(
        [&] {
          download_task* t = task_of(task_id);
          if (t == nullptr) return;
          const u32 live = pt_of(t)->_query_shub_timer_id;
          if (live == 0) return;
          uintptr_t user_data = 0;
          {
            std::lock_guard<std::mutex> g(lock);
            for (const auto& [id, s] : started)
              if (id == live && s.handler == pt_handle_query_shub_timeout) user_data = s.user_data;
          }
          if (user_data == 0) return;
          msg_info info{};
          info.user_data = user_data;
          pt_handle_query_shub_timeout(&info, MSG_ERR_TIMEOUT, -1, PT_REQUERY_INTERVAL_MS, live);
          ticked = true;
        },
        10);
    return ticked;
  }
};
std::mutex Timers::lock;
std::vector<std::pair<u32, Timers::Started>> Timers::started;

// A running task's record, on the engine thread.
download_task* task_of(u32 id) {
  task_manager* tm = tm_record();
  if (tm == nullptr) return nullptr;
  for (list_node* n = list_begin(&tm->_task_list); n != list_end(&tm->_task_list); n = n->_next) {
    auto* t = static_cast<download_task*>(n->_data);
    if (t->_task_id == id) return t;
  }
  return nullptr;
}

const char* const kLocations =
    "    location /rate/ { alias @ROOT@/files/; limit_rate 200k; }\n"
    "    location /mirror/ { alias @ROOT@/files/; }\n"
    "    location /bad/ { alias @ROOT@/bad/; }\n";

class HubE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_NGINX(nginx);
    ASSERT_TRUE(hub.up());
    Timers::started.clear();
    const ds_timer_ops ops = {Timers::start, cancel_timer};
    pt_set_timer_ops(&ops);
    // On Wi-Fi a task takes more sources up to 2 MB/s (on an unknown network only to 15 KB/s).
    ob_test_set_net_type(OB_NET_TYPE_WIFI);
    engine = std::make_unique<Engine>(hub.settings(), true);
    ASSERT_TRUE(engine->up());
  }
  void TearDown() override {
    engine.reset();
    pt_set_timer_ops(nullptr);
    ob_test_set_net_type(OB_NET_TYPE_UNKNOWN);
  }
  std::string serve(const std::string& path, const std::string& data) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) ::mkdir(nginx.www(path.substr(0, slash)).c_str(), 0755);
    EXPECT_TRUE(nbtest::write_file(nginx.www(path), data));
    return nginx.www(path);
  }
  // Requests nginx logged for paths beginning with prefix.
  std::vector<nbtest::NginxRequest> logged(const std::string& prefix) {
    std::vector<nbtest::NginxRequest> out;
    for (const nbtest::NginxRequest& r : nginx.requests())
      if (r.uri.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  t_ko_task_info run_to_end(u32 id) {
    t_ko_task_info info{};
    EXPECT_TRUE(poll_board(id, finished, &info, 120000));
    return info;
  }
  void finish_and_check(u32 id, const std::string& name, const std::string& source) {
    const t_ko_task_info info = run_to_end(id);
    EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
    EXPECT_EQ(ko_stop_task(id), 0);
    EXPECT_EQ(ko_delete_task(id), 0);
    EXPECT_EQ(sha1sum(dir.file(name)), sha1sum(source));
  }
  u32 create_by_tcid(const std::string& data, const std::string& name) {
    const Ids ids = ids_of(data);
    u32 id = 0;
    const std::string d = dir.path();
    EXPECT_EQ(ko_create_new_task_by_tcid(reinterpret_cast<const u8*>(ids.cid.data()), data.size(),
                                         name.c_str(), static_cast<u32>(name.size()), d.c_str(),
                                         static_cast<u32>(d.size()), &id),
              0);
    return id;
  }

  nbtest::Nginx nginx{nbtest::NginxOptions{"", kLocations}};
  hubtest::FakeHub hub;
  std::unique_ptr<Engine> engine;
  nbtest::TempDir dir;
};

TEST_F(HubE2e, AUrlTaskTakesTheHubsMirrorOnlyFromTheRequeryOn) {
  const std::string data = random_bytes(64 * kMiB, 11);
  const std::string source = serve("files/big.bin", data);
  hub.script(found(data, {nginx.url("/mirror/big.bin")}));
  u32 id = 0;
  ASSERT_EQ(create_task(false, nginx.url("/rate/big.bin"), dir.path(), "big.bin", &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  // The hub confirms the file: the task leaves origin mode, and its CID comes from the hub.
  t_ko_task_info info{};
  ASSERT_TRUE(poll_board(id, [&](const t_ko_task_info& i) {
    bool out = false;
    nbtest::run_on_loop([&] {
      download_task* t = task_of(id);
      out = t != nullptr && pt_of(t)->_is_cid_ok && cm_get_origin_mode(&t->_connect_manager) == 0;
    }, 10);
    return out || finished(i);
  }, &info));
  ASSERT_EQ(info._task_status, static_cast<u32>(TASK_S_RUNNING));
  ASSERT_TRUE(poll_board(id, [](const t_ko_task_info& i) { return i._written_data_size > 0 || finished(i); }, &info));
  EXPECT_TRUE(logged("/mirror/").empty()) << "the mirror of the first answer was taken";

  // The re-query ticks (as every 120 s) until the task asks the hub again: a tick finds nothing
  // to do while the task still waits for a retried first answer on a loaded machine.
  const auto asked_by_cid = [&] {
    for (const hubtest::Request& q : hub.requests())
      if (q.at("cmd") == "2001" && q.at("f.query_type") != "0") return true;
    return false;
  };
  ASSERT_TRUE(poll_board(id, [&](const t_ko_task_info& i) {
    if (asked_by_cid() || finished(i)) return true;
    EXPECT_TRUE(Timers::tick_shub_requery(id)) << "the task keeps no re-query timer";
    return false;
  }, &info));
  finish_and_check(id, "big.bin", source);
  const std::vector<nbtest::NginxRequest> mirror = logged("/mirror/");
  const std::vector<nbtest::NginxRequest> origin = logged("/rate/");
  EXPECT_FALSE(mirror.empty());
  EXPECT_FALSE(origin.empty());
  for (const nbtest::NginxRequest& r : mirror) EXPECT_GE(r.range_start(), 0) << r.range;
  const std::vector<hubtest::Request> queries = hub.requests();
  ASSERT_GE(queries.size(), 2u);
  EXPECT_EQ(queries[0].at("f.query_type"), "0");  // by URL first
  EXPECT_EQ(queries[0].at("f.first"), nginx.url("/rate/big.bin"));
  bool by_cid = false;
  for (const hubtest::Request& q : queries) by_cid |= q.at("cmd") == "2001" && q.at("f.query_type") != "0";
  EXPECT_TRUE(by_cid) << "the re-query asks by content id";
}

TEST_F(HubE2e, AMirrorsCorruptBlocksAreCaughtByTheHubsHashesAndFetchedAgain) {
  const std::string data = random_bytes(8 * kMiB, 12);
  // Whatever ranges the corrupt mirror is given, each of its blocks has one byte wrong.
  std::string bad = data;
  for (size_t at = 1000; at < bad.size(); at += kBlockSize) bad[at] = static_cast<char>(bad[at] ^ 0x5A);
  const std::string source = serve("files/c.bin", data);
  serve("bad/c.bin", bad);
  hub.script(found(data, {nginx.url("/bad/c.bin"), nginx.url("/mirror/c.bin")}));
  const u32 id = create_by_tcid(data, "c.bin");
  ASSERT_EQ(ko_start_task(id), 0);
  u64 bad_bytes = 0;
  t_ko_task_info info{};
  ASSERT_TRUE(poll_board(id, [&](const t_ko_task_info& i) {
    nbtest::run_on_loop([&] {
      download_task* t = task_of(id);
      if (t != nullptr) bad_bytes = dm_get_report_para(&pt_of(t)->_data_manager)[16];
    }, 10);
    return finished(i);
  }, &info, 120000));
  EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << "failure " << info._failed_code;
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);
  EXPECT_EQ(sha1sum(dir.file("c.bin")), sha1sum(source));
  EXPECT_FALSE(logged("/bad/").empty());
  EXPECT_GE(bad_bytes, kBlockSize) << "no block of the corrupt mirror was caught";
}

TEST_F(HubE2e, AContentIdTaskDownloadsFromAMirrorAloneWhoseUrlHoldsASpace) {
  const std::string data = random_bytes(4 * kMiB + 777, 13);
  const std::string source = serve("mirror dir/m.bin", data);
  hub.script(found(data, {nginx.url("/mirror dir/m.bin")}));
  const u32 id = create_by_tcid(data, "m.bin");
  ASSERT_EQ(ko_start_task(id), 0);
  finish_and_check(id, "m.bin", source);
  const std::vector<nbtest::NginxRequest> got = logged("/mirror%20dir/m.bin");
  EXPECT_FALSE(got.empty());
  for (const nbtest::NginxRequest& r : nginx.requests()) {
    EXPECT_EQ(r.uri, "/mirror%20dir/m.bin");
    EXPECT_TRUE(r.status == 200 || r.status == 206) << r.status;
  }
  const std::vector<hubtest::Request> queries = hub.requests();
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0].at("f.query_type"), "1");
  EXPECT_EQ(queries[0].at("f.first"), "http://127.0.0.1");
}

TEST_F(HubE2e, ASmallFileCompletesOnceTheHubFindsNothing) {
  const std::string data = random_bytes(10 << 10, 14);
  const std::string source = serve("files/s.bin", data);
  hub.script(R"({"2001": [{"flag": 0}]})");
  u32 id = 0;
  ASSERT_EQ(create_task(false, nginx.url("/mirror/s.bin"), dir.path(), "s.bin", &id), 0);
  ASSERT_EQ(ko_start_task(id), 0);
  finish_and_check(id, "s.bin", source);
  const std::vector<hubtest::Request> queries = hub.requests();
  ASSERT_FALSE(queries.empty());
  for (const hubtest::Request& q : queries) EXPECT_EQ(q.at("cmd"), "2001");
}

}  // namespace

// A BitTorrent task on the running engine asks the fake hub on 127.0.0.1 for its file's content
// ids as the file opens: the request carries the info hash and the file index, and the scripted
// 4002 answers give the file's query state (the failed one asked again 120 s later on the test
// clock).
#include <string>
#include <vector>

#include "../res_query/hub_fixture.h"
#include "bt_engine_fixture.h"
#include "bt_download/bt_accelerate.h"
#include "bt_download/bt_task.h"
#include "res_query/res_query_test.h"
#include "torrent_builder.h"

namespace {

const std::string kCid(40, '1');
const std::string kGcid(40, '2');

class BtHubEngineTest : public bttest::BtEngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.up());
    BtEngineTest::SetUp();
  }
  int seed() override {
    res_query_test_seam(0);  // the engine's hubs are the fake's, not the offline seam
    for (const auto& [key, value] : hub_.settings()) {
      settings_set_str_item(key.c_str(), value.c_str());
    }
    return 0;
  }
  // The chosen file's record (on the loop thread).
  bt_file_info* file0() {
    bt_task* bt = task();
    return bt != nullptr ? bt_find_file_info(bt, 0) : nullptr;
  }
  std::vector<hubtest::Request> bt_info_requests() const {
    std::vector<hubtest::Request> out;
    for (const hubtest::Request& r : hub_.requests()) {
      if (r.at("cmd") == "4001") out.push_back(r);
    }
    return out;
  }

  hubtest::FakeHub hub_;
};

TEST_F(BtHubEngineTest, TheHubsAnswerGivesTheFilesQueryState) {
  const struct {
    const char* name;
    std::string answer;
    u32 state;
    u32 has_record;
  } cases[] = {
      {"the ids", R"({"result": 1, "has_info": 1, "size": 40000, "cid": ")" + kCid +
                      R"(", "gcid": ")" + kGcid + R"(", "block_size": 65536, "level": 1,
                      "value": 42, "bcids": ")" + std::string(40, '3') + R"("})",
       BT_QUERY_SUCCESS, 1},
      {"no size", R"({"result": 1, "has_info": 1, "size": 0, "cid": ")" + kCid + R"("})",
       BT_QUERY_STOPPED, 0},
      {"nothing found", R"({"result": 0})", BT_QUERY_FAILED, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.script(R"({"4001": [)" + c.answer + "]}");
    const std::string torrent = torrenttest::multi_torrent("t" + std::to_string(++n), {{{"a"}, 40000}}, 32768);
    const std::string seed = dir.file("t" + std::to_string(n) + ".torrent");
    ASSERT_TRUE(nbtest::write_file(seed, torrent));
    const size_t asked = bt_info_requests().size();
    const u32 id = start_bt(seed);
    ASSERT_TRUE(advance_until(
        [&] {
          const bt_file_info* f = file0();
          return f != nullptr && f->_query_result > BT_QUERY_RUNNING;
        },
        30));
    engine->run([&] {
      EXPECT_EQ(file0()->_query_result, c.state);
      EXPECT_EQ(file0()->_has_record, c.has_record);
    });
    const std::vector<hubtest::Request> requests = bt_info_requests();
    ASSERT_EQ(requests.size(), asked + 1);
    EXPECT_EQ(requests.back().at("f.info_hash"),
              hubtest::hex_of(torrenttest::info_hash_of(torrent)));
    EXPECT_EQ(requests.back().at("f.file_index"), "0");
    if (c.state == BT_QUERY_FAILED) {
      engine->run([&] { EXPECT_EQ(file0()->_error_code, static_cast<u32>(BT_QUERY_ERR_CODE)); });
      ob_test_clock_advance(BT_HUB_RETRY_MS - 5000);
      engine->wait_until([] { return false; }, 200);  // the loop runs its timers
      EXPECT_EQ(bt_info_requests().size(), asked + 1) << "asked again before 120 s";
      EXPECT_TRUE(advance_until([&] { return bt_info_requests().size() == asked + 2; }, 10));
    }
    ASSERT_EQ(task_call(tm_stop_task, id), 0);
    ASSERT_EQ(task_call(tm_delete_task, id), 0);
  }
}

}  // namespace

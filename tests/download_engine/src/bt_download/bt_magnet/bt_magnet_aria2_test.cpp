// A magnet task on the running engine that knows only the info hash and the tracker's URL:
// Debian's opentracker on 127.0.0.1 (the info hash on its whitelist) introduces an aria2 seeder
// that names itself a uT client; the task fetches the metadata from it, turns into a BitTorrent
// task and downloads every file byte-identical.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../bt_aria2_fixture.h"
#include "bt_download/bt_magnet/bt_magnet_task.h"
#include "bt_download/bt_task.h"

namespace {

class MagnetAria2Test : public bttest::Aria2Swarm {
 protected:
  void SetUp() override {
    SetUpSwarm({{"a.bin", 70000}, {"sub/b.bin", 400001}, {"c.bin", 33333}}, 15);
  }
};

TEST_F(MagnetAria2Test, MetadataFromAria2BecomesTheDownload) {
  BTTEST_REQUIRE(swarm_.start_seeder({"--peer-id-prefix=-UT3000-"}));
  const std::string url = swarm_.tracker().announce_url();
  download_task* task = nullptr;
  engine->run([&] {
    const char* urls[] = {url.c_str()};
    bt_magnet_task* magnet = nullptr;
    // The directory as a user may give it, without its "/".
    ASSERT_EQ(bmt_create_task(&magnet, reinterpret_cast<const u8*>(swarm_.hash_.data()), urls, 1, data_dir_.c_str(),
                              "fetched.torrent"),
              0);
    ASSERT_EQ(bt_create_task(&task), 0);
    ASSERT_EQ(bt_init_magnet_task(task, magnet, 5), 0);
    ASSERT_EQ(bt_start_task(task), 0);
  });
  ASSERT_NE(task, nullptr);
  // The task manager does not hold this task: the test gives it its refresh and, once it is a
  // BitTorrent task, its data manager's second.
  u32 status = TASK_S_RUNNING;
  bool converted = false;
  for (int i = 0; i < 480 && status != TASK_S_SUCCESS && status != TASK_S_FAILED; ++i) {
    engine->run([&] {
      bt_update_info(task);
      status = task->_task_status;
      converted = bt_of(task)->_magnet_task == nullptr;
      if (converted && status == TASK_S_RUNNING) bdm_on_time(&bt_of(task)->_data_manager);
    });
    engine->wait_until([] { return false; }, 250);
  }
  ASSERT_EQ(status, static_cast<u32>(TASK_S_SUCCESS)) << "converted " << converted << " code " << task->_failed_code;
  const std::string torrent = nbtest::read_file(data_dir_ + "/fetched.torrent");
  EXPECT_EQ(torrent.rfind("d8:announce" + std::to_string(url.size() + 1) + ":" + url + ";4:info", 0), 0u);
  EXPECT_EQ(bttest::info_hash_of(torrent), swarm_.hash_);
  engine->run([&] {
    bt_stop_task(task);
    EXPECT_EQ(bt_delete_task(task), DM_ERR_DEFERRED);
  });
  ASSERT_EQ(std::remove((data_dir_ + "/fetched.torrent").c_str()), 0);
  wait_only_content();
  swarm_.expect_files_intact(data_dir_);
}

}  // namespace

// BitTorrent downloads on the running engine from an aria2 seeder that Debian's opentracker on
// 127.0.0.1 introduces: torrents made by mktorrent, every file chosen; the files arrive
// byte-identical, nothing of the task's own files is left beside them, the board's percent only
// rises.
#include <string>
#include <vector>

#include "bt_aria2_fixture.h"

namespace {

struct Content {
  const char* name;
  bttest::SwarmFiles files;  // one entry: a single-file torrent
  int piece_log2;
};

class BtAria2Test : public bttest::Aria2Swarm, public ::testing::WithParamInterface<Content> {
 protected:
  void SetUp() override { SetUpSwarm(GetParam().files, GetParam().piece_log2); }
};

TEST_P(BtAria2Test, EveryFileArrivesByteIdentical) {
  BTTEST_REQUIRE(swarm_.start_seeder());
  const u32 id = create_task();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(task_call(tm_start_task, id), 0);
  std::vector<u32> percent(GetParam().files.size(), 0);
  ASSERT_TRUE(wait_success(id, &percent)) << "status " << status(id);
  for (u32 p : percent) EXPECT_EQ(p, 100u);
  ASSERT_EQ(task_call(tm_stop_task, id), 0);
  ASSERT_EQ(task_call(tm_delete_task, id), 0);
  swarm_.expect_files_intact(data_dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Torrents, BtAria2Test,
    ::testing::Values(Content{"SingleFile", {{"one.bin", 1500000}}, 15},
                      Content{"ThreeFiles", {{"a.bin", 70000}, {"sub/b.bin", 400001}, {"c.bin", 33333}}, 15}),
    [](const ::testing::TestParamInfo<Content>& info) { return std::string(info.param.name); });

}  // namespace

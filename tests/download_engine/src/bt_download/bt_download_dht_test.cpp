// A BitTorrent download whose only way to its seeder is the DHT, everything on 127.0.0.1: one
// node (a libtorrent session, or the tests' own Python node) holds the announce of an aria2
// seeder; the torrent has no trackers and its "nodes" name that node. The engine starts with an
// empty boot list, finds the seeder through the node and the file arrives byte-identical.
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "bt_engine_fixture.h"
#include "bt_download/bt_define.h"
#include "bt_download/bt_task.h"
#include "common/sha1.h"

namespace {

std::string digest(const std::string& bytes) {
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
  u8 out[20];
  sha1_finish(&ctx, out);
  return std::string(reinterpret_cast<const char*>(out), 20);
}

struct Node {
  const char* name;
  bool python;  // the tests' own node in place of a libtorrent session
};

class BtDhtTest : public tmtest::TmEngine, public ::testing::WithParamInterface<Node> {
 protected:
  void SetUp() override {
    const std::string need = GetParam().python ? "true" : "/usr/bin/python3 -c 'import libtorrent' 2>/dev/null";
    if (nbtest::run_command(need + " && command -v aria2c >/dev/null && echo yes") != "yes\n")
      GTEST_SKIP() << "python3-libtorrent or aria2c is not installed (scripts/install-deps.sh installs them)";
    swarm_dir_ = dir.path() + "/swarm";
    data_dir_ = dir.path() + "/data";
    ASSERT_EQ(mkdir(swarm_dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data_dir_.c_str(), 0755), 0);
    std::vector<std::string> argv{
        "/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/res_query/dk_res_query/dht_swarm.py",
        swarm_dir_, "700000"};
    if (GetParam().python) argv.push_back("--python-node");
    swarm_ = std::make_unique<nbtest::HelperProcess>(argv);
    ASSERT_TRUE(swarm_->wait_ready(70000)) << swarm_->ready_words();
    TmEngine::SetUp();
  }
  void TearDown() override {
    TmEngine::TearDown();
    swarm_.reset();
  }

  std::string swarm_dir_, data_dir_;
  std::unique_ptr<nbtest::HelperProcess> swarm_;
};

TEST_P(BtDhtTest, ATorrentWithoutTrackersDownloadsFromASeederFoundThroughTheDht) {
  const std::string torrent = swarm_dir_ + "/file.torrent";
  const u32 id = bttest::create_bt(torrent, data_dir_ + "/", {0});
  ASSERT_NE(id, 0u);
  ASSERT_EQ(task_call(tm_start_task, id), 0);
  u32 status = 99;
  for (int i = 0; i < 1200 && status != TASK_S_SUCCESS && status != TASK_S_FAILED; ++i) {
    t_ko_task_info info{};
    status = tm_get_task_info(id, &info) == 0 ? info._task_status : 99;
    if (status != TASK_S_SUCCESS) engine->wait_until([] { return false; }, 100);
  }
  ASSERT_EQ(status, static_cast<u32>(TASK_S_SUCCESS));
  ASSERT_EQ(task_call(tm_stop_task, id), 0);
  ASSERT_EQ(task_call(tm_delete_task, id), 0);
  EXPECT_EQ(digest(nbtest::read_file(data_dir_ + "/file.bin")), digest(nbtest::read_file(swarm_dir_ + "/seed/file.bin")));
}

INSTANTIATE_TEST_SUITE_P(Nodes, BtDhtTest, ::testing::Values(Node{"LibtorrentNode", false}, Node{"PythonNode", true}),
                         [](const ::testing::TestParamInfo<Node>& info) { return std::string(info.param.name); });

}  // namespace

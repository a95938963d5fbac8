// A BitTorrent download from several scripted peers that all have every piece, on the running
// engine, the peers introduced by Debian's opentracker on 127.0.0.1: the dispatcher shares the
// missing units out between the pipes, so each block is asked for about once (a pipe's units
// are not handed to the other pipes while it fetches them), and the file arrives intact.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bt_aria2_fixture.h"

namespace {

using bttest::hex;

constexpr u64 kSize = 4u << 20;  // 256 blocks of 16 KiB
constexpr u32 kBlock = 16384;
constexpr int kPieceLog2 = 15;
constexpr int kPeers = 4;

class BtSeveralPeersTest : public bttest::Aria2Swarm {
 protected:
  void SetUp() override { SetUpSwarm({{"one.bin", kSize}}, kPieceLog2, true); }
};

TEST_F(BtSeveralPeersTest, EachBlockIsAskedForAboutOnce) {
  std::vector<std::unique_ptr<nbtest::HelperProcess>> peers;
  std::vector<std::string> logs;
  for (int i = 0; i < kPeers; ++i) {
    logs.push_back(dir.file("peer" + std::to_string(i) + ".log"));
    peers.push_back(std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        "/usr/bin/python3", nbtest::source_dir() + "/tests/download_engine/src/bt_download/bt_data_pipe/bt_scripted_peer.py",
        logs.back(), hex(swarm_.hash_), std::to_string(1u << kPieceLog2), std::to_string(kSize), "hs", "bitfield=all",
        "wait=interested", "unchoke", "serve=all"}));
    ASSERT_TRUE(peers.back()->wait_ready());
    bool ok = false;
    const std::string id = "-SP0001-scripted000" + std::to_string(i);
    swarm_.tracker().announce(hex(swarm_.hash_), id, peers.back()->ready_port(), "started", &ok);
    ASSERT_TRUE(ok);
  }
  const u32 id = create_task();
  ASSERT_NE(id, 0u);
  std::vector<u32> percent;
  ASSERT_NO_FATAL_FAILURE(download_then_delete(id, &percent));
  wait_only_content();
  swarm_.expect_files_intact(data_dir_);

  // Every block asked for at least once; in all hardly more requests than blocks (the last
  // few units may be raced by two pipes at the end).
  size_t requests = 0;
  std::vector<int> asked(kSize / kBlock, 0);
  std::string per_peer;
  for (const std::string& log : logs) {
    size_t mine = 0;
    for (const std::string& line : nbtest::read_lines(log)) {
      u32 index = 0, begin = 0, length = 0;
      if (std::sscanf(line.c_str(), "request %u %u %u", &index, &begin, &length) != 3) continue;
      ++mine;
      const u64 block = ((u64{index} << kPieceLog2) + begin) / kBlock;
      ASSERT_LT(block, asked.size()) << line;
      ++asked[block];
    }
    requests += mine;
    per_peer += " " + std::to_string(mine);
  }
  size_t twice = 0;
  for (int n : asked) twice += n > 1 ? 1 : 0;
  std::printf("%zu requests for %zu blocks, %zu blocks asked more than once; per peer:%s\n", requests, asked.size(),
              twice, per_peer.c_str());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 0), 0) << "blocks never asked for";
  EXPECT_LE(requests, asked.size() + asked.size() / 16)
      << requests << " requests for " << asked.size() << " blocks (" << twice << " asked more than once; per peer:"
      << per_peer << ")";
}

}  // namespace

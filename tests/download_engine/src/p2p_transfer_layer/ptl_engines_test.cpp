// Whole engines side by side: each binds its sockets through the bind seam on free ports of
// 127.0.0.1 and registers with the fake SN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "ptl_harness.h"

namespace {

using namespace ptltest;

std::string peer_tool() {
  const char* build = getenv("NB_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/download_engine/src/p2p_transfer_layer/ptl_peer";
}

struct Peer {
  std::unique_ptr<nbtest::HelperProcess> proc;
  u16 udp = 0;
  std::string peerid;
};

TEST(PtlEngines, TwoEnginesStartedAtOnceBothBindAndRegister) {
  nbtest::TempDir dir;
  FakeSn sn(dir);
  if (!sn.up()) GTEST_SKIP() << "the fake SN server did not start";
  const std::string where = "127.0.0.1:" + std::to_string(sn.port());
  Peer peers[2];
  const char* macs[2] = {"020000000011", "020000000012"};
  for (int i = 0; i < 2; ++i) {
    peers[i].proc = std::make_unique<nbtest::HelperProcess>(std::vector<std::string>{
        peer_tool(), "--dir", dir.path(), "--sn", where, "--mac", macs[i], "--wifi"});
  }
  for (Peer& p : peers) {
    ASSERT_TRUE(p.proc->wait_ready(20000));
    std::istringstream words(p.proc->ready_words());
    int udp = 0, tcp = 0;
    words >> udp >> tcp >> p.peerid;
    p.udp = static_cast<u16>(udp);
    EXPECT_NE(p.udp, 0);
  }
  EXPECT_NE(peers[0].udp, peers[1].udp);
  EXPECT_EQ(peers[0].peerid, "020000000011003V");
  EXPECT_EQ(peers[1].peerid, "020000000012003V");
  // Each sent get my SN from its own port, and once answered pinged its SN from there.
  auto ports_of = [&](int code) {
    std::set<u16> ports;
    for (const SnLine& l : sn.received(code)) ports.insert(l.port);
    return ports;
  };
  const std::set<u16> both{peers[0].udp, peers[1].udp};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ports_of(2) != both && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ports_of(1), both);
  EXPECT_EQ(ports_of(2), both);
  for (const SnLine& l : sn.received(1)) EXPECT_EQ(l.length, 29u);
}

}  // namespace

// Whole engines side by side: each binds its sockets through the bind seam on free ports of
// 127.0.0.1 and registers with the fake SN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/sha1.h"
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

// Lines of a running helper's --out file that start with prefix, once count of them are there
// (or the time runs out).
std::vector<std::string> lines_from(const std::string& path, const std::string& prefix, size_t count,
                                    int timeout_s = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::vector<std::string> found;
  while (std::chrono::steady_clock::now() < until) {
    found.clear();
    for (const std::string& l : nbtest::read_lines(path))
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

// A second engine connects to the first by each connection type and sends a file over the
// device it got. Both run on 127.0.0.1; a private --local-ip makes an engine judge itself behind
// a NAT, so that punching and the brokers run their whole exchange through the fake SN.
TEST(PtlEngines, ASecondEngineConnectsByEachTypeAndTheStreamArrivesIntact) {
  nbtest::TempDir dir;
  FakeSn sn(dir);
  if (!sn.up()) GTEST_SKIP() << "the fake SN server did not start";
  const std::string sn_at = "127.0.0.1:" + std::to_string(sn.port());
  std::string data(20u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(nbtest::write_file(dir.file("data.bin"), data));
  sha1_context ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()));
  u8 sum[SHA1_DIGEST_SIZE];
  sha1_finish(&ctx, sum);
  std::string digest;
  for (u8 b : sum) digest += hex(std::string(1, static_cast<char>(b)));

  const char* kPublic = "127.0.0.1";
  struct Case {
    const char* name;
    const char* receiver_ip;  // the address each engine believes it has
    const char* sender_ip;
    const char* capability;   // the receiver as the sender sees it
    const char* connected;
    const char* accepted;
  } const cases[] = {
      {"TCP", kPublic, kPublic, "0", "connected 3", "accepted 2 1"},
      {"UDT", kPublic, kPublic, "64", "connected 5", "accepted 4 2"},
      {"hole punching", "192.168.1.5", "192.168.2.5", "65", "connected 7", "accepted 6 2"},
      {"UDP broker", "192.168.1.5", kPublic, "65", "connected 9", "accepted 8 2"},
      {"TCP broker", "192.168.1.5", kPublic, "1", "connected 11", "accepted 10 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::string tag = std::to_string(n);
    const std::string received_out = dir.file("receiver" + tag + ".out");
    nbtest::HelperProcess receiver({peer_tool(), "--dir", dir.path(), "--sn", sn_at, "--wifi",
                                    "--local-ip", c.receiver_ip, "--receive", "--out", received_out,
                                    "--mac", "0200000000a" + tag});
    ASSERT_TRUE(receiver.wait_ready(20000)) << c.name;
    std::istringstream words(receiver.ready_words());
    int udp = 0, tcp = 0;
    std::string peerid;
    words >> udp >> tcp >> peerid;
    ASSERT_NE(udp, 0) << c.name;
    ASSERT_NE(tcp, 0) << c.name;
    // The receiver is known to the SN before anyone asks for it.
    auto registered = [&] {
      for (const SnLine& l : sn.received(2))
        if (l.port == udp) return true;
      return false;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!registered() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(registered()) << c.name;
    const std::string sent_out = dir.file("sender" + tag + ".out");
    nbtest::HelperProcess sender({peer_tool(), "--dir", dir.path(), "--sn", sn_at, "--wifi",
                                  "--local-ip", c.sender_ip, "--mac", "0200000000b" + tag, "--out",
                                  sent_out, "--send", dir.file("data.bin"), "--to",
                                  "127.0.0.1:" + std::to_string(udp), "--tcp-port", std::to_string(tcp),
                                  "--to-peerid", peerid, "--capability", c.capability});
    ASSERT_TRUE(sender.wait_ready(20000)) << c.name;
    EXPECT_EQ(lines_from(sent_out, "connected ", 1), std::vector<std::string>{c.connected}) << c.name;
    EXPECT_EQ(lines_from(received_out, "accepted ", 1), std::vector<std::string>{c.accepted}) << c.name;
    EXPECT_EQ(lines_from(received_out, "received ", 1),
              std::vector<std::string>{"received " + std::to_string(data.size()) + " " + digest})
        << c.name;
  }
}

}  // namespace

// UDT streams between two processes (the ptl_peer tool at both ends): 50 MiB arrive intact,
// without loss, with 1 % and 5 % of the DATA packets dropped and with reordering; processes
// started together draw different ports and sequence bases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "../ptl_harness.h"

namespace {

using namespace ptltest;

struct Ready {
  int udp = 0;
  std::string peerid;
  unsigned counter = 0;
  unsigned long base = 0;
};

Ready ready_of(const nbtest::HelperProcess& p) {
  Ready r;
  int tcp = 0;
  std::istringstream(p.ready_words()) >> r.udp >> tcp >> r.peerid >> r.counter >> r.base;
  return r;
}

TEST(UdtStream, FiftyMebibytesArriveIntactWithLossAndReordering) {
  nbtest::TempDir dir;
  std::string data(50u << 20, '\0');
  std::mt19937_64 random(20240611);
  for (size_t i = 0; i < data.size(); i += 8) {
    const u64 v = random();
    std::memcpy(&data[i], &v, 8);
  }
  ASSERT_TRUE(nbtest::write_file(dir.file("data.bin"), data));
  const std::string digest = sha1_hex(data);

  // The receiver prints one line per stream to a file, read while it runs.
  const std::string out = dir.file("receiver.out");
  nbtest::HelperProcess receiver(
      {peer_tool(), "--dir", dir.path(), "--receive", "--out", out, "--mac", "020000000031"});
  ASSERT_TRUE(receiver.wait_ready(20000));
  const Ready r = ready_of(receiver);
  ASSERT_NE(r.udp, 0);
  ASSERT_EQ(r.peerid, "020000000031003V");

  struct Scenario {
    const char* name;
    std::vector<std::string> shim;
  } const scenarios[] = {
      {"no loss", {}},
      {"1 % loss", {"--drop-per-mille", "10", "--seed", "11"}},
      {"5 % loss", {"--drop-per-mille", "50", "--seed", "12"}},
      {"reordering", {"--hold-every", "5", "--hold-for", "3"}},
  };
  std::vector<std::unique_ptr<nbtest::HelperProcess>> senders;
  int mac = 0x41;
  for (const Scenario& s : scenarios) {
    char mac_text[13];
    snprintf(mac_text, sizeof mac_text, "0200000000%02x", mac++);
    std::vector<std::string> argv = {peer_tool(), "--dir", dir.path(), "--mac", mac_text,
                                     "--send", dir.file("data.bin"), "--to",
                                     "127.0.0.1:" + std::to_string(r.udp), "--to-peerid", r.peerid};
    argv.insert(argv.end(), s.shim.begin(), s.shim.end());
    senders.push_back(std::make_unique<nbtest::HelperProcess>(argv));
  }
  // Started together, they drew different ports and sequence bases.
  std::set<std::pair<unsigned, unsigned long>> drawn{{r.counter, r.base}};
  for (auto& s : senders) {
    ASSERT_TRUE(s->wait_ready(20000));
    const Ready sr = ready_of(*s);
    drawn.insert({sr.counter, sr.base});
  }
  EXPECT_EQ(drawn.size(), senders.size() + 1);

  const std::vector<std::string> received = lines_from(out, "received ", senders.size(), 250);
  ASSERT_EQ(received.size(), senders.size());
  for (const std::string& l : received) EXPECT_EQ(l, "received " + std::to_string(data.size()) + " " + digest);
}

}  // namespace

// Two engines behind real NAT routers (the namespace testbed of tests/support/nat_testbed.sh):
// each scenario starts the fake SN on the testbed's "internet", a receiving engine behind nat1
// and a sending engine behind nat2 or on the public host, and checks the connection type both
// sides saw and the 20 MiB that crossed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nb_netns.h"
#include "ptl_harness.h"

namespace {

using namespace ptltest;
using nbtest::NatTestbed;

struct Scenario {
  const char* name;
  bool fully_random;        // nat1 gives every mapping a new port
  bool callee_unreachable;  // the SN answers ICALLSOMEONE for the receiver with result 0
  const char* sender_ns;    // "lan2" (behind nat2) or "pub"
  const char* capability;   // the receiver as the sender sees it
  const char* connected;    // the sender's line
  const char* accepted;     // the receiver's line; nullptr when nothing may arrive
};

constexpr const char* kReceiverMac = "020000000021";
constexpr const char* kReceiverId = "020000000021003V";

class PtlTestbed : public ::testing::TestWithParam<Scenario> {};

// Waits (real time, up to 20 s) until the SN has had a ping from that peer id.
bool pinged(const FakeSn& sn, const std::string& peerid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    for (const SnLine& l : sn.received(2))
      if (l.bytes.size() >= 25 && l.bytes.substr(9, 16) == peerid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

TEST_P(PtlTestbed, TheSenderGetsItsTypeAndTheStreamArrivesIntact) {
  const Scenario& c = GetParam();
  NatTestbed bed(c.fully_random);
  NBTEST_REQUIRE_NAT_TESTBED(bed);
  nbtest::TempDir dir;
  std::vector<std::string> sn_args{"--bind", NatTestbed::kInet};
  if (c.callee_unreachable) {
    sn_args.push_back("--unreachable");
    sn_args.push_back(kReceiverId);
  }
  FakeSn sn(dir, bed.in("inet", {}), sn_args);
  ASSERT_TRUE(sn.up()) << "the fake SN did not start in the testbed";
  const std::string sn_at = std::string(NatTestbed::kInet) + ":" + std::to_string(sn.port());

  std::string data(20u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 7);
  ASSERT_TRUE(nbtest::write_file(dir.file("data.bin"), data));

  const std::string received_out = dir.file("receiver.out");
  nbtest::HelperProcess receiver(bed.in(
      "lan1", {peer_tool(), "--dir", dir.path(), "--sn", sn_at, "--wifi", "--bind", NatTestbed::kLan1,
               "--receive", "--out", received_out, "--mac", kReceiverMac}));
  ASSERT_TRUE(receiver.wait_ready(20000));
  std::istringstream words(receiver.ready_words());
  int udp = 0, tcp = 0;
  std::string peerid;
  words >> udp >> tcp >> peerid;
  ASSERT_EQ(peerid, kReceiverId);
  // The receiver pinged the SN (through nat1) before anyone asks for it.
  ASSERT_TRUE(pinged(sn, peerid));

  const std::string sender_ip = std::string(c.sender_ns) == "pub" ? NatTestbed::kPub : NatTestbed::kLan2;
  const std::string sent_out = dir.file("sender.out");
  nbtest::HelperProcess sender(bed.in(
      c.sender_ns, {peer_tool(), "--dir", dir.path(), "--sn", sn_at, "--wifi", "--bind", sender_ip,
                    "--mac", "020000000022", "--out", sent_out, "--send", dir.file("data.bin"), "--to",
                    std::string(NatTestbed::kNat1) + ":" + std::to_string(udp), "--tcp-port",
                    std::to_string(tcp), "--to-peerid", peerid, "--capability", c.capability}));
  ASSERT_TRUE(sender.wait_ready(20000));
  // Punching that cannot succeed ends after its ten SYN rounds of 4 s.
  const std::vector<std::string> outcome = lines_from(sent_out, "connect", 1, 120);
  ASSERT_EQ(outcome, std::vector<std::string>{c.connected});
  if (c.accepted == nullptr) {
    for (const std::string& l : nbtest::read_lines(received_out)) EXPECT_NE(l.rfind("accepted ", 0), 0u) << l;
    // Why it failed: the SN's answer to ICALLSOMEONE says whether the callee could be called.
    std::vector<int> results;
    for (const SnLine& l : sn.lines())
      if (l.direction == "sent" && l.code == 252 && l.bytes.size() > 45) results.push_back(l.bytes[45]);
    EXPECT_EQ(results, std::vector<int>{c.callee_unreachable ? 0 : 1});
    return;
  }
  EXPECT_EQ(lines_from(received_out, "accepted ", 1), std::vector<std::string>{c.accepted});
  EXPECT_EQ(lines_from(received_out, "received ", 1),
            std::vector<std::string>{"received " + std::to_string(data.size()) + " " + sha1_hex(data)});
}

// A NATed engine fetches a file through its P2P pipe from a seeding engine behind the other NAT:
// the pipe's device is punched (type 7), and the units arrive intact.
TEST(PtlTestbedPipe, AnEngineBehindOneNatDownloadsFromASeederBehindTheOther) {
  NatTestbed bed;
  NBTEST_REQUIRE_NAT_TESTBED(bed);
  nbtest::TempDir dir;
  FakeSn sn(dir, bed.in("inet", {}), {"--bind", NatTestbed::kInet});
  ASSERT_TRUE(sn.up());
  const std::string sn_at = std::string(NatTestbed::kInet) + ":" + std::to_string(sn.port());
  const u64 size = 3u << 20;
  std::string data(size, '\0');
  for (u64 i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761ull) >> 13);

  const std::string seeder_out = dir.file("seeder.out");
  nbtest::HelperProcess seeder(bed.in("lan1", {peer_tool(), "--dir", dir.path(), "--sn", sn_at, "--wifi", "--bind",
                                               NatTestbed::kLan1, "--serve", std::to_string(size), "--out",
                                               seeder_out, "--mac", kReceiverMac}));
  ASSERT_TRUE(seeder.wait_ready(20000));
  std::istringstream words(seeder.ready_words());
  int udp = 0, tcp = 0;
  std::string peerid;
  words >> udp >> tcp >> peerid;
  ASSERT_TRUE(pinged(sn, peerid));

  const std::string fetched_out = dir.file("fetcher.out");
  nbtest::HelperProcess fetcher(bed.in(
      "lan2", {peer_tool(), "--dir", dir.path(), "--sn", sn_at, "--wifi", "--bind", NatTestbed::kLan2, "--mac",
               "020000000022", "--out", fetched_out, "--fetch", std::to_string(size), "--to",
               std::string(NatTestbed::kNat1) + ":" + std::to_string(udp), "--tcp-port", std::to_string(tcp),
               "--to-peerid", peerid, "--capability", "65"}));
  ASSERT_TRUE(fetcher.wait_ready(20000));
  EXPECT_EQ(lines_from(fetched_out, "fetch", 1, 120),
            std::vector<std::string>{"fetched " + std::to_string(size) + " " + sha1_hex(data)});
  EXPECT_EQ(lines_from(seeder_out, "seeding ", 1), std::vector<std::string>{"seeding 6 2"});
}

INSTANTIATE_TEST_SUITE_P(
    NatScenarios, PtlTestbed,
    ::testing::Values(
        Scenario{"HolePunchingBetweenTwoNats", false, false, "lan2", "65", "connected 7", "accepted 6 2"},
        Scenario{"UdpBrokerFromThePublicHost", false, false, "pub", "65", "connected 9", "accepted 8 2"},
        Scenario{"TcpBrokerFromThePublicHost", false, false, "pub", "1", "connected 11", "accepted 10 1"},
        Scenario{"FullyRandomMasqueradeDefeatsPunching", true, false, "lan2", "65", "connect failed 11279",
                 nullptr},
        Scenario{"UnreachableCallee", false, true, "lan2", "65", "connect failed 11279", nullptr}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace

// Two engines (emule_udt_peer) with their own user hashes register with the fake NAT server,
// traverse to each other through it and move 20 MiB both ways over eMule UDT intact: on
// loopback, and behind the two NAT routers of the namespace testbed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nb_netns.h"
#include "nb_test_support.h"
#include "../../p2p_transfer_layer/ptl_harness.h"

namespace {

const std::string kHashA = "0102030405" "0e" "0708090a0b0c0d0e" "6f" "10";
const std::string kHashB = "a1a2a3a4a5" "0e" "a7a8a9aaabacadae" "6f" "b0";
constexpr u64 kSize = 20ull << 20;

std::string tool() {
  const char* build = getenv("NB_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/download_engine/src/emule/emule_transfer_layer/emule_udt_peer";
}

// Both ends' results: what each sent arrived whole at the other, and both synced through the
// server. `in` wraps a command (a namespace, or nothing on loopback).
void transfer(const std::string& nat_host, const std::function<std::vector<std::string>(const std::string&, std::vector<std::string>)>& in) {
  nbtest::TempDir dir;
  std::vector<std::string> nat_argv{"python3", nbtest::source_dir() + "/tests/download_engine/src/emule/emule_transfer_layer/fake_nat_server.py",
                                    dir.file("nat.log"), "--host", nat_host};
  nbtest::HelperProcess nat(in("inet", nat_argv));
  ASSERT_TRUE(nat.wait_ready());
  const std::string port = std::to_string(nat.ready_port());
  auto peer = [&](const std::string& where, const std::string& own, const std::string& other, const std::string& out) {
    return std::make_unique<nbtest::HelperProcess>(in(where, {tool(), "--userid", own, "--peer", other, "--nat-host", nat_host,
                                                              "--nat", port, "--size", std::to_string(kSize), "--out",
                                                              dir.file(out)}));
  };
  auto a = peer("lan1", kHashA, kHashB, "a.out");
  auto b = peer("lan2", kHashB, kHashA, "b.out");
  ASSERT_TRUE(a->wait_ready(20000));
  ASSERT_TRUE(b->wait_ready(20000));
  const auto a_got = ptltest::lines_from(dir.file("a.out"), "received", 1, 240);
  const auto b_got = ptltest::lines_from(dir.file("b.out"), "received", 1, 240);
  ASSERT_EQ(a_got.size(), 1u) << nbtest::read_file(dir.file("a.out"));
  ASSERT_EQ(b_got.size(), 1u) << nbtest::read_file(dir.file("b.out"));
  const auto a_sent = ptltest::lines_from(dir.file("a.out"), "sent", 1, 5);
  const auto b_sent = ptltest::lines_from(dir.file("b.out"), "sent", 1, 5);
  ASSERT_EQ(a_sent.size(), 1u);
  ASSERT_EQ(b_sent.size(), 1u);
  // "received LENGTH SHA1 ...": what one sent is what the other received.
  EXPECT_EQ(a_got[0].substr(0, 9 + 8 + 1 + 40), "received " + std::to_string(kSize) + " " + b_sent[0].substr(5, 40));
  EXPECT_EQ(b_got[0].substr(0, 9 + 8 + 1 + 40), "received " + std::to_string(kSize) + " " + a_sent[0].substr(5, 40));
  EXPECT_NE(a_sent[0], b_sent[0]);
  EXPECT_EQ(ptltest::lines_from(dir.file("a.out"), "closed", 1, 20).size(), 1u);
  size_t registers = 0, syncs = 0;
  for (const std::string& l : nbtest::read_lines(dir.file("nat.log"))) {
    registers += l.rfind("e4 ", 0) == 0;
    syncs += l.rfind("e9 ", 0) == 0;
  }
  EXPECT_GE(registers, 2u);
  EXPECT_GE(syncs, 2u);
}

TEST(UdtPeers, TwoEnginesTraverseThroughTheNatServerAndMoveTwentyMibBothWays) {
  transfer("127.0.0.1", [](const std::string&, std::vector<std::string> argv) { return argv; });
}

TEST(UdtPeers, TwoEnginesBehindTheirOwnNatsConnectThroughThem) {
  nbtest::NatTestbed bed(false);
  NBTEST_REQUIRE_NAT_TESTBED(bed);
  transfer(nbtest::NatTestbed::kInet,
           [&bed](const std::string& where, std::vector<std::string> argv) { return bed.in(where, std::move(argv)); });
}

}  // namespace

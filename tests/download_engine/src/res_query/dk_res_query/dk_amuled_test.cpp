// KAD against a real node: Debian's amuled with KAD on, in the namespace testbed's public host,
// answers the engine's bootstrap ping and its hello, and amuled's node enters the table. The
// engine side is this test run again inside the testbed's "inet" namespace (addresses that are
// not private, which amuled's KAD requires of its contacts).
#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ob_local_ip.h"
#include "res_query/dk_res_query/k_node.h"
#include "tests/download_engine/src/res_query/dk_res_query/dk_fixture.h"
#include "tests/support/nb_netns.h"

namespace {

using dktest::DkCore;

constexpr char kInnerEnv[] = "NB_KAD_AMULED_INNER";
constexpr u16 kAmuledUdp = 4672;

std::string self_path() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The table's only node, or null.
k_node* only_node() {
  dk_routing_table* table = rt_ptr(DK_TYPE_KAD);
  if (table == nullptr || rt_node_count(table) != 1) return nullptr;
  std::vector<k_node*> near;
  u32 count = 1;
  rt_get_nearest_nodes(table, rt_get_local_id(table), &near, &count);
  return near.size() == 1 ? near[0] : nullptr;
}

TEST_F(DkCore, AmuledWithKadAnswersTheEnginesBootstrapAndHello) {
  const u32 amuled = inet_addr(nbtest::NatTestbed::kPub);
  if (getenv(kInnerEnv) == nullptr) {
    // The outer run: the testbed, amuled in "pub", this test again in "inet".
    if (std::system("command -v amuled >/dev/null 2>&1 && command -v amulecmd >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "amuled or amulecmd missing (scripts/install-deps.sh installs amule-daemon, amule-utils)";
    nbtest::NatTestbed bed;
    NBTEST_REQUIRE_NAT_TESTBED(bed);
    ASSERT_EQ(std::system(("mkdir -p " + dir_.file("share")).c_str()), 0);
    nbtest::HelperProcess node(bed.in("pub", {"/usr/bin/python3", nbtest::source_dir() + "/tests/support/run_amuled.py",
                                              dir_.path(), dir_.file("share"), "nbtest-ec", "--kad",
                                              nbtest::NatTestbed::kPub}));
    ASSERT_TRUE(node.wait_ready(150000)) << nbtest::read_file(dir_.file("amuled.log")) << nbtest::read_file(dir_.file("conf/amule.conf"));
    int status = -1;
    const std::string out = nbtest::run_command(
        "ip netns exec " + bed.ns("inet") + " env " + kInnerEnv + "=1 " + self_path() +
            " --gtest_filter=DkCore.AmuledWithKadAnswersTheEnginesBootstrapAndHello 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out << "\namuled's log:\n" << nbtest::read_file(dir_.file("amuled.log"));
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }

  // The inner run, in "inet": the KAD socket on the testbed's own address.
  const u32 local = inet_addr(nbtest::NatTestbed::kInet);
  run([&] {
    dk_test_set_bind_address(local);
    ob_set_local_ip(local);
  });
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(register_query(DK_TYPE_KAD, 1, &requester_a_), 0);
  int ret = -1;
  run([&] { ret = kad_add_routing_node(amuled, kAmuledUdp, 8); });
  ASSERT_EQ(ret, 0);
  // The table is not ready: a bootstrap request, whose answer brings amuled's node in with
  // the TCP port and version it names.
  tick(DK_TYPE_KAD, 1);
  ASSERT_TRUE(engine_.wait_until([] { return only_node() != nullptr; }));
  run([&] {
    k_node* n = only_node();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->_ip, amuled);
    EXPECT_EQ(n->_port, kAmuledUdp);
    EXPECT_EQ(n->_tcp_port, 4662);
    EXPECT_GE(n->_version, 2);
    n->_old_count = 7;  // a mark that a new record of the node clears
    rt_ptr(DK_TYPE_KAD)->_state = RT_READY;
    ret = kad_add_routing_node(amuled, kAmuledUdp, n->_version);
  });
  ASSERT_EQ(ret, 0);
  // Ready now: a KAD2 hello, whose answer enters the node again.
  tick(DK_TYPE_KAD, 1);
  EXPECT_TRUE(engine_.wait_until([] {
    k_node* n = only_node();
    return n != nullptr && n->_old_count == 0;
  })) << "amuled did not answer the hello";
}

}  // namespace

// The reachability monitor over route-table fixtures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nb_test_support.h"
#include "platform/reachability/reachability.h"
#include "platform/ui/http_client.h"
#include "platform/ui/notification_center.h"
#include "ui_test_env.h"

namespace {

// Feeds the reachability monitor made-up copies of the kernel's route tables and checks the status
// it derives: 1 for wlan and eth interfaces, 2 for wwan, ppp and rmnet, 0 without a default route.
// The table test calls the static query directly. The other runs the notifier on the test clock,
// then replaces the table's answer by an override, a launch option and a fake function. The proc
// root, override and fake are static settings, so that test clears them before it ends.
const char* kHeading =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string v4(const std::string& iface, bool default_route) {
  std::string dest = default_route ? "00000000" : "0000A8C0";
  std::string mask = default_route ? "00000000" : "00FFFFFF";
  return iface + "\t" + dest + "\t0101A8C0\t0003\t0\t0\t100\t" + mask + "\t0\t0\t0\n";
}

// A destination of 32 zeros with prefix length 00 matches every address, which makes this the IPv6
// default route. The interface name is the last column.
std::string v6default(const std::string& iface) {
  return std::string(32, '0') + " 00 " + std::string(32, '0') + " 00 fe800000000000000000000000000001 00000400 "
         "00000001 00000000 00450003 " + iface + "\n";
}

struct Routes {
  Routes() { nbtest::write_file(dir.file("proc/net/route"), ""); }
  // Writes both tables on each call, so a caller passes the whole wanted state. A failed ASSERT
  // returns from this method only and the calling test goes on.
  void set(const std::string& route, const std::string& ipv6) {
    std::string net = dir.path() + "/proc/net";
    nbtest::run_command("mkdir -p '" + net + "'");
    ASSERT_TRUE(nbtest::write_file(net + "/route", std::string(kHeading) + route));
    ASSERT_TRUE(nbtest::write_file(net + "/ipv6_route", ipv6));
  }
  nbtest::TempDir dir;
};

TEST(Reachability, StatusFromTheDefaultRoute) {
  struct Case {
    const char* name;
    std::string route, ipv6;
    int status;
    const char* iface;
  } cases[] = {
      {"wlan0", v4("wlan0", true), "", 1, "wlan0"},
      {"eth0", v4("eth0", true), "", 1, "eth0"},
      {"wwan0", v4("wwan0", true), "", 2, "wwan0"},
      {"ppp0", v4("ppp0", true), "", 2, "ppp0"},
      {"rmnet0 behind a local route", v4("eth1", false) + v4("rmnet0", true), "", 2, "rmnet0"},
      {"IPv6 only", v4("eth0", false), v6default("eth0"), 1, "eth0"},
      {"none", v4("eth0", false), "", 0, ""},
  };
  // The rmnet0 case puts a local eth1 route first, which must be passed over to reach the default
  // route. In the IPv6 case the IPv4 table has no default, so the second file decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routes r;
    r.set(c.route, c.ipv6);
    std::string iface;
    EXPECT_EQ(ui::Reachability::statusFromRoutes(r.dir.path(), &iface), c.status);
    EXPECT_EQ(iface, c.iface);
  }
  // Route files that don't exist count as no connection, and the interface argument may be left
  // out.
  EXPECT_EQ(ui::Reachability::statusFromRoutes("/nonexistent/root"), 0);
}

TEST(Reachability, AChangeIsSeenAtOnceAndNotifiedByThePoll) {
  uitest::UiEnv env;
  Routes r;
  r.set(v4("wlan0", true), "");
  ui::Reachability::setProcRoot(r.dir.path());
  auto reach = ui::Reachability::forInternetConnection();
  std::vector<int> notes;
  // The address of notes serves as the observer's key, used again for its removal. A missing
  // status would show up as -1.
  ui::NotificationCenter::defaultCenter().addObserver(&notes, ui::kReachabilityChangedNotification,
                                                     [&](const ui::Notification& n) { notes.push_back(n.info<int>("status", -1)); });
  ASSERT_TRUE(reach->startNotifier());
  env.advance(3);
  EXPECT_TRUE(notes.empty()) << "an unchanged poll posts nothing";
  r.set(v4("wlan0", false), "");
  EXPECT_EQ(reach->status(), 0) << "the query sees the change before its notification";
  EXPECT_TRUE(notes.empty());
  // The next poll falls within this second and posts the change; the five seconds after it add
  // nothing, as the table stays the same.
  env.advance(1);
  EXPECT_EQ(notes, (std::vector<int>{0}));
  env.advance(5);
  EXPECT_EQ(notes.size(), 1u);
  ui::HttpClient client;
  reach->feedHttpClient(client);
  EXPECT_FALSE(client.networkAvailable());
  // The table still has no default route, so 2 can come only from the override. The client follows
  // without being fed again.
  ui::Reachability::setOverride(2);
  EXPECT_EQ(reach->status(), 2);
  EXPECT_TRUE(client.networkAvailable());
  ui::Reachability::setOverride(-1);
  ui::Reachability::applyLaunchOptions(ui::LaunchOptions::parse(std::vector<std::string>{"--network=1"}));
  EXPECT_EQ(reach->status(), 1);
  // Setting -1 lifts the override that --network=1 put in place, before the fake is tried.
  ui::Reachability::setOverride(-1);
  ui::Reachability::setFake([] { return 1; });
  EXPECT_EQ(reach->status(), 1);
  ui::Reachability::setFake(nullptr);
  ui::Reachability::setProcRoot("");
  reach->stopNotifier();
  EXPECT_EQ(env.loop->pendingTimers(), 0);
  // The observer holds a reference to notes, so it must go before the vector does.
  ui::NotificationCenter::defaultCenter().removeObserver(&notes);
}

}  // namespace

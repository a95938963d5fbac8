// The first eMule download through the engine API, with Debian's amuled as the peer and the
// plain fake eD2k server naming it as the file's source (its 0x42 answer), both inside a
// network namespace of the test's own: the ed2k link is rhash's; the task reaches success with
// the file byte-identical, its ".bv" and ".bv.cfg" gone and its statistics sent.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../res_query/hub_fixture.h"
#include "common/ob_peerid.h"
#include "e2e_support.h"
#include "interface/ob_network.h"

namespace {

using namespace e2e;
using hubtest::Request;

// The test runs again inside a network namespace of its own (unshare -n, -rn without root):
// amuled's fixed ports are free there and nothing it tries leaves the namespace.
constexpr char kInNamespace[] = "NB_EMULE_E2E_NETNS";

// Why this machine cannot run the test, "" when it can.
std::string refusal() {
  if (std::system("command -v amuled >/dev/null 2>&1 && command -v amulecmd >/dev/null 2>&1 && "
                  "command -v rhash >/dev/null 2>&1") != 0) {
    return "amuled, amulecmd or rhash missing (scripts/install-deps.sh installs them)";
  }
  const std::string flag = geteuid() == 0 ? "-n" : "-rn";
  if (std::system(("unshare " + flag + " true >/dev/null 2>&1").c_str()) != 0) {
    return "network namespaces are refused here (unshare " + flag + ")";
  }
  return "";
}

// Runs the current test again inside a namespace of its own.
void run_in_namespace() {
  const std::string flag = geteuid() == 0 ? "-n" : "-rn";
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  int status = 0;
  const std::string out = nbtest::run_command(std::string(kInNamespace) + "=1 unshare " + flag + " " + self +
                                                  " --gtest_filter=" + info->test_suite_name() + "." + info->name() +
                                                  " 2>&1",
                                              &status);
  EXPECT_EQ(status, 0) << out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(EmuleE2e, AmuledFoundThroughTheServerServesTheFileWholeAndItsStatisticsGoOut) {
  if (std::getenv(kInNamespace) == nullptr) {
    const std::string why = refusal();
    if (!why.empty()) GTEST_SKIP() << why;
    run_in_namespace();
    return;
  }
  int status = 0;
  const std::string up = nbtest::run_command("ip link set lo up 2>&1", &status);
  ASSERT_EQ(status, 0) << up;

  nbtest::TempDir work;
  const std::string share = work.file("share");
  ASSERT_EQ(std::system(("mkdir -p " + share).c_str()), 0);
  // Two and a half parts of 9,728,000 bytes.
  const std::string data = random_bytes(24000000, 69);
  ASSERT_TRUE(nbtest::write_file(share + "/film.bin", data));
  const std::string link = trimmed(nbtest::run_command("rhash --ed2k-link " + share + "/film.bin", &status));
  ASSERT_EQ(status, 0) << link;
  ASSERT_EQ(link.rfind("ed2k://|file|film.bin|24000000|", 0), 0u) << link;

  nbtest::HelperProcess amuled({"/usr/bin/python3", nbtest::source_dir() + "/tests/support/run_amuled.py",
                                work.file("amuled"), share, "nbtest-ec"});
  ASSERT_TRUE(amuled.wait_ready(150000)) << nbtest::read_file(work.file("amuled/amuled.log"));
  const int amuled_port = amuled.ready_port();

  nbtest::HelperProcess server({"/usr/bin/python3",
                                nbtest::source_dir() + "/tests/download_engine/src/emule/emule_server/fake_ed2k_server.py",
                                "--log", work.file("server.log"), "--found-at",
                                "127.0.0.1:" + std::to_string(amuled_port)});
  ASSERT_TRUE(server.wait_ready());
  hubtest::FakeServer stat{"tests/download_engine/src/reporter/fake_stat_server.py"};
  ASSERT_TRUE(stat.up());

  std::vector<std::pair<std::string, std::string>> settings = {
      {"emule.enable_p2sp", "0"},
      {"emule.enable_kad", "0"},
      {"emule.enable_server", "1"},
      {"emule.server_ip", "127.0.0.1"},
      {"emule.server_port", std::to_string(server.ready_port())}};
  for (auto& s : hubtest::report_settings(stat)) settings.push_back(std::move(s));
  Engine engine(settings);
  ASSERT_TRUE(engine.up());
  // A hardware address gives the peer id that every report carries.
  hubtest::bring_network_up({0x02, 0x10, 0x20, 0x30, 0x40, 0x69});

  nbtest::TempDir dir;
  const std::string path = dir.path();
  u32 id = 0;
  ASSERT_EQ(ko_create_emule_task(link.c_str(), static_cast<u32>(link.size()), path.c_str(),
                                 static_cast<u32>(path.size()), "", 0, &id),
            0);
  const auto reports = [&](const std::string& cmd) {
    std::vector<Request> out;
    for (const Request& r : stat.requests())
      if (r.at("cmd") == cmd) out.push_back(r);
    return out;
  };
  const auto wait_report = [&](const std::string& cmd) {
    for (int i = 0; i < 3000 && reports(cmd).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !reports(cmd).empty();
  };
  // The whole file in one go.
  ASSERT_EQ(ko_start_task(id), 0);
  t_ko_task_info info{};
  ASSERT_TRUE(poll_board(id, finished, &info, 240000))
      << info._task_status << " " << nbtest::read_file(work.file("server.log"));
  ASSERT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << info._failed_code;
  EXPECT_EQ(sha1sum(dir.file("film.bin")), sha1sum(share + "/film.bin"));
  EXPECT_FALSE(exists(dir.file("film.bin.bv")));
  EXPECT_FALSE(exists(dir.file("film.bin.bv.cfg")));
  ASSERT_TRUE(wait_report("5005"));
  const Request stat_report = reports("5005")[0];
  EXPECT_EQ(stat_report.at("error"), "");
  EXPECT_EQ(stat_report.at("f.size"), "24000000");
  EXPECT_EQ(stat_report.at("f.name"), "film.bin");
  std::string hash = link.substr(link.find("24000000|") + 9, 32);
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(stat_report.at("f.file_id"), hash);
  EXPECT_EQ(stat_report.at("f.emule_bytes"), std::to_string(data.size()));
  EXPECT_EQ(stat_report.at("f.server_bytes"), "0");
  EXPECT_EQ(ko_stop_task(id), 0);
  EXPECT_EQ(ko_delete_task(id), 0);

  ob_uninit_network();
  peerid_test_reset();
}

}  // namespace

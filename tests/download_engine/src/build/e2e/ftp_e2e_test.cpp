// FTP downloads through the engine API: from vsftpd on 127.0.0.1 (whole files over several
// pipes, REST ranges, a redirect from nginx), and from the scripted server, one misbehaviour
// per case, each ending with the right file or a clear failure and never with wrong bytes.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "nb_ftp.h"

namespace {

using namespace e2e;

class FtpE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    NBTEST_REQUIRE_VSFTPD(ftp);
    ASSERT_TRUE(engine.up());
  }
  t_ko_task_info run(const std::string& url, const std::string& name, int timeout_ms = 60000) {
    u32 id = 0;
    t_ko_task_info info{};
    EXPECT_EQ(create_task(false, url, dir.path(), name, &id), 0);
    EXPECT_EQ(ko_start_task(id), 0);
    EXPECT_TRUE(poll_board(id, finished, &info, timeout_ms));
    EXPECT_EQ(ko_stop_task(id), 0);
    EXPECT_EQ(ko_delete_task(id), 0);
    return info;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : ftp.commands()) n += c.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  nbtest::Vsftpd ftp;
  nbtest::TempDir dir;
  // Two units a take, so that a file of a few MiB is fetched in many ranges.
  Engine engine{{{"ftp_data_pipe.receive_ranges_number", "2"}}};
};

TEST_F(FtpE2e, AWholeFileOverSeveralPipesWithRestRanges) {
  const std::string path = ftp.www("pub/a.bin");
  ASSERT_TRUE(nbtest::write_file(path, random_bytes(6 << 20, 28)));
  const t_ko_task_info info = run(ftp.url("/pub/a.bin"), "a.bin");
  EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << info._failed_code;
  EXPECT_EQ(sha1sum(dir.file("a.bin")), sha1sum(path));
  std::set<int> sessions;
  for (const auto& c : ftp.commands()) {
    if (c.text.rfind("RETR", 0) == 0) sessions.insert(c.session);
  }
  EXPECT_GE(sessions.size(), 2u) << "one pipe fetched everything";
  EXPECT_GE(count("REST "), 1u);
  EXPECT_EQ(count("CWD pub"), count("USER anonymous"));
}

TEST_F(FtpE2e, ARedirectFromHttpToTheSameFileOnFtp) {
  const std::string path = ftp.www("pub/r.bin");
  ASSERT_TRUE(nbtest::write_file(path, random_bytes(300000, 5)));
  nbtest::NginxOptions options;
  options.locations = "    location = /r.bin { return 302 " + ftp.url("/pub/r.bin") + "; }\n";
  nbtest::Nginx nginx(options);
  NBTEST_REQUIRE_NGINX(nginx);
  const t_ko_task_info info = run(nginx.url("/r.bin"), "r.bin");
  EXPECT_EQ(info._task_status, static_cast<u32>(TASK_S_SUCCESS)) << info._failed_code;
  EXPECT_EQ(sha1sum(dir.file("r.bin")), sha1sum(path));
  EXPECT_GE(count("RETR r.bin"), 1u);
}

// nb_fetch of an ftp:// URL: killed once its resume file lists written data, run again it
// continues (a REST beyond 0) and ends with the file's SHA-1.
TEST(FtpFetch, AnInterruptedDownloadContinuesFromItsResumeFile) {
  nbtest::Vsftpd ftp(1 << 20);
  NBTEST_REQUIRE_VSFTPD(ftp);
  ASSERT_TRUE(exists(Fetch::binary())) << Fetch::binary();
  const std::string source = ftp.www("pub/k.bin");
  ASSERT_TRUE(nbtest::write_file(source, random_bytes(8u << 20, 7)));
  nbtest::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("dl").c_str(), 0755), 0);
  const std::string copy = dir.file("dl/k.bin");
  const std::string url = ftp.url("/pub/k.bin");
  {
    Fetch fetch({url, dir.file("dl")}, dir.file("first.out"));
    for (int i = 0; i < 400 && bvcfg_ranges(copy + ".bv.cfg").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fetch.kill9();
    ASSERT_EQ(fetch.wait(10000), -1);
  }
  const auto written = bvcfg_ranges(copy + ".bv.cfg");
  ASSERT_FALSE(written.empty()) << "nothing written before the kill";
  const size_t before = ftp.commands().size();
  Fetch again({url, dir.file("dl")}, dir.file("again.out"));
  ASSERT_EQ(again.wait(120000), 0) << nbtest::read_file(dir.file("again.out"));
  EXPECT_NE(nbtest::read_file(dir.file("again.out")).find("continuing"), std::string::npos);
  EXPECT_EQ(sha1sum(copy), sha1sum(source));
  // The continued run asked for the part it lacked, not for the file from its start.
  const auto commands = ftp.commands();
  bool restarted_beyond_0 = false;
  for (size_t i = before; i < commands.size(); ++i) {
    if (commands[i].text.rfind("REST ", 0) == 0 && commands[i].text != "REST 0") {
      restarted_beyond_0 = true;
    }
  }
  EXPECT_TRUE(restarted_beyond_0);
}

constexpr size_t kScriptedSize = 300000;

struct Case {
  const char* scenario;
  const char* path;
  bool ok;
  u32 code;  // the failure's code; 0 for any
};

const Case kCases[] = {
    {"plain", "/dir/f.bin", true, 0},
    {"late_welcome", "/dir/f.bin", true, 0},
    {"no_rest", "/dir/f.bin", true, 0},               // one transfer from 0
    {"other_host", "/dir/f.bin", true, 0},            // the data goes to the control peer
    {"login", "/dir/f.bin", true, 0},                 // with the URL's user and password
    {"cwd_colon", "/wrong/f.bin", true, 0},           // CWD again with the named directory
    {"login", "/dir/f.bin#wrong", false, FTP_ERR_LOGIN},
    {"size_21", "/dir/f.bin", false, FTP_ERR_BAD_SIZE},
    {"size_small", "/dir/f.bin", false, FTP_ERR_WRONG_SIZE},
    {"size_large", "/dir/f.bin", false, 0},
    {"endless_line", "/dir/f.bin", false, 0},
    {"multi_feat", "/dir/f.bin", false, 0},
    {"stall", "/dir/f.bin", false, 0},
    {"early_close", "/dir/f.bin", false, 0},
};

TEST(FtpScripted, EachEndsWithTheRightFileOrAClearFailure) {
  nbtest::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.up());
  ASSERT_EQ(ko_set_max_tasks(16), 0);
  const size_t n = sizeof kCases / sizeof kCases[0];
  std::vector<std::unique_ptr<nbtest::ScriptedFtp>> servers;
  std::vector<u32> ids(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Case& c = kCases[i];
    servers.push_back(std::make_unique<nbtest::ScriptedFtp>(c.scenario, kScriptedSize));
    ASSERT_TRUE(servers.back()->up()) << c.scenario;
    std::string path = c.path;
    std::string user;
    if (std::string(c.scenario) == "login") {
      const bool wrong = path.find("#wrong") != std::string::npos;
      path = path.substr(0, path.find('#'));
      user = wrong ? "alice:guess@" : "alice:s3cret@";
    }
    const std::string url =
        "ftp://" + user + "127.0.0.1:" + std::to_string(servers.back()->port()) + path;
    ASSERT_EQ(create_task(false, url, dir.path(), "case" + std::to_string(i) + ".bin", &ids[i]), 0)
        << c.scenario;
    ASSERT_EQ(ko_start_task(ids[i]), 0);
  }
  std::vector<t_ko_task_info> last(n);
  std::vector<bool> ended(n, false);
  const auto start = std::chrono::steady_clock::now();
  for (size_t left = n; left > 0 && std::chrono::steady_clock::now() - start <
                                        std::chrono::seconds(150);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < n; ++i) {
      if (ended[i] || ko_get_task_info(ids[i], &last[i]) != 0 || !finished(last[i])) continue;
      ended[i] = true;
      --left;
    }
  }
  const std::string data = nbtest::ScriptedFtp::data(kScriptedSize);
  for (size_t i = 0; i < n; ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string(c.scenario) + " " + c.path);
    ASSERT_TRUE(ended[i]) << "still running, state " << last[i]._task_status;
    const std::string copy = dir.file("case" + std::to_string(i) + ".bin");
    if (c.ok) {
      EXPECT_EQ(last[i]._task_status, static_cast<u32>(TASK_S_SUCCESS)) << last[i]._failed_code;
      EXPECT_TRUE(nbtest::read_file(copy) == data) << "wrong bytes";
    } else {
      EXPECT_EQ(last[i]._task_status, static_cast<u32>(TASK_S_FAILED));
      if (c.code != 0) {
        EXPECT_EQ(last[i]._failed_code, c.code);
      }
      EXPECT_FALSE(exists(copy)) << "a failed download left a finished file";
    }
    EXPECT_EQ(ko_stop_task(ids[i]), 0);
    EXPECT_EQ(ko_delete_task(ids[i]), 0);
  }
  // The server without REST fetched everything in transfers from 0.
  for (const std::string& line : servers[2]->log()) {
    EXPECT_EQ(line.find("REST 0"), std::string::npos);
  }
  // The repair asked CWD once more, with the directory the reply named.
  std::vector<std::string> cwds;
  for (const std::string& line : servers[5]->log()) {
    const size_t at = line.find(" CWD ");
    if (at != std::string::npos) cwds.push_back(line.substr(at + 1));
  }
  ASSERT_GE(cwds.size(), 2u);
  EXPECT_EQ(cwds[0], "CWD wrong");
  EXPECT_EQ(cwds[1], "CWD real");
}

}  // namespace

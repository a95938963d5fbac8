// nb_fetch killed with SIGKILL at random moments of a rate-limited download, each time followed
// by a new nb_fetch that continues it: after every kill, every range that the resume file lists
// as written holds the source's bytes (read by the independent reader), and the last run ends
// with the source's SHA-1 and no temporary or resume file left.
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr size_t kSize = 64u << 20;
constexpr int kKills = 20;

TEST(FetchKill, KilledDownloadsContinueWithTheirWrittenRangesIntact) {
  if (!nbtest::Nginx::installed())
    GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(exists(Fetch::binary())) << Fetch::binary();
  nbtest::Nginx nginx{nbtest::NginxOptions{"1m", ""}};
  ASSERT_TRUE(nginx.up()) << nginx.error_log();
  const std::string source = nginx.www("files/big.bin");
  ASSERT_TRUE(nbtest::write_file(source, random_data(kSize, 64)));
  nbtest::TempDir dir;
  const std::string out = dir.file("fetch.out");
  const std::string url = nginx.url("/files/big.bin");
  const std::vector<std::string> args = {"-l", dir.file("log.conf"), url, dir.file("dl")};
  ASSERT_EQ(mkdir(dir.file("dl").c_str(), 0755), 0);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_ms(100, 1500);
  int checked = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    {
      Fetch fetch(args, out);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
      ASSERT_TRUE(fetch.running()) << "nb_fetch ended before its kill:\n" << nbtest::read_file(out);
      fetch.kill9();
      ASSERT_EQ(fetch.wait(10000), -1);
    }
    const std::string dl_cfg = dir.file("dl/big.bin.bv.cfg");
    if (!exists(dl_cfg)) continue;  // killed before the file was created
    std::string report;
    EXPECT_EQ(bvcfg_check(dl_cfg, dir.file("dl/big.bin.bv"), source, &report), 0) << report;
    ++checked;
  }
  EXPECT_GE(checked, kKills / 2);

  const std::string last_out = dir.file("last.out");
  Fetch last(args, last_out);
  const int status = last.wait(120000);
  const std::string log = nbtest::read_file(last_out);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("continuing"), std::string::npos) << log;
  EXPECT_EQ(sha1sum(dir.file("dl/big.bin")), sha1sum(source));
  EXPECT_FALSE(exists(dir.file("dl/big.bin.bv")));
  EXPECT_FALSE(exists(dir.file("dl/big.bin.bv.cfg")));
}

}  // namespace

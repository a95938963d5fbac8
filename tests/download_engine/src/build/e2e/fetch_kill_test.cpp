// nb_fetch killed with SIGKILL at random moments of a rate-limited download, each time followed
// by a new nb_fetch that continues it: after every kill, every range that the resume file lists
// as written holds the source's bytes (read by the independent reader); a continued run fetches
// again (nginx's log says what each request sent) at most the last second's worth and what was
// in flight; and the last run ends with the source's SHA-1 and no temporary or resume file left.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

constexpr size_t kMiB = 1u << 20;
constexpr size_t kSize = 200 * kMiB;
constexpr int kKills = 20;
// About 10 MiB/s in all: nginx's limit for each of the origin's (at most) five connections.
constexpr const char* kRatePerConnection = "2m";
// A second at 10 MiB/s since the last resume save, and what the connections had in flight.
constexpr unsigned long long kMostFetchedAgain = 16 * kMiB;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Byte spans fetched so far; adding one answers how much of it was fetched before.
class Fetched {
 public:
  unsigned long long add(unsigned long long start, unsigned long long end) {
    unsigned long long again = 0;
    auto it = spans_.upper_bound(start);
    if (it != spans_.begin()) --it;
    while (it != spans_.end() && it->first < end) {
      if (it->second <= start) {
        ++it;
        continue;
      }
      again += std::min(end, it->second) - std::max(start, it->first);
      start = std::min(start, it->first);
      end = std::max(end, it->second);
      it = spans_.erase(it);
    }
    spans_[start] = end;
    return again;
  }

 private:
  std::map<unsigned long long, unsigned long long> spans_;  // start -> end, disjoint
};

TEST(FetchKill, KilledDownloadsContinueWithTheirWrittenRangesIntact) {
  nbtest::Nginx nginx{nbtest::NginxOptions{kRatePerConnection, ""}};
  NBTEST_REQUIRE_NGINX(nginx);
  ASSERT_TRUE(exists(Fetch::binary())) << Fetch::binary();
  const std::string source = nginx.www("files/big.bin");
  ASSERT_TRUE(nbtest::write_file(source, random_bytes(kSize, 64)));
  nbtest::TempDir dir;
  const std::string out = dir.file("fetch.out");
  const std::string url = nginx.url("/files/big.bin");
  const std::vector<std::string> args = {"-l", dir.file("log.conf"), url, dir.file("dl")};
  ASSERT_EQ(mkdir(dir.file("dl").c_str(), 0755), 0);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_ms(100, 1500);
  const std::string copy = dir.file("dl/big.bin");
  // The copy is as the source and nothing of the download is left.
  const auto expect_whole = [&] {
    EXPECT_EQ(sha1sum(copy), sha1sum(source));
    EXPECT_FALSE(exists(copy + ".bv"));
    EXPECT_FALSE(exists(copy + ".bv.cfg"));
  };
  int kills = 0, checked = 0;
  std::vector<double> run_starts;  // wall-clock seconds, as nginx logs its times
  std::vector<bool> afresh;        // the run began a new download (the last one was finished)
  bool finished = false;
  unsigned long long most_checked = 0;  // bytes that one check compared with the source
  // nginx lets each request start with a second's worth of bytes, so a run of short ranged
  // requests can finish the file before the last kill: it is checked and fetched again.
  for (int run = 0; kills < kKills && run < 2 * kKills; ++run) {
    SCOPED_TRACE("kill " + std::to_string(kills));
    run_starts.push_back(wall_seconds());
    afresh.push_back(run == 0 || finished);
    finished = false;
    {
      Fetch fetch(args, out);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(rng)));
      if (!fetch.running()) {
        ASSERT_EQ(fetch.wait(0), 0) << nbtest::read_file(out);
        expect_whole();
        ASSERT_EQ(unlink(copy.c_str()), 0);
        finished = true;
        continue;
      }
      fetch.kill9();
      ASSERT_EQ(fetch.wait(10000), -1);
      ++kills;
    }
    if (exists(copy) && !exists(copy + ".bv")) {  // finished, and killed on its way out
      expect_whole();
      ASSERT_EQ(unlink(copy.c_str()), 0);
      finished = true;
      continue;
    }
    const std::string dl_cfg = copy + ".bv.cfg";
    if (!exists(dl_cfg)) continue;  // killed before the file was created
    std::string report;
    EXPECT_EQ(bvcfg_check(dl_cfg, copy + ".bv", source, &report), 0) << report;
    ++checked;
    if (report.rfind("ok ", 0) == 0) most_checked = std::max(most_checked, std::stoull(report.substr(3)));
  }
  ASSERT_EQ(kills, kKills);
  EXPECT_GE(checked, kKills / 2);
  EXPECT_GT(most_checked, 0u) << "no kill came after a write";

  const bool resumable = exists(copy + ".bv") && exists(copy + ".bv.cfg");
  const std::string last_out = dir.file("last.out");
  run_starts.push_back(wall_seconds());
  afresh.push_back(finished);
  Fetch last(args, last_out);
  const int status = last.wait(120000);
  const std::string log = nbtest::read_file(last_out);
  EXPECT_EQ(status, 0) << log;
  if (resumable) {
    EXPECT_NE(log.find("continuing"), std::string::npos) << log;
  }
  expect_whole();

  // What each run fetched again: every request belongs to the run that had started last when
  // it began; in the order they began, its bytes are laid over all that came before in the
  // same download.
  std::vector<nbtest::NginxRequest> requests = nginx.requests();
  std::sort(requests.begin(), requests.end(),
            [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  std::vector<unsigned long long> again(run_starts.size(), 0);
  Fetched fetched;
  size_t current = 0;
  for (const nbtest::NginxRequest& r : requests) {
    if (r.uri != "/files/big.bin") continue;
    const size_t after = static_cast<size_t>(
        std::upper_bound(run_starts.begin(), run_starts.end(), r.start_time) - run_starts.begin());
    const size_t run = after == 0 ? 0 : after - 1;
    for (; current < run; ++current) {
      if (afresh[current + 1]) fetched = Fetched{};
    }
    const long long first = r.range_start();
    const unsigned long long start = first < 0 ? 0 : static_cast<unsigned long long>(first);
    again[run] += fetched.add(start, start + r.bytes);
  }
  std::string per_run;
  for (unsigned long long bytes : again) per_run += " " + std::to_string(bytes / 1024) + "K";
  for (size_t run = 1; run < again.size(); ++run) {
    EXPECT_LE(again[run], kMostFetchedAgain) << "run " << run << " of the runs:" << per_run;
  }
}

}  // namespace

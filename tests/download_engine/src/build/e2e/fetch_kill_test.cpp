// nb_fetch killed with SIGKILL at random moments of a rate-limited download, each time followed
// by a new nb_fetch that continues it: after every kill, every range that the resume file lists
// as written holds the source's bytes (read by the independent reader), and no later run asks
// for any of it again; of what a killed run fetched (nginx's log says what each request sent) at
// most what was in flight when its last save's image was taken (in the engine and in the sockets)
// and what nginx can have sent since is fetched again; and the last run ends with the source's
// SHA-1 and no temporary or resume file left.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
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
constexpr double kBytesPerSecond = 10.0 * kMiB;
// nginx's limit lets a response send a second's worth at once (its limit is the rate times the
// seconds since the request began, plus one).
constexpr unsigned long long kFirstSecond = 2 * kMiB;
// What the connections and the engine's buffers hold that no write has reached yet, on a machine
// that keeps up (the sockets' share under load is read at each kill); the engine's pool is
// capped at it.
constexpr unsigned long long kInFlight = 6 * kMiB;
// The saves' pace: a save is due a second after the last one began.
constexpr double kSaveInterval = 1.0;

// Bytes that nginx has sent on the connections of its port and no reader has taken yet: what its
// sockets still hold to send and what their peers hold unread (/proc/net/tcp, "tx:rx" in hex).
unsigned long long socket_held(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  char tag[8];
  std::snprintf(tag, sizeof tag, ":%04X", port);
  unsigned long long held = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    if (local.ends_with(tag)) held += std::strtoull(queues.substr(0, colon).c_str(), nullptr, 16);
    if (remote.ends_with(tag)) held += std::strtoull(queues.c_str() + colon + 1, nullptr, 16);
  }
  return held;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When the file at path was last replaced (wall-clock seconds), 0 when it is not there.
double modified_at(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// The saves of one run as the resume file's modification times show them, watched until the
// kill. The resume file is written whole and renamed over after the data file's sync, and one
// save runs at a time, so the image that the last save holds was taken after the save before
// it had been renamed.
class Saves {
 public:
  Saves(std::string path, double run_start) : path_(std::move(path)), start_(run_start) {}
  void look() {
    const double at = modified_at(path_);
    if (at >= start_ && (times_.empty() || at != times_.back())) times_.push_back(at);
  }
  void watch_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (look(); std::chrono::steady_clock::now() < until; look())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The earliest moment at which the last save's image can have been taken.
  double image_not_before() const {
    const size_t n = times_.size();
    double at = start_;
    if (n >= 2) at = std::max(at, times_[n - 2]);
    return at;
  }

 private:
  std::string path_;
  double start_;
  std::vector<double> times_;
};

using Ranges = std::vector<std::pair<unsigned long long, unsigned long long>>;

unsigned long long overlap(const Ranges& ranges, unsigned long long start, unsigned long long end) {
  unsigned long long bytes = 0;
  for (const auto& [from, to] : ranges) {
    if (from < end && start < to) bytes += std::min(to, end) - std::max(from, start);
  }
  return bytes;
}

// The bytes of a request that it asked for and nginx sent: an open-ended request is cut by the
// engine where it reaches bytes it holds, and what nginx had sent beyond counts only when the
// request began there.
std::pair<unsigned long long, unsigned long long> asked(const nbtest::NginxRequest& r, const Ranges& held) {
  const long long first = r.range_start();
  const unsigned long long start = first < 0 ? 0 : static_cast<unsigned long long>(first);
  unsigned long long end = start + r.bytes;
  const size_t dash = r.range.find('-');
  if (dash != std::string::npos && dash + 1 < r.range.size()) {
    end = std::min(end, std::strtoull(r.range.c_str() + dash + 1, nullptr, 10) + 1);
  } else if (overlap(held, start, start + 1) == 0) {
    end = start;
  }
  return {start, end};
}

// Byte spans fetched so far, each with the run that fetched it first. A span that a later run
// fetches again is counted against that run (after a kill, what its run had fetched and lost);
// one that the same run fetches again, in twice (two of its pipes asked for the same bytes).
class Fetched {
 public:
  void add(unsigned long long start, unsigned long long end, size_t run,
           std::vector<unsigned long long>* again, std::vector<unsigned long long>* twice) {
    std::vector<std::pair<unsigned long long, unsigned long long>> fresh;
    unsigned long long at = start;
    auto it = spans_.upper_bound(start);
    if (it != spans_.begin()) --it;
    for (; it != spans_.end() && it->first < end; ++it) {
      const unsigned long long from = it->first, to = it->second.end;
      if (to <= at) continue;
      if (from > at) fresh.emplace_back(at, from);
      auto& lost = it->second.run == run ? *twice : *again;
      lost[it->second.run] += std::min(to, end) - std::max(from, at);
      at = std::max(at, to);
    }
    if (at < end) fresh.emplace_back(at, end);
    for (const auto& [from, to] : fresh) spans_[from] = Span{to, run};
  }

 private:
  struct Span {
    unsigned long long end;
    size_t run;
  };
  std::map<unsigned long long, Span> spans_;  // start -> span, disjoint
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
  // The engine's buffer pool is capped at what the bound allows in flight: what it holds
  // unwritten at the image moment stays within it, a buffer more at most (a pool full of cached
  // buffers once stalled the continued download for good).
  const std::vector<std::string> args = {"-s", "data_buffer.max_alloc_buffer_size=" + std::to_string(kInFlight),
                                         "-l", dir.file("log.conf"), url, dir.file("dl")};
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
  std::vector<double> image_after;  // per run: its last save's image was taken after this
  std::vector<double> killed_at;
  std::vector<unsigned long long> held;  // per killed run: what the sockets held at the kill
  std::vector<Ranges> listed;       // per run: the ranges its resume file listed after the kill
  bool finished = false;
  unsigned long long most_checked = 0;  // bytes that one check compared with the source
  // nginx lets each request start with a second's worth of bytes, so a run of short ranged
  // requests can finish the file before the last kill: it is checked and fetched again.
  for (int run = 0; kills < kKills && run < 2 * kKills; ++run) {
    SCOPED_TRACE("kill " + std::to_string(kills));
    run_starts.push_back(wall_seconds());
    afresh.push_back(run == 0 || finished);
    finished = false;
    Saves saves(copy + ".bv.cfg", run_starts.back());
    image_after.push_back(run_starts.back());
    killed_at.push_back(0);
    held.push_back(0);
    listed.emplace_back();
    {
      Fetch fetch(args, out);
      saves.watch_for(std::chrono::milliseconds(moment_ms(rng)));
      if (!fetch.running()) {
        ASSERT_EQ(fetch.wait(0), 0) << nbtest::read_file(out);
        expect_whole();
        ASSERT_EQ(unlink(copy.c_str()), 0);
        finished = true;
        continue;
      }
      // Held still first, so that what its sockets hold at the kill can be read: nginx counts it
      // as sent and none of it reached the engine.
      fetch.stop();
      held.back() = socket_held(nginx.port());
      fetch.kill9();
      killed_at.back() = wall_seconds();
      ASSERT_EQ(fetch.wait(10000), -1);
      ++kills;
    }
    saves.look();
    image_after.back() = saves.image_not_before();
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
    listed.back() = bvcfg_ranges(dl_cfg);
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

  // What each run lost: every request belongs to the run that had started last when it began;
  // in the order they began, its bytes are laid over all that came before in the same download,
  // and what they fetch again counts against the run that fetched it first. What an earlier
  // run's resume file listed is never asked again.
  std::vector<nbtest::NginxRequest> requests = nginx.requests();
  std::sort(requests.begin(), requests.end(),
            [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  const size_t runs = run_starts.size();
  std::vector<unsigned long long> again(runs, 0), twice(runs, 0), listed_again(runs, 0);
  std::vector<unsigned long long> fresh_starts(runs, 0);  // requests begun after the run's image
  Fetched fetched;
  size_t current = 0, download_start = 0;
  for (const nbtest::NginxRequest& r : requests) {
    if (r.uri != "/files/big.bin") continue;
    const size_t after = static_cast<size_t>(
        std::upper_bound(run_starts.begin(), run_starts.end(), r.start_time) - run_starts.begin());
    const size_t run = after == 0 ? 0 : after - 1;
    for (; current < run; ++current) {
      if (afresh[current + 1]) {
        fetched = Fetched{};
        download_start = current + 1;
      }
    }
    const long long first = r.range_start();
    const unsigned long long start = first < 0 ? 0 : static_cast<unsigned long long>(first);
    fetched.add(start, start + r.bytes, run, &again, &twice);
    if (run < image_after.size() && r.start_time > image_after[run]) ++fresh_starts[run];
    for (size_t earlier = download_start; earlier < run; ++earlier) {
      const auto [from, to] = asked(r, listed[earlier]);
      listed_again[earlier] += overlap(listed[earlier], from, to);
    }
  }
  // Per run: fetched again later / by its own pipes / seconds from the earliest moment of its
  // last save's image to the kill / held by the sockets at the kill / requests begun after the
  // image.
  std::string per_run;
  for (size_t run = 0; run < runs; ++run) {
    per_run += " " + std::to_string(again[run] / 1024) + "K/" + std::to_string(twice[run] / 1024) + "K";
    if (run < killed_at.size() && killed_at[run] > 0)
      per_run += "/" + std::to_string(killed_at[run] - image_after[run]).substr(0, 4) + "s/" +
                 std::to_string(held[run] / 1024) + "K/" + std::to_string(fresh_starts[run]);
  }
  for (size_t run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) +
                 " of the runs (again/twice/since the image/held/begun since):" + per_run);
    EXPECT_EQ(listed_again[run], 0u) << "bytes its resume file listed, fetched again";
    // What was in flight when the last save's image was taken, and what the sockets held at the
    // kill (a run whose engine falls behind under load leaves more there); and what nginx can
    // have sent since: its rate for that time (a second at least: the pace; where the machine
    // holds up a sync, more) and a first second's worth for each request begun since. A run
    // that was not killed fetches nothing that a later run fetches again.
    const bool killed = run < killed_at.size() && killed_at[run] > 0;
    const double since = killed ? std::max(kSaveInterval, killed_at[run] - image_after[run]) : kSaveInterval;
    const unsigned long long sent_since =
        static_cast<unsigned long long>(kBytesPerSecond * since) + (killed ? fresh_starts[run] * kFirstSecond : 0);
    EXPECT_LE(again[run] + (killed ? twice[run] : 0), kInFlight + (killed ? held[run] : 0) + sent_since);
    // A run's own pipes ask for no range that another's request in flight brings: what they
    // fetch twice is what was in flight when the first cycle cut the first request (the whole
    // file's), and single racing units. (Second halves inside requests in flight used to add
    // 5 to 13 MiB in the last run.)
    EXPECT_LE(twice[run], kInFlight) << "bytes its own pipes fetched twice";
  }
}

}  // namespace

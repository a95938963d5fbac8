// SHA-1 jobs on the running loop's file workers: several jobs in flight at once, a context fed by
// one job and finished by a later one, a job of no spans, and digests equal to those computed
// on the spot over the same bytes.
#include "data_manager/sha1_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "file_info/file_info_fixture.h"
#include "tests/common/src/asyn_frame/workers/loop_harness.h"

namespace {

// One job's memory, left alone by the test until its callback.
struct Job {
  sha1_context ctx;
  u8 digest[SHA1_DIGEST_SIZE] = {};
  std::vector<s32> results;  // loop thread writes, test reads after the wait
  std::string text() const { return std::string(reinterpret_cast<const char*>(digest), SHA1_DIGEST_SIZE); }
};

std::mutex g_mu;
std::condition_variable g_cv;
void on_done(void* owner, s32 result) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    static_cast<Job*>(owner)->results.push_back(result);
  }
  g_cv.notify_all();
}
bool wait_until(const std::function<bool()>& pred) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(60), pred);
}

TEST(Sha1Job, JobsOnTheFileWorkersGiveTheDigestsOfTheirSpans) {
  nbloop::Loop loop;
  std::string data(3 * 1048576 + 77, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4099);
  const auto* bytes = reinterpret_cast<const u8*>(data.data());

  // Eight whole-buffer jobs in flight at once over different lengths (63, 64, 65 bytes cross
  // the block edge), the spans split at odd places.
  const u32 lengths[] = {0, 1, 63, 64, 65, 16384, 262147, static_cast<u32>(data.size())};
  constexpr size_t kJobs = sizeof(lengths) / sizeof(lengths[0]);
  std::vector<Job> jobs(kJobs);
  // A context fed by one job (no digest) and finished by the next, over the whole data.
  Job chained;
  loop.run([&] {
    for (size_t i = 0; i < kJobs; ++i) {
      sha1_initialize(&jobs[i].ctx);
      const u32 cut = lengths[i] / 3;
      const sha1_span spans[] = {{bytes, cut}, {bytes + cut, lengths[i] - cut}};
      ASSERT_EQ(sha1_job_start(&jobs[i].ctx, spans, 2, jobs[i].digest, on_done, &jobs[i]), 0);
    }
    sha1_initialize(&chained.ctx);
    const sha1_span head{bytes, 1000001};
    ASSERT_EQ(sha1_job_start(&chained.ctx, &head, 1, nullptr, on_done, &chained), 0);
  });
  ASSERT_TRUE(wait_until([&] {
    for (const Job& j : jobs) {
      if (j.results.empty()) return false;
    }
    return !chained.results.empty();
  }));
  loop.run([&] {
    const sha1_span tail{bytes + 1000001, static_cast<u32>(data.size() - 1000001)};
    ASSERT_EQ(sha1_job_start(&chained.ctx, &tail, 1, chained.digest, on_done, &chained), 0);
  });
  ASSERT_TRUE(wait_until([&] { return chained.results.size() == 2; }));

  for (size_t i = 0; i < kJobs; ++i) {
    EXPECT_EQ(jobs[i].results, std::vector<s32>{0}) << lengths[i];
    EXPECT_EQ(jobs[i].text(), fitest::sha1_of(data.substr(0, lengths[i]))) << lengths[i];
  }
  EXPECT_EQ(chained.results, (std::vector<s32>{0, 0}));
  EXPECT_EQ(chained.text(), fitest::sha1_of(data));

  // Refused arguments start nothing.
  loop.run([&] {
    Job bad;
    EXPECT_EQ(sha1_job_start(nullptr, nullptr, 0, nullptr, on_done, &bad), OB_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sha1_job_start(&bad.ctx, nullptr, 1, nullptr, on_done, &bad), OB_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sha1_job_start(&bad.ctx, nullptr, 0, nullptr, nullptr, &bad), OB_ERR_INVALID_ARGUMENT);
  });
  loop.settle();
  loop.expect_nothing_left();
}

// Pairs of streams in one job: lengths equal, unequal, one empty, both crossing block edges;
// each digest is its own stream's.
TEST(Sha1Job, APairJobGivesEachStreamItsOwnDigest) {
  nbloop::Loop loop;
  std::string data(600000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 5003);
  const auto* bytes = reinterpret_cast<const u8*>(data.data());
  struct Case {
    u32 from_a, length_a, from_b, length_b;
  };
  const Case cases[] = {{0, 262144, 262144, 262144}, {1, 262147, 5, 100001}, {0, 0, 3, 65}, {7, 64, 0, 0},
                        {0, 63, 1, 1}};
  constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
  std::vector<Job> a(kCases), b(kCases);
  loop.run([&] {
    for (size_t i = 0; i < kCases; ++i) {
      sha1_initialize(&a[i].ctx);
      sha1_initialize(&b[i].ctx);
      const sha1_stream sa{&a[i].ctx, {bytes + cases[i].from_a, cases[i].length_a}, a[i].digest};
      const sha1_stream sb{&b[i].ctx, {bytes + cases[i].from_b, cases[i].length_b}, b[i].digest};
      ASSERT_EQ(sha1_job_start_pair(&sa, &sb, on_done, &a[i]), 0);
    }
  });
  ASSERT_TRUE(wait_until([&] {
    for (const Job& j : a) {
      if (j.results.empty()) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < kCases; ++i) {
    EXPECT_EQ(a[i].results, std::vector<s32>{0}) << i;
    EXPECT_EQ(a[i].text(), fitest::sha1_of(data.substr(cases[i].from_a, cases[i].length_a))) << i;
    EXPECT_EQ(b[i].text(), fitest::sha1_of(data.substr(cases[i].from_b, cases[i].length_b))) << i;
  }
  loop.run([&] {
    Job bad;
    const sha1_stream one{&bad.ctx, {bytes, 1}, bad.digest};
    EXPECT_EQ(sha1_job_start_pair(&one, &one, on_done, &bad), OB_ERR_INVALID_ARGUMENT);  // one context twice
    EXPECT_EQ(sha1_job_start_pair(&one, nullptr, on_done, &bad), OB_ERR_INVALID_ARGUMENT);
  });
  loop.settle();
  loop.expect_nothing_left();
}

}  // namespace

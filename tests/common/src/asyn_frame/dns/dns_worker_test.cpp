// The name look-up worker through the engine loop. Names come from /etc/hosts ("localhost"),
// literal addresses, or the resolver seam; the cache's lifetimes run on the test clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "../workers/loop_harness.h"
#include "asyn_frame/dns_cache.h"
#include "asyn_frame/dns_reactor.h"
#include "interface/ob_os.h"

namespace {

using nbloop::Loop;
using nbloop::Op;

// The seam's resolver: "multi.test" has three addresses, "slow.test" answers once released,
// every other name fails. Calls are counted per name.
std::mutex g_mu;
std::condition_variable g_cv;
std::map<std::string, int> g_calls;
bool g_release_slow = false;

int fake_resolver(const char* name, u32* addresses, u32 capacity, u32* count) {
  std::unique_lock<std::mutex> lock(g_mu);
  ++g_calls[name];
  *count = 0;
  std::string n = name;
  if (n == "slow.test") g_cv.wait(lock, [] { return g_release_slow; });
  if (n != "multi.test" && n != "slow.test") return -1;
  for (u32 i = 0; i < 3 && i < capacity; ++i) addresses[(*count)++] = 0x0A00000A + (i << 24);
  return 0;
}

int calls_for(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_calls[name];
}

class DnsWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ob_test_clock_enable(7000000);
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
    g_release_slow = false;
  }
  void TearDown() override {
    dns_set_resolver(nullptr);
    ob_test_clock_disable();
  }

  struct Answer {
    s32 err = -100;
    u32 count = 0;
    u32 ips[4] = {};
  };

  // One look-up of `name` asking for `wanted` addresses (the socket proxy counts the NUL).
  static Answer lookup(Loop& loop, std::string name, u32 wanted = 1) {
    Answer a;
    para_dns p{name.data(), static_cast<u32>(name.size() + 1), a.ips, wanted};
    Op op;
    EXPECT_EQ(loop.post(op, 0, DEVICE_NONE, OP_DNS, &p), 0);
    EXPECT_TRUE(loop.wait(op));
    if (!op.calls.empty()) {
      a.err = op.calls[0].err;
      a.count = static_cast<u32>(op.calls[0].value);
    }
    return a;
  }
};

TEST_F(DnsWorker, LocalNamesThroughTheSystemResolver) {
  Loop loop;
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    Answer a = lookup(loop, name, 3);
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(a.count, 1u);  // one address per answer, however many were asked for
    EXPECT_EQ(a.ips[0], 0x0100007Fu);
  }
  loop.expect_nothing_left();
}

TEST_F(DnsWorker, AnswersAreCachedForTheirLifetimes) {
  dns_set_resolver(fake_resolver);
  Loop loop;
  Answer a = lookup(loop, "multi.test", 3);
  EXPECT_EQ(a.err, 0);
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a.ips[0], 0x0A00000Au);
  ob_test_clock_advance(29000);
  EXPECT_EQ(lookup(loop, "multi.test").err, 0);
  EXPECT_EQ(calls_for("multi.test"), 1);  // the second came from the cache
  ob_test_clock_advance(1001);
  EXPECT_EQ(lookup(loop, "multi.test").err, 0);
  EXPECT_EQ(calls_for("multi.test"), 2);

  // A failure answers 2750, is remembered for 5 s (answer 0, no address), then asked again.
  EXPECT_EQ(lookup(loop, "missing.test").err, DNS_ERR_LOOKUP_FAILED);
  ob_test_clock_advance(3000);
  Answer remembered = lookup(loop, "missing.test");
  EXPECT_EQ(remembered.err, 0);
  EXPECT_EQ(remembered.count, 0u);
  EXPECT_EQ(calls_for("missing.test"), 1);
  ob_test_clock_advance(2001);
  EXPECT_EQ(lookup(loop, "missing.test").err, DNS_ERR_LOOKUP_FAILED);
  EXPECT_EQ(calls_for("missing.test"), 2);
  loop.expect_nothing_left();
}

TEST_F(DnsWorker, NamesOf128CharactersAreRefusedAndNotCached) {
  dns_set_resolver(fake_resolver);
  Loop loop;
  std::string longest(127, 'a'), too_long(128, 'a');
  EXPECT_EQ(lookup(loop, longest).err, DNS_ERR_LOOKUP_FAILED);  // asked, and failed
  EXPECT_EQ(calls_for(longest), 1);
  for (int i = 0; i < 2; ++i) {
    Answer a = lookup(loop, too_long);
    EXPECT_EQ(a.err, DNS_ERR_LOOKUP_FAILED);
    EXPECT_EQ(a.count, 0u);
  }
  EXPECT_EQ(calls_for(too_long), 0);
  loop.expect_nothing_left();
}

// A look-up still queued is answered at once when cancelled; one being resolved is answered
// -2 when the resolver returns.
TEST_F(DnsWorker, CancelledLookUps) {
  dns_set_resolver(fake_resolver);
  Loop loop;
  std::string slow = "slow.test", queued = "multi.test";
  u32 ips1[1], ips2[1];
  para_dns p1{slow.data(), static_cast<u32>(slow.size() + 1), ips1, 1};
  para_dns p2{queued.data(), static_cast<u32>(queued.size() + 1), ips2, 1};
  Op slow_op, queued_op;
  ASSERT_EQ(loop.post(slow_op, 0, DEVICE_NONE, OP_DNS, &p1), 0);
  while (calls_for("slow.test") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(loop.post(queued_op, 0, DEVICE_NONE, OP_DNS, &p2), 0);
  loop.run([&] {
    cancel_message_by_msgid(queued_op.msgid);
    cancel_message_by_msgid(slow_op.msgid);
  });
  ASSERT_TRUE(loop.wait(queued_op));
  EXPECT_EQ(queued_op.calls[0].err, -2);
  loop.settle();
  EXPECT_EQ(loop.calls(slow_op), 0u);  // still with the resolver
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_release_slow = true;
  }
  g_cv.notify_all();
  ASSERT_TRUE(loop.wait(slow_op));
  EXPECT_EQ(slow_op.calls[0].err, -2);
  EXPECT_EQ(calls_for("multi.test"), 0);
  loop.settle();
  EXPECT_EQ(loop.calls(queued_op), 1u);
  EXPECT_EQ(loop.calls(slow_op), 1u);
  loop.expect_nothing_left();
}

}  // namespace

// The look-up cache on the test clock: lifetimes, eviction order, slot reuse and name matching.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asyn_frame/dns_cache.h"
#include "interface/ob_os.h"

namespace {

// Each test gets a cache of its own on a clock that moves only when the test advances it, so
// entries age by exact amounts.
class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ob_test_clock_enable(1000000);
    // The test clock is already on here and goes off only after the uninit in TearDown, so the
    // cache is not used on real time at either end.
    ASSERT_EQ(dns_cache_init(&cache_), 0);
  }
  void TearDown() override {
    dns_cache_uninit(&cache_);
    ob_test_clock_disable();
  }

  static u32 now() {
    u32 ms = 0;
    ob_time_ms(&ms);
    return ms;
  }

  // An answer as the worker stores it: resolved with `ips` addresses, or failed.
  static dns_cache_entry answer(const std::string& name, u32 ips, bool failed = false) {
    dns_cache_entry e{};
    // string::copy writes no terminator and stops one byte short of the array; the zeroed entry
    // supplies the NUL.
    name.copy(e.name, sizeof(e.name) - 1);
    // The length counts the NUL, so "host.test" is stored with 10. NamesMatchWhole covers the
    // other convention.
    e.name_len = static_cast<u32>(name.size() + 1);
    e.lookup_time = now();
    // A failure has no addresses, so ip_count stays 0 and ttl[0] alone carries its shorter
    // lifetime.
    if (failed) {
      e.errcode = DNS_ERR_LOOKUP_FAILED;
      e.ttl[0] = DNS_TTL_FAILED_MS;
      return e;
    }
    for (u32 i = 0; i < ips; ++i) {
      e.ip[i] = 0x0100007Fu + (i << 24);
      e.ttl[i] = DNS_TTL_RESOLVED_MS;
    }
    e.ip_count = ips;
    return e;
  }

  // A hit also marks the entry as recently used, so calling this changes which name is evicted
  // next. The order of such checks matters in the eviction tests.
  bool cached(const std::string& name) {
    dns_cache_entry out{};
    return dns_cache_query(&cache_, name.c_str(), &out) == 0;
  }

  dns_cache cache_;
};

TEST_F(DnsCacheTest, AnswersKeepTheirLifetimes) {
  struct Case {
    bool failed;
    u32 still_valid_at;  // ms after the look-up
    u32 expired_at;
  };
  // The times lie 1 ms on either side of the 30 s and 5 s lifetimes; the exact boundary is left
  // open.
  for (const Case& c : {Case{false, 29999, 30001}, Case{true, 4999, 5001}}) {
    SCOPED_TRACE(c.failed ? "failed look-up" : "resolved look-up");
    ASSERT_EQ(dns_cache_clear(&cache_), 0);
    dns_cache_entry e = answer("host.test", 2, c.failed);
    ASSERT_EQ(dns_cache_append(&cache_, &e), 0);
    ob_test_clock_advance(c.still_valid_at);
    dns_cache_entry out{};
    ASSERT_EQ(dns_cache_query(&cache_, "host.test", &out), 0);
    EXPECT_EQ(out.errcode, c.failed ? static_cast<u32>(DNS_ERR_LOOKUP_FAILED) : 0u);
    EXPECT_EQ(out.ip_count, c.failed ? 0u : 2u);
    // The clock is cumulative, so only the difference is added: 30001 - 29999 moves it by 2 ms.
    ob_test_clock_advance(c.expired_at - c.still_valid_at);
    EXPECT_EQ(dns_cache_query(&cache_, "host.test", &out), -1);
  }
}

TEST_F(DnsCacheTest, TheThirtiethNameEvictsTheLeastRecentlyUsed) {
  for (int i = 0; i < 29; ++i) {
    dns_cache_entry e = answer("name" + std::to_string(i), 1);
    ASSERT_EQ(dns_cache_append(&cache_, &e), 0);
    // The steps give the names distinct times, and 29 of them add up to 290 ms, far too little for
    // an entry to expire. Eviction is then decided by use alone.
    ob_test_clock_advance(10);
  }
  EXPECT_EQ(cache_.used, 29u);
  ASSERT_TRUE(cached("name0"));  // name0 becomes the most recently used; name1 is now the oldest
  dns_cache_entry e = answer("name29", 1);
  ASSERT_EQ(dns_cache_append(&cache_, &e), 0);
  // The count stays at 29 because the new name took over a slot in a full cache.
  EXPECT_EQ(cache_.used, 29u);
  EXPECT_TRUE(cached("name0"));
  EXPECT_FALSE(cached("name1"));
  EXPECT_TRUE(cached("name2"));
  EXPECT_TRUE(cached("name29"));
}

TEST_F(DnsCacheTest, AnExpiredEntryIsReplacedBeforeTheLeastRecentlyUsed) {
  dns_cache_entry e = answer("name0", 1);
  ASSERT_EQ(dns_cache_append(&cache_, &e), 0);
  for (int i = 1; i < 29; ++i) {
    // The names fill the slots in order, so the failures name7 and name20 sit in entries[7] and
    // entries[20], which the slot checks at the end rely on.
    e = answer("name" + std::to_string(i), 1, /*failed=*/i == 7 || i == 20);
    ASSERT_EQ(dns_cache_append(&cache_, &e), 0);
  }
  // 6000 ms is past the 5 s of a failure but well within the 30 s of a resolved answer.
  ob_test_clock_advance(6000);  // the two failures have expired; name0 is least recently used
  e = answer("fresh1", 1);
  ASSERT_EQ(dns_cache_append(&cache_, &e), 0);
  e = answer("fresh2", 1);
  ASSERT_EQ(dns_cache_append(&cache_, &e), 0);
  EXPECT_TRUE(cached("name0"));
  EXPECT_TRUE(cached("fresh1"));
  EXPECT_TRUE(cached("fresh2"));
  // The slots of the two failures were taken, not name0's.
  EXPECT_STREQ(cache_.entries[7].name, "fresh1");
  EXPECT_STREQ(cache_.entries[20].name, "fresh2");
}

TEST_F(DnsCacheTest, AValidEntryStaysAndAnExpiredOneGivesItsSlot) {
  dns_cache_entry first = answer("same.test", 1);
  ASSERT_EQ(dns_cache_append(&cache_, &first), 0);
  dns_cache_entry second = answer("same.test", 3);
  // The append reports success although nothing is stored; the query shows the first answer's
  // single address instead of three.
  ASSERT_EQ(dns_cache_append(&cache_, &second), 0);  // still valid: left as it was
  dns_cache_entry out{};
  ASSERT_EQ(dns_cache_query(&cache_, "same.test", &out), 0);
  EXPECT_EQ(out.ip_count, 1u);

  ob_test_clock_advance(30001);
  EXPECT_EQ(dns_cache_query(&cache_, "same.test", &out), -1);
  dns_cache_entry third = answer("same.test", 3);
  ASSERT_EQ(dns_cache_append(&cache_, &third), 0);
  EXPECT_EQ(cache_.used, 1u);  // the expired entry's slot was reused
  ASSERT_EQ(dns_cache_query(&cache_, "same.test", &out), 0);
  EXPECT_EQ(out.ip_count, 3u);
}

TEST_F(DnsCacheTest, NamesMatchWhole) {
  dns_cache_entry e = answer("example.test", 1);
  // "example.test" has 12 characters, so the length ends right before the NUL; the entry must be
  // found all the same.
  e.name_len = 12;  // a poster that did not count the NUL
  ASSERT_EQ(dns_cache_append(&cache_, &e), 0);
  EXPECT_TRUE(cached("example.test"));
  // One name extends the stored one and the next is a prefix of it. Both must miss, so comparing
  // only the shorter length would not do.
  EXPECT_FALSE(cached("example.test.other"));
  EXPECT_FALSE(cached("example.tes"));
}

TEST_F(DnsCacheTest, BadArguments) {
  dns_cache_entry out{};
  EXPECT_EQ(dns_cache_query(nullptr, "a", &out), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dns_cache_query(&cache_, nullptr, &out), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dns_cache_append(&cache_, nullptr), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(dns_cache_clear(nullptr), OB_ERR_INVALID_ARGUMENT);
  dns_cache_entry too_long{};
  // The whole array is filled and name_len stays 0. The entry must be refused before it takes a
  // slot, hence the check of used.
  memset(too_long.name, 'a', sizeof(too_long.name));  // no room for the NUL
  EXPECT_EQ(dns_cache_append(&cache_, &too_long), OB_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(cache_.used, 0u);
}

}  // namespace

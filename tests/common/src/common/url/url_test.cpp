// The URL object: parser, decoders, encoder, retry conversions, file names and hashes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/url.h"

TEST(UrlHash, ElfHashAndSumOverSignedBytes) {
  struct Case {
    std::string text;
    u32 hash;
    s32 sum;
  } cases[] = {
      {"a", 97, 97},
      {"www.example.com", 225236221, 1516},
      {"http://127.0.0.1:8080/a/b/file.rar?x=1", 144996753, 2719},
      {"http://h.cn/\xd6\xd0\xce\xc4.rar", 241077250, 1177},  // bytes above 127 count as negative
  };
  for (const Case& c : cases) {
    u32 hash = 0;
    s32 sum = 0;
    const u32 n = static_cast<u32>(c.text.size());
    ASSERT_EQ(ob_get_url_hash_value(c.text.c_str(), n, &hash), 0);
    EXPECT_EQ(hash, c.hash) << c.text;
    ASSERT_EQ(ob_get_url_sum(c.text.c_str(), n, &sum), 0);
    EXPECT_EQ(sum, c.sum) << c.text;
  }
  u32 hash = 0;
  s32 sum = 0;
  EXPECT_EQ(ob_get_url_hash_value(nullptr, 3, &hash), -1);
  EXPECT_EQ(ob_get_url_hash_value("abc", 0, &hash), -1);
  EXPECT_EQ(ob_get_url_sum(nullptr, 1, &sum), -1);
  EXPECT_EQ(ob_get_url_sum("abc", 4, &sum), -1);  // shorter than n
  ASSERT_EQ(ob_get_url_hash_value("abcdef", 3, &hash), 0);  // only the first n count
  u32 abc = 0;
  ASSERT_EQ(ob_get_url_hash_value("abc", 3, &abc), 0);
  EXPECT_EQ(hash, abc);
}

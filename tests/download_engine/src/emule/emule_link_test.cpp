// eD2k file links: the parts that a link must have, the optional ones, and the name's decoding.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "download_task/download_task.h"
#include "emule/emule_utility.h"

namespace {

constexpr const char* kHash = "0123456789ABCDEF0123456789ABCDEF";

std::string file_link(const std::string& name, const std::string& size, const std::string& rest) {
  return "ed2k://|file|" + name + "|" + size + "|" + kHash + "|" + rest;
}

TEST(Ed2kLink, TheRequiredPartsAndEveryOptionalOne) {
  const std::string link = file_link("a%20b.avi", "274877906944",
                                     "h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567|p=" + std::string(kHash) +
                                         ":" + kHash + "|s=http://127.0.0.1/a.avi|/|" +
                                         "sources,127.0.0.2:4662,bad,127.0.0.3:0,127.0.0.4:80|/");
  ed2k_link_info info;
  ASSERT_EQ(emule_extract_ed2k_link(link.c_str(), &info), 0);
  EXPECT_STREQ(info._file_name, "a b.avi");
  EXPECT_EQ(info._file_size, 1ull << 38);
  EXPECT_EQ(info._file_id[0], 0x01);
  EXPECT_EQ(info._file_id[15], 0xEF);
  EXPECT_EQ(info._has_aich_hash, 1u);
  EXPECT_EQ(info._aich_hash[1], 0x44);
  EXPECT_EQ(info._part_hash_num, 2u);
  EXPECT_STREQ(info._source_url, "http://127.0.0.1/a.avi");
  ASSERT_EQ(info._source_num, 2u);
  EXPECT_EQ(info._source_ip[0], inet_addr("127.0.0.2"));
  EXPECT_EQ(info._source_port[0], 4662);
  EXPECT_EQ(info._source_ip[1], inet_addr("127.0.0.4"));
  EXPECT_EQ(info._source_port[1], 80);
}

TEST(Ed2kLink, EscapedSeparatorsAndAGbkName) {
  // "%7C" for '|' and a GBK name ("中文" is D6 D0 CE C4) that becomes UTF-8.
  const std::string link = std::string("ed2k://%7Cfile%7C%D6%D0%CE%C4.txt%7C10%7C") + kHash + "%7C/";
  ed2k_link_info info;
  ASSERT_EQ(emule_extract_ed2k_link(link.c_str(), &info), 0);
  EXPECT_STREQ(info._file_name, "\xE4\xB8\xAD\xE6\x96\x87.txt");
  EXPECT_EQ(info._file_size, 10u);
  EXPECT_EQ(info._has_aich_hash, 0u);
}

TEST(Ed2kLink, BrokenLinksAreRefusedAndTheRecordIsCleared) {
  const std::string long_name(600, 'n');
  struct Case {
    std::string link;
    int expected;
  } cases[] = {
      {"ed2k://|server|127.0.0.1|4661|/", -1},
      {"http://|file|a|1|" + std::string(kHash) + "|/", -1},
      {"ed2k://|file|a|1|/", -1},
      {file_link("", "1", "/"), -1},
      {file_link("a", "0", "/"), -1},
      {file_link("a", "274877906945", "/"), -1},  // above 2^38
      {file_link("a", "12x", "/"), -1},
      {"ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDE|/", -1},
      {"ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEG|/", -1},
      {file_link("a", "1", "h=ABC|/"), -1},
      {file_link("a", "1", "p=0123|/"), -1},
      {file_link(long_name, "1", "/"), DT_ERR_INVALID_FILE_NAME},
  };
  for (const Case& c : cases) {
    ed2k_link_info info;
    std::memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(emule_extract_ed2k_link(c.link.c_str(), &info), c.expected) << c.link.substr(0, 60);
    const ed2k_link_info zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0) << c.link.substr(0, 60);
  }
}

}  // namespace

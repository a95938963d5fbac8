// eD2k file links: the pieces a link must have, the optional ones (tested on every piece), the
// escaped separators and the name's decoding; what a parse leaves is the caller's to free.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "download_task/download_task.h"
#include "emule/emule_utility.h"

namespace {

// Checks the eD2k link parser by building links as text, parsing each into a record and comparing
// the fields or the refusal code. Parsed ties the steps together: its constructor fills the record
// with junk and parses, and its destructor frees what the parse left, also after a refusal. The
// tests go from a link with every optional piece, through tables of odd pieces and escaped
// separators, to broken links that must leave an all-zero record.
constexpr const char* kHash = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kHash2 = "FEDCBA9876543210FEDCBA9876543210";

// The rest follows the separator after the hash, so "/" gives the shortest ending used here, and
// optional pieces must bring their own separators.
std::string file_link(const std::string& name, const std::string& size, const std::string& rest) {
  return "ed2k://|file|" + name + "|" + size + "|" + kHash + "|" + rest;
}

struct Parsed {
  emule_ed2k_link_info info;
  int ret;
  explicit Parsed(const std::string& link) {
    // Junk instead of zeros exposes a field the parser forgets to set. It also means a refused
    // parse must clear the record, or the destructor would free junk pointers.
    std::memset(&info, 0x5A, sizeof(info));
    ret = emule_extract_ed2k_link(link.c_str(), &info);
  }
  ~Parsed() { emule_ed2k_link_info_free(&info); }
};

TEST(Ed2kLink, TheRequiredPiecesAndEveryOptionalOne) {
  Parsed p(file_link("a%20b.avi", "274877906944",
                     "h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567|p=" + std::string(kHash) + ":" + kHash2 +
                         "|s=http://127.0.0.1/a.avi|/|sources,127.0.0.2:4662,bad,x.y:1,"
                         "127.0.0.4:80|/"));
  ASSERT_EQ(p.ret, 0);
  const emule_ed2k_link_info& info = p.info;
  EXPECT_STREQ(info._file_name, "a b.avi");
  // 2^38 bytes is the largest size accepted; one byte more is refused in the broken-link table.
  EXPECT_EQ(info._file_size, 1ull << 38);
  EXPECT_EQ(info._file_hash[0], 0x01);
  EXPECT_EQ(info._file_hash[15], 0xEF);
  // Base32 gives five bits a letter: A, B, C, D are 0, 1, 2, 3, so the second byte is 01 00010 0,
  // or 0x44. The 32 letters fill exactly 20 bytes, and the closing "67" ends them in 0xDF.
  EXPECT_EQ(info._aich_hash[1], 0x44);
  EXPECT_EQ(info._aich_hash[19], 0xDF);
  ASSERT_EQ(info._part_hash_len, 32u);  // both hashes kept
  EXPECT_EQ(info._part_hash[0], 0x01);
  EXPECT_EQ(info._part_hash[16], 0xFE);
  EXPECT_EQ(info._part_hash[31], 0x10);
  EXPECT_STREQ(info._source_url, "http://127.0.0.1/a.avi");
  // Four elements are listed. "bad" has no colon and "x.y:1" no valid address, and both are
  // dropped without failing the link, while the others keep their order.
  ASSERT_EQ(info._source_count, 2u);
  EXPECT_EQ(info._sources[0]._ip, inet_addr("127.0.0.2"));
  EXPECT_EQ(info._sources[0]._port, 4662);
  EXPECT_EQ(info._sources[1]._ip, inet_addr("127.0.0.4"));
  EXPECT_EQ(info._sources[1]._port, 80);
}

TEST(Ed2kLink, PiecesAreTestedWhereverTheyStand) {
  struct Case {
    std::string name;
    std::string link;
    u32 sources;
    u32 part_bytes;
    u8 aich0;
  };
  const std::string aich = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // The numbers are the expected source count, part-hash bytes and first AICH byte. "MFRGG" is
  // base32 for "abc", hence 0x61.
  const Case cases[] = {
      {"size 1, final slash", file_link("a", "1", "/"), 0, 0, 0},
      {"a name piece beginning h= is also the AICH hash", file_link("h=" + aich, "1", "/"), 0, 0,
       0x00},
      {"sources: one address, one element without a colon",
       file_link("a", "5", "sources,10.0.0.1:4662,nocolon|/"), 1, 0, 0},
      {"p= with a single hash and no colon keeps none",
       file_link("a", "5", "p=" + std::string(kHash) + "|/"), 0, 0, 0},
      {"p= with a trailing colon keeps one", file_link("a", "5", "p=" + std::string(kHash) + ":|/"),
       0, 16, 0},
      {"a short h= fills the first bytes", file_link("a", "5", "h=MFRGG|/"), 0, 0, 0x61},
      {"33 base32 characters", file_link("a", "5", "h=" + aich + "A|/"), 0, 0, 0x00},
      {"prefixes compare with case: H= is no AICH hash", file_link("a", "5", "H=!!|/"), 0, 0, 0},
      {"an empty piece between separators is passed over", file_link("a", "5", "|/"), 0, 0, 0},
  };
  for (const Case& c : cases) {
    Parsed p(c.link);
    ASSERT_EQ(p.ret, 0) << c.name;
    EXPECT_EQ(p.info._source_count, c.sources) << c.name;
    EXPECT_EQ(p.info._part_hash_len, c.part_bytes) << c.name;
    EXPECT_EQ(p.info._aich_hash[0], c.aich0) << c.name;
  }
  // "h=" + the name's base32 text decodes as 00 44 32 14 ...
  Parsed named(file_link("h=" + aich, "1", "/"));
  // The first AICH byte is 0x00 here, the same as with no hash at all, so the table cannot tell
  // the two apart. The second byte proves that the name piece was decoded, and the name itself is
  // still kept whole.
  EXPECT_EQ(named.info._aich_hash[1], 0x44);
  EXPECT_STREQ(named.info._file_name, ("h=" + aich).c_str());
}

TEST(Ed2kLink, EscapedSeparatorsAndAGbkName) {
  // Every separator as "%7C", and a GBK name ("中文" is D6 D0 CE C4) that becomes UTF-8.
  Parsed p(std::string("ed2k://%7Cfile%7C%D6%D0%CE%C4.txt%7C10%7C") + kHash + "%7C/");
  ASSERT_EQ(p.ret, 0);
  EXPECT_STREQ(p.info._file_name, "\xE4\xB8\xAD\xE6\x96\x87.txt");
  EXPECT_EQ(p.info._file_size, 10u);
  // A mix of both is split at '|' only; lower case "%7c" is no separator.
  EXPECT_EQ(Parsed("ed2k://|file%7Ca.txt%7C10%7C" + std::string(kHash) + "%7C/").ret, -1);
  // Without a recognised separator the link never splits into pieces, so it is refused.
  EXPECT_EQ(Parsed("ed2k://%7cfile%7ca.txt%7c10%7c" + std::string(kHash) + "%7c/").ret, -1);
}

TEST(Ed2kLink, BrokenLinksAreRefusedAndTheRecordIsCleared) {
  const std::string long_name(505, 'n');
  // Several entries sit just past a limit: 31 hex digits instead of 32, 2^38 + 1 bytes, also
  // behind leading zeros, and 34 base32 characters where 33 still pass. The bad p= follows a
  // usable source, so a late failure has to undo what was stored.
  struct Case {
    std::string link;
    int expected;
  } cases[] = {
      {"ed2k://|server|127.0.0.1|4661|/", -1},
      {"http://|file|a|1|" + std::string(kHash) + "|/", -1},
      {"ed2k://|file|a|1|", -1},  // four pieces
      {file_link("", "1", "/"), -1},
      {file_link("a", "0", "/"), -1},
      {file_link("a", "274877906945", "/"), -1},  // above 2^38
      {file_link("a", "0000000000000274877906945", "/"), -1},
      {file_link("a", "12x", "/"), -1},
      {"ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDE|/", -1},  // 31 digits
      {"ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEG|/", -1},
      {file_link("a", "1", "h=AB!D|/"), -1},
      {file_link("a", "1", "h=" + std::string(34, 'A') + "|/"), -1},
      {file_link("a", "1", "sources,x,10.0.0.1:5|p=0123:" + std::string(kHash) + "|/"), -1},
      {file_link(long_name, "1", "/"), DT_ERR_INVALID_FILE_NAME},
  };
  for (const Case& c : cases) {
    Parsed p(c.link);
    EXPECT_EQ(p.ret, c.expected) << c.link.substr(0, 60);
    // The whole record is compared, so no pointer, count or junk byte may survive a refusal.
    const emule_ed2k_link_info zero{};
    EXPECT_EQ(std::memcmp(&p.info, &zero, sizeof(p.info)), 0) << c.link.substr(0, 60);
  }
  // 504 bytes is the longest name accepted; the 505 above get their own error code instead of -1.
  EXPECT_EQ(Parsed(file_link(std::string(504, 'n'), "1", "/")).ret, 0);
}

}  // namespace

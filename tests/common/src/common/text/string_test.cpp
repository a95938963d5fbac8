// String and memory functions: copies, searches, trimming, replacing, UTF-8 cuts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/list.h"
#include "common/mempool.h"
#include "common/ob_string.h"
#include "interface/ob_fs.h"
#include "nb_test_support.h"

namespace {

// Checks the string helpers by exact bytes, pointers and lengths, often on buffers changed in
// place. For splitting, ob_divide_str pushes heap pieces onto a list and take_pieces pops, copies
// and frees them, while the Divide fixture sets up the node allocator that the list depends on.
// The last test prints formatted text to a file and reads it back once the file is closed.
TEST(String, CopyStopsAfterNulAndLeavesTheRest) {
  char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(ob_strncpy(buffer, "ab", 6), 0);
  // The copy ends with the NUL and does not pad up to n as strncpy would: bytes 3 to 5 are still
  // x. The length 8 is given because the expected text holds a NUL itself.
  EXPECT_EQ(std::string(buffer, 8), std::string("ab\0xxxxx", 8));
  EXPECT_EQ(ob_strncpy(buffer, "abcdefgh", 3), 0);  // no terminator when n comes first
  EXPECT_EQ(std::string(buffer, 8), "abcxxxxx");
}

TEST(String, LengthsSearchesAndComparisons) {
  EXPECT_EQ(ob_strlen(nullptr), 0u);
  EXPECT_EQ(ob_strlen("abc"), 3u);
  const char* text = "a/b/c";
  EXPECT_EQ(ob_strchr(text, '/', 0), text + 1);
  // The last argument is the index where the search starts: from 2, the slash at 1 is passed over
  // and the one at 3 is found.
  EXPECT_EQ(ob_strchr(text, '/', 2), text + 3);
  EXPECT_EQ(ob_strchr(text, 'z', 0), nullptr);
  const char* twice = "abcabc";
  EXPECT_EQ(ob_strstr(twice, "bc", 2), twice + 4);
  EXPECT_EQ(ob_strrchr(text, '/'), text + 3);
  EXPECT_EQ(ob_stricmp("HeLLo", "hello"), 0);
  EXPECT_LT(ob_stricmp("abc", "abd"), 0);
  EXPECT_EQ(ob_strnicmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(ob_strnicmp("ABCx", "abcy", 4), 0);
  EXPECT_EQ(ob_toupper('q'), 'Q');
  EXPECT_EQ(ob_toupper('1'), '1');
  const char a[] = {1, static_cast<char>(0x80)};
  const char b[] = {1, 0x10};
  // As signed chars the bytes are -128 and 16, so the result is -144; read as unsigned they would
  // give +112.
  EXPECT_EQ(ob_memcmp(a, b, 2), -128 - 0x10);  // bytes read as signed chars
  EXPECT_EQ(ob_memcmp(a, a, 2), 0);
  EXPECT_EQ(ob_memcpy(nullptr, a, 1), OB_ERR_INVALID_ARGUMENT);
  // A null pointer is accepted when there is nothing to copy.
  EXPECT_EQ(ob_memcpy(nullptr, nullptr, 0), 0);
}

TEST(String, TrimAndLowerCase) {
  char text[] = "\t value \r\n";
  ob_trim_prefix_lws(text);
  ob_trim_postfix_lws(text);
  EXPECT_STREQ(text, "value");
  char keep[] = "\vx\f";  // only TAB, LF, CR and space are white space
  ob_trim_prefix_lws(keep);
  ob_trim_postfix_lws(keep);
  EXPECT_STREQ(keep, "\vx\f");
  char all[] = " \t ";
  ob_trim_postfix_lws(all);
  EXPECT_STREQ(all, "");
  char mixed[] = "AbC-Z1";
  ob_string_to_low_case(mixed);
  EXPECT_STREQ(mixed, "abc-z1");
}

TEST(String, Replace) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    u32 capacity;
    int ret;
    const char* expected;
  } cases[] = {
      {"aaaa", "aa", "b", 64, 0, "bb"},
      {"aba", "a", "aa", 64, 0, "aabaa"},  // output of a replacement is not searched again
      {"abc", "x", "yy", 64, 0, "abc"},    // no occurrence
      {"a.b.c", ".", "", 64, 0, "abc"},
      {"aba", "a", "aa", 5, -1, "aba"},    // result needs 6 bytes
      {"aba", "a", "aa", 6, 0, "aabaa"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    strcpy(buffer, c.text);
    EXPECT_EQ(ob_replace_str(buffer, c.capacity, c.pattern, c.replacement), c.ret) << c.text;
    // The capacity includes the terminator: "aabaa" is refused at 5 and fits at 6. A refused call
    // leaves the text as it was.
    EXPECT_STREQ(buffer, c.expected) << c.text;
  }
  std::string long_text(1024, 'a');
  std::string buffer = long_text;
  // Growing the string appends zero bytes, so the text stays terminated and the buffer really has
  // the 4096 bytes passed below.
  buffer.resize(4096);
  // The result of 2048 characters would fit in 4096 bytes, so it is the length of the text that is
  // refused here, not the capacity.
  EXPECT_EQ(ob_replace_str(buffer.data(), 4096, "a", "bb"), -1);  // 1024 characters: too long
  EXPECT_EQ(std::string(buffer.c_str()), long_text);
  EXPECT_EQ(ob_replace_str(buffer.data(), 4096, "aa", "b"), 0);   // shrinking has no limit
  EXPECT_EQ(std::string(buffer.c_str()), std::string(512, 'b'));
}

TEST(String, Utf8PrefixLength) {
  const char* two = "a\xE4\xB8\xAD";  // 'a' and a 3-byte character
  // Three bytes would split the character at bytes 1 to 3, so it is left out whole; four bytes
  // take it in.
  EXPECT_EQ(ob_get_sub_utf8_str_len(two, 3), 1u);
  EXPECT_EQ(ob_get_sub_utf8_str_len(two, 4), 4u);
  EXPECT_EQ(ob_get_sub_utf8_str_len(two, 100), 4u);
  EXPECT_EQ(ob_get_sub_utf8_str_len(nullptr, 10), 0u);
  EXPECT_EQ(ob_get_sub_utf8_str_len("\x80\x80x", 2), 2u);  // stray continuation bytes
  // E4 starts a 3-byte character, but the terminator comes after two, so the cut falls before it.
  EXPECT_EQ(ob_get_sub_utf8_str_len("ab\xE4\xB8", 10), 2u);  // text ends inside a character
}

}  // namespace

namespace {

// Empties the list and owns what it pops: a piece is copied first and then released, so the
// elements must come from ob_malloc.
std::vector<std::string> take_pieces(list* pieces) {
  std::vector<std::string> out;
  void* piece = nullptr;
  while (list_size(pieces) > 0) {
    list_pop(pieces, &piece);
    out.emplace_back(static_cast<char*>(piece));
    ob_free(piece);
  }
  return out;
}

class Divide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(list_alloctor_init(), 0);
    list_init(&pieces_);
  }
  void TearDown() override {
    take_pieces(&pieces_);
    // AllocationFailureEmptiesTheList shuts the allocator down, so it is started again for
    // whatever runs next in this process.
    list_alloctor_init();
  }
  list pieces_;
};

// A separator ends a piece, even an empty one. The text after the last separator becomes a piece
// only if it is not empty, and a text without a separator gives none.
TEST_F(Divide, SplitsAtEverySeparator) {
  using Pieces = std::vector<std::string>;
  struct Case {
    const char* text;
    Pieces expected;
  } cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,,b,", {"a", "", "b"}},  // nothing after the last separator: no piece
      {",a", {"", "a"}},
      {"abc", {}},                 // no separator: nothing
      {"", {}},
      {",", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ob_divide_str(c.text, ',', &pieces_), 0) << c.text;
    EXPECT_EQ(take_pieces(&pieces_), c.expected) << c.text;
  }
}

TEST_F(Divide, AllocationFailureEmptiesTheList) {
  void* earlier = nullptr;
  ASSERT_EQ(ob_malloc(4, &earlier), 0);
  strcpy(static_cast<char*>(earlier), "old");
  ASSERT_EQ(list_push(&pieces_, earlier), 0);
  // Has to follow the push above, which needs a node of its own.
  list_alloctor_uninit();  // no list node can be had now
  EXPECT_EQ(ob_divide_str("x,y", ',', &pieces_), OB_ERR_NO_MEMORY);
  EXPECT_EQ(list_size(&pieces_), 0u);  // also the element that was there before
}

TEST(FilePrint, FormatsAndWritesAtMost511Characters) {
  nbtest::TempDir dir;
  ob_file file = OB_INVALID_FILE;
  ASSERT_EQ(ob_open_ex(dir.file("out").c_str(), OB_OPEN_RDWR_CREATE, &file), 0);
  // Success is 0, not the number of characters as with fprintf.
  EXPECT_EQ(ob_fprintf(file, "%s=%u\n", "key", 5u), 0);
  std::string big(600, 'z');
  EXPECT_EQ(ob_fprintf(file, "%s", big.c_str()), 0);
  ob_close_ex(file);
  // The limit counts per call: the 6 characters of the first print do not reduce the 511 of the
  // second.
  EXPECT_EQ(nbtest::read_file(dir.file("out")), "key=5\n" + std::string(511, 'z'));
}

}  // namespace

// Code-page tables, conversions and the code-page guess.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ob_iconv.h"

namespace {

// Checks the GBK, Big5 and UTF-8 conversions of ob_iconv.h against byte sequences written out by
// hand, working up from single codes to whole strings. The first tests pin down which codes hold a
// character and how one character converts. The string tests then cover results, size queries,
// buffer limits and bad input, and the last two cover the guess of a text's code page and the
// calls that guess before they convert. In the string calls the length argument is both input and
// output: it carries the buffer size in and the result size out, so it is set again before each
// call.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Puts the high byte first, the order a double-byte character has in text, whatever the byte order
// of the host: 0xA140 becomes A1 then 40.
std::string code_text(u16 code) { return bytes({code >> 8, code & 0xFF}); }

}  // namespace

TEST(CodePageTables, IndexSpacesAndCodePage950) {
  EXPECT_EQ(is_gbk_char(0xD7FA), 0);  // 0xD7FA..0xD7FE hold no character
  EXPECT_EQ(is_gbk_char(0xA1A1), 1);  // the ideographic space of the symbol block
  EXPECT_EQ(is_gbk_char(0xA9F0), 0);  // beyond the symbol block's last code
  EXPECT_EQ(is_gbk_char(0xFE50), 0);  // beyond 0xFE4F
  EXPECT_EQ(is_gbk_char(0xAAA1), 0);  // user-defined area
  // 0x7F is no trail byte in GBK, although its neighbours 0x7E and 0x80 are.
  EXPECT_EQ(is_gbk_char(0x817F), 0);
  // The Big5 table is code page 950's, its additions included.
  struct Case {
    u16 code;
    std::string utf8;  // empty: no character
  } cases[] = {
      {0xA140, "\xe3\x80\x80"}, {0xA145, "\xe2\x80\xa7"}, {0xA1C2, "\xc2\xaf"},
      {0xA240, "\xef\xbc\xbc"}, {0xA3E1, "\xe2\x82\xac"}, {0xF9FE, "\xe2\x96\x93"},
      {0xC840, "\xef\x9e\xac"}, {0xA3C0, ""},              {0xA0A1, ""},
      {0xFA40, ""},             {0xA17F, ""},
  };
  for (const Case& c : cases) {
    char utf8[4] = {};
    // The temporary string lives until the end of this statement, so its data() stays valid for
    // the whole call.
    const s32 n = ob_big5_2_utf8_char(code_text(c.code).data(), utf8);
    EXPECT_EQ(is_big5_char(c.code), c.utf8.empty() ? 0 : 1) << std::hex << c.code;
    // A negative answer is folded into an empty string, so one comparison covers both the mapped
    // codes and those without a character.
    EXPECT_EQ(n < 0 ? std::string() : std::string(utf8, static_cast<size_t>(n)), c.utf8)
        << std::hex << c.code;
  }
}

TEST(CodePageChars, UnicodeToUtf8Bounds) {
  // The cases sit on both sides of each change of length: 0x7F takes one byte and 0x80 two, 0x7FF
  // two and 0x800 three. 0xFFE5 is still converted, while 0xFFE6 is refused.
  struct Case {
    u32 code_point;
    s32 answer;
    std::string out;
  } cases[] = {
      {0x41, 1, "A"},
      {0x7F, 1, "\x7f"},
      {0x80, 2, "\xc2\x80"},
      {0x7FF, 2, "\xdf\xbf"},
      {0x800, 3, "\xe0\xa0\x80"},
      {0xFFE5, 3, "\xef\xbf\xa5"},
      {0xFFE6, -1, ""},
  };
  for (const Case& c : cases) {
    // Filled with a non-zero byte so that a terminator found later must have been written by the
    // call.
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ob_unicode_to_uft8(c.code_point, out), c.answer) << c.code_point;
    if (c.answer > 0) {
      EXPECT_EQ(std::string(out, static_cast<size_t>(c.answer)), c.out);
      // A three-byte result is not checked for a terminator, so callers have to go by the answer
      // and not by strlen.
      if (c.answer < 3) {
        EXPECT_EQ(out[c.answer], 0) << "shorter forms are terminated";
      }
    }
  }
}

TEST(CodePageChars, Utf8ToUnicode) {
  // 0xFFFF stands for "no character": it answers the empty text, a four-byte form and a sequence
  // that is cut short.
  EXPECT_EQ(ob_uft8_to_unicode(""), 0xFFFFu);
  EXPECT_EQ(ob_uft8_to_unicode("\xf0\x9f\x98\x80"), 0xFFFFu);
  EXPECT_EQ(ob_uft8_to_unicode("A"), 0x41u);
  EXPECT_EQ(ob_uft8_to_unicode("\x85"), 0x85u);  // a lone continuation byte is its own value
  // The payload bits join as 4 << 12, 0x38 << 6 and 0x2D, which gives 0x4000 + 0xE00 + 0x2D =
  // 0x4E2D.
  EXPECT_EQ(ob_uft8_to_unicode("\xe4\xb8\xad"), 0x4E2Du);
  EXPECT_EQ(ob_uft8_to_unicode("\xc2\xa9"), 0xA9u);
  EXPECT_EQ(ob_uft8_to_unicode("\xe4\xb8"), 0xFFFFu);  // cut short: never read past the NUL
}

// The lead byte alone does not settle the region: 0xB0A1 is in region 0, but 0xB040, with the same
// lead and a lower trail, is in region 2. The answer 255 means that the code is in none of them.
TEST(CodePageChars, GbkRegions) {
  struct Case {
    u16 code;
    int region;
  } cases[] = {{0xB0A1, 0}, {0xF7FE, 0}, {0x8140, 1}, {0xA0FE, 1}, {0xAA40, 2},
               {0xFEA0, 2}, {0xA1A1, 3}, {0xA9EF, 3}, {0xA840, 4}, {0xA995, 4},
               {0xB040, 2}, {0xA1F0, 255}, {0x80A1, 255}, {0xA140, 255}};
  for (const Case& c : cases) EXPECT_EQ(ob_get_gbk_type(c.code), c.region) << std::hex << c.code;
}

TEST(CodePageStrings, ConversionsAndCounts) {
  const std::string gbk = std::string("a") + bytes({0xD6, 0xD0, 0xCE, 0xC4}) + ".rar";  // "a中文.rar"
  const std::string utf8 = "a\xe4\xb8\xad\xe6\x96\x87.rar";
  const std::string big5 = std::string("a") + bytes({0xA4, 0xA4, 0xA4, 0xE5}) + ".rar";
  struct Case {
    const char* name;
    s32 (*fn)(const char*, u32, char*, u32*);
    std::string in, out;
  } cases[] = {
      {"gbk->utf8", ob_gbk_2_utf8_str, gbk, utf8},
      {"utf8->gbk", ob_utf8_2_gbk_str, utf8, gbk},
      {"big5->utf8", ob_big5_2_utf8_str, big5, utf8},
      {"utf8->big5", ob_utf8_2_big5_str, utf8, big5},
      {"big5->gbk", ob_big5_2_gbk_str, big5, gbk},
  };
  for (const Case& c : cases) {
    char out[64];
    u32 len = sizeof(out);
    // The expected 2 matches the two ideographs; the five ASCII characters around them are not
    // counted.
    EXPECT_EQ(c.fn(c.in.c_str(), static_cast<u32>(c.in.size()), out, &len), 2) << c.name;
    EXPECT_EQ(std::string(out, len), c.out) << c.name;
    // The terminator lies just after the reported length and is not part of it. The array starts
    // uninitialised, so the call has to write it.
    EXPECT_EQ(out[len], 0) << c.name;
    // Without a buffer: the size the result needs.
    u32 need = 0;
    // The size reported here leaves out the terminator: 11 for the UTF-8 result, which is 1 + 6 +
    // 4 bytes.
    EXPECT_EQ(c.fn(c.in.c_str(), static_cast<u32>(c.in.size()), nullptr, &need), 2) << c.name;
    EXPECT_EQ(need, c.out.size()) << c.name;
    // A length that is not the text's strlen.
    len = sizeof(out);
    EXPECT_EQ(c.fn(c.in.c_str(), static_cast<u32>(c.in.size()) - 1, out, &len), -1) << c.name;
  }
}

TEST(CodePageStrings, OutputMustBeLargerThanTheResult) {
  const std::string gbk = bytes({0xD6, 0xD0, 0xCE, 0xC4});  // 6 bytes as UTF-8
  for (u32 size = 0; size <= 8; ++size) {
    char out[8];
    // The fill tells apart the bytes that a failure clears and those that the call must not touch.
    std::memset(out, 'x', sizeof(out));
    u32 len = size;
    s32 r = ob_gbk_2_utf8(gbk.c_str(), 4, out, &len);
    // Six bytes of result do not fit in a buffer of six, because the terminator needs a seventh.
    if (size <= 6) {
      EXPECT_EQ(r, -1) << size;
      EXPECT_EQ(len, 0u) << size;
      for (u32 i = 0; i < size; ++i) EXPECT_EQ(out[i], 0) << "failure leaves the buffer cleared";
      if (size < 8) {
        EXPECT_EQ(out[size], 'x') << "never written past the size";
      }
    } else {
      EXPECT_EQ(r, 0) << size;
      EXPECT_EQ(len, 6u);
    }
  }
}

TEST(CodePageStrings, InvalidOrUnmappedInputFailsTheWholeConversion) {
  using Fn = s32 (*)(const char*, u32, char*, u32*);
  // The split literals, as in "\xe4\xb8" "A", keep the letter out of the hex escape, which would
  // otherwise take it as one more digit. Several inputs start with text that converts well, so
  // that the failure comes after output may have been written.
  struct Case {
    const char* name;
    Fn fn;
    std::string in;
  } cases[] = {
      {"gbk user area", ob_gbk_2_utf8, "ok" + bytes({0xAA, 0xA1})},
      {"gbk 0xD7FA", ob_gbk_2_utf8, bytes({0xD7, 0xFA})},
      {"gbk lead byte at the end", ob_gbk_2_utf8, "ab" + bytes({0xB0})},
      {"gbk 0x80", ob_gbk_2_utf8, "a" + bytes({0x80}) + "b"},
      {"gbk 0xFF", ob_gbk_2_utf8, "a" + bytes({0xFF}) + "b"},
      {"gbk trail below 0x40", ob_gbk_2_utf8, bytes({0xB0, 0x30})},
      {"big5 lead byte at the end", ob_big5_2_utf8, "ab" + bytes({0xB0})},
      {"big5 byte below the leads", ob_big5_2_utf8, "a" + bytes({0x90, 0x62})},
      {"big5 0xA3C0", ob_big5_2_gbk_str, bytes({0xA3, 0xC0})},
      {"utf8 four-byte", ob_utf8_2_gbk, "\xf0\x9f\x98\x80"},
      {"utf8 cut short", ob_utf8_2_gbk, "a\xe4\xb8"},
      {"utf8 third byte missing", ob_utf8_2_gbk, "\xe4\xb8" "A"},
      {"utf8 second byte missing", ob_utf8_2_big5, "\xe4" "AB"},
      {"utf8 lone continuation", ob_utf8_2_gbk, "a\x85"},
      {"utf8 overlong", ob_utf8_2_gbk, "\xc0\x80"},
      {"utf8 overlong three-byte", ob_utf8_2_gbk, "\xe0\x80\xaf"},
      {"utf8 surrogate", ob_utf8_2_big5, "\xed\xa0\x80"},
      {"utf8 beyond U+10FFFF", ob_utf8_2_gbk, "\xf5\x80\x80\x80"},
      {"utf8 not in gbk", ob_utf8_2_gbk, "\xea\xb0\x80"},
      {"utf8 not in big5", ob_utf8_2_big5, "\xe4\xb8\xad\xea\xb0\x80"},
  };
  for (const Case& c : cases) {
    char out[32];
    std::memset(out, 'x', sizeof(out));
    u32 len = sizeof(out);
    // Only the sign is checked, so a caller should test for a negative answer and not for one
    // particular value.
    EXPECT_LT(c.fn(c.in.c_str(), static_cast<u32>(c.in.size()), out, &len), 0) << c.name;
    EXPECT_EQ(out[0], 0) << c.name << ": the buffer is cleared";
  }
}

// ASCII is also the answer for text that fits no page, such as one ending in a lone lead byte, so
// it does not prove that the text is plain ASCII. In the Big5 case the first two codes are valid
// GBK as well; the comma's 0xA1 0x41 is not a GBK character and settles the guess.
TEST(CodePageGuess, Table) {
  struct Case {
    const char* name;
    std::string text;
    s32 page;
  } cases[] = {
      {"empty", "", OB_CODE_PAGE_ASCII},
      {"ascii letters", "hello world.rar", OB_CODE_PAGE_ASCII},
      {"utf8 two ideographs", "\xe4\xb8\xad\xe6\x96\x87", OB_CODE_PAGE_UTF8},
      {"gbk two ideographs", bytes({0xD6, 0xD0, 0xCE, 0xC4}), OB_CODE_PAGE_GBK},
      {"big5 with a full-width comma", bytes({0xA4, 0xA4, 0xA4, 0xE5, 0xA1, 0x41}), OB_CODE_PAGE_BIG5},
      {"utf8 text with ascii", "movie \xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87.mkv",
       OB_CODE_PAGE_UTF8},
      {"gbk name", std::string("a") + bytes({0xB2, 0xE2, 0xCA, 0xD4}) + ".rar", OB_CODE_PAGE_GBK},
      {"lone lead at the end", bytes({0xD6, 0xD0, 0xCE, 0xC4, 0xD6}), OB_CODE_PAGE_ASCII},
      {"lone lead after utf8", "\xe4\xb8\xad\xe6\x96\x87" + bytes({0x81}), OB_CODE_PAGE_ASCII},
  };
  for (const Case& c : cases) EXPECT_EQ(ob_conjecture_code_page(c.text.c_str()), c.page) << c.name;
  EXPECT_EQ(ob_conjecture_code_page(nullptr), OB_CODE_PAGE_ASCII);
}

TEST(CodePageAnyFormat, GuessThenConvertOrCopy) {
  const std::string gbk = bytes({0xD6, 0xD0, 0xCE, 0xC4});
  const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87";
  char out[32];
  u32 len = sizeof(out);
  ASSERT_EQ(ob_any_format_to_utf8(gbk.c_str(), 4, out, &len), 0);
  EXPECT_EQ(std::string(out, len), utf8);
  len = sizeof(out);
  ASSERT_EQ(ob_any_format_to_gbk(utf8.c_str(), 6, out, &len), 0);
  EXPECT_EQ(std::string(out, len), gbk);
  // Already in the target: copied, cut to the buffer on a character boundary, without a
  // terminator.
  std::memset(out, 'x', sizeof(out));
  // Four bytes have room for one three-byte character and part of the next, so only three are
  // copied and the fourth keeps its fill.
  len = 4;
  ASSERT_EQ(ob_any_format_to_utf8(utf8.c_str(), 6, out, &len), 0);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(out, 4), utf8.substr(0, 3) + "x");
  // The same cut for GBK: three bytes hold one whole two-byte character.
  len = 3;
  ASSERT_EQ(ob_any_format_to_gbk(gbk.c_str(), 4, out, &len), 0);
  EXPECT_EQ(len, 2u);
  // A text taken for the target's page or for ASCII is never copied when it is not valid
  // there: a lone lead byte at the end makes the guess ASCII.
  const std::string cut = gbk + bytes({0xD6});
  len = sizeof(out);
  EXPECT_EQ(ob_any_format_to_utf8(cut.c_str(), 5, out, &len), -1);
  EXPECT_EQ(len, 0u);
  len = sizeof(out);
  EXPECT_EQ(ob_any_format_to_gbk(cut.c_str(), 5, out, &len), -1);
  len = sizeof(out);
  ASSERT_EQ(ob_any_format_to_gbk("abc", 3, out, &len), 0);
  EXPECT_EQ(len, 3u);
  // Without a buffer the copying path also reports the size it needs, even from a length of 0.
  len = 0;
  ASSERT_EQ(ob_any_format_to_gbk("abcd", 4, nullptr, &len), 0);
  EXPECT_EQ(len, 4u);
  // Errors.
  len = sizeof(out);
  EXPECT_EQ(ob_any_format_to_utf8(nullptr, 4, out, &len), -1);
  EXPECT_EQ(ob_any_format_to_utf8("abc", 0, out, &len), -1);
  EXPECT_EQ(ob_any_format_to_utf8("abc", 3, out, nullptr), -1);
  // Cutting to fit applies to the copy alone: a conversion that does not fit fails and sets the
  // length to 0.
  len = 3;  // too small for the converted text
  EXPECT_EQ(ob_any_format_to_utf8(gbk.c_str(), 4, out, &len), -1);
  EXPECT_EQ(len, 0u);
}

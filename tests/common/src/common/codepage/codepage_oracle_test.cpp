// The converters against the C library's iconv as an oracle: every two-byte code of GBK and of
// code page 950 both ways, and random byte strings through every string converter. Where both
// accept a text they must agree byte for byte; a text iconv refuses must be refused here.
#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/ob_iconv.h"

namespace {

// One iconv converter, kept open; Convert answers the whole text converted, or nothing when
// iconv refuses any of it (an invalid or cut sequence, or a character the target lacks).
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  std::optional<std::string> convert(const std::string& in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string src = in;
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = src.data();
    char* op = out.data();
    size_t il = src.size(), ol = out.size();
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
    out.resize(out.size() - ol);
    return out;
  }

 private:
  iconv_t cd_;
};

using Converter = s32 (*)(const char*, u32, char*, u32*);

// Ours, with a buffer large enough for any result; nothing when it fails.
std::optional<std::string> ours(Converter fn, const std::string& in) {
  std::vector<char> out(in.size() * 3 + 8);
  u32 len = static_cast<u32>(out.size());
  if (fn(in.c_str(), static_cast<u32>(in.size()), out.data(), &len) < 0) return std::nullopt;
  return std::string(out.data(), len);
}

std::string two(u32 lead, u32 trail) {
  return std::string{static_cast<char>(lead), static_cast<char>(trail)};
}

struct DoubleBytePage {
  const char* iconv_name;
  Converter to_utf8;
  Converter from_utf8;
  s32 (*is_char)(u16);
  int characters;  // two-byte codes that iconv decodes
};

TEST(CodePageOracle, EveryTwoByteCodeBothWaysAsIconvConvertsIt) {
  const DoubleBytePage pages[] = {
      {"GBK", ob_gbk_2_utf8, ob_utf8_2_gbk, is_gbk_char, 21791},
      {"CP950", ob_big5_2_utf8, ob_utf8_2_big5, is_big5_char, 13911},
      {"BIG5", ob_big5_2_utf8, ob_utf8_2_big5, is_big5_char, 13911},  // the same in glibc
  };
  for (const DoubleBytePage& page : pages) {
    SCOPED_TRACE(page.iconv_name);
    Iconv decode("UTF-8", page.iconv_name), encode(page.iconv_name, "UTF-8");
    ASSERT_TRUE(decode.ok() && encode.ok());
    int characters = 0;
    for (u32 lead = 0x81; lead <= 0xFE; ++lead) {
      for (u32 trail = 0x01; trail <= 0xFF; ++trail) {
        const std::string code = two(lead, trail);
        const auto want = decode.convert(code);
        const auto got = ours(page.to_utf8, code);
        // iconv decodes a lead byte only together with its trail byte.
        ASSERT_EQ(got.has_value(), want.has_value()) << std::hex << lead << ' ' << trail;
        ASSERT_EQ(page.is_char(static_cast<u16>(lead << 8 | trail)), want ? 1 : 0);
        if (!want) continue;
        ++characters;
        ASSERT_EQ(*got, *want) << std::hex << lead << ' ' << trail;
        // Back: the code iconv encodes the character as (for a character two codes share,
        // the one iconv chooses).
        const auto back_want = encode.convert(*want);
        ASSERT_TRUE(back_want.has_value());
        ASSERT_EQ(ours(page.from_utf8, *want), back_want) << std::hex << lead << ' ' << trail;
      }
    }
    EXPECT_EQ(characters, page.characters);
  }
}

// Random texts, mostly built from characters of the source page so that many are valid, with
// stray bytes, cut sequences and ASCII among them.
class TextMaker {
 public:
  explicit TextMaker(unsigned seed) : rng_(seed) {}
  std::string make(const char* page) {
    const std::string p(page);
    std::string s;
    const int pieces = pick(1, 10);
    for (int i = 0; i < pieces; ++i) {
      const int kind = pick(0, 99);
      if (kind < 25) {
        s += static_cast<char>(pick(0x20, 0x7E));
      } else if (kind < 80) {
        s += character(p);
      } else if (kind < 90) {
        s += static_cast<char>(pick(0x80, 0xFF));
      } else {
        std::string c = character(p);
        s += c.substr(0, c.size() - 1);  // cut short
      }
    }
    return s;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  std::string character(const std::string& page) {
    if (page == "UTF-8") {
      // Mostly Chinese, some of every length, some beyond the tables.
      const int kind = pick(0, 9);
      u32 cp = kind < 6   ? static_cast<u32>(pick(0x4E00, 0x9FA5))
               : kind < 8 ? static_cast<u32>(pick(0x80, 0xFFFF))
               : kind < 9 ? static_cast<u32>(pick(0x2000, 0x33FF))
                          : static_cast<u32>(pick(0x10000, 0x10FFFF));
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x3000;
      std::string s;
      if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
      } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      }
      s += static_cast<char>(0x80 | (cp & 0x3F));
      return s;
    }
    // A two-byte code in the page's lead range, any trail byte but NUL.
    const int lead = page == "GBK" ? pick(0x81, 0xFE) : pick(0xA1, 0xF9);
    return two(static_cast<u32>(lead), static_cast<u32>(pick(0x01, 0xFF)));
  }
  std::mt19937 rng_;
};

// Why ours may refuse a text that iconv converts: glibc reads the single byte 0x80 as a
// character of GBK and CP950, encodes U+20AC as that byte in GBK and U+0080 in CP950, and the
// tables stop at U+FFE5 (no four-byte UTF-8, no U+FFE6 and above).
bool beyond_the_tables(const std::string& from, const std::string& in, const std::string& to,
                       const std::string& out) {
  auto lone_0x80 = [](const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      const u8 c = static_cast<u8>(s[i]);
      if (c == 0x80) return true;
      if (c > 0x80) ++i;  // a lead byte and its trail
    }
    return false;
  };
  auto beyond_ffe5 = [](const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      const u8 c = static_cast<u8>(s[i]);
      if (c >= 0xF0) return true;
      if (c == 0xEF && i + 2 < s.size() && static_cast<u8>(s[i + 1]) == 0xBF &&
          static_cast<u8>(s[i + 2]) >= 0xA6) {
        return true;
      }
    }
    return false;
  };
  return (from == "UTF-8" ? beyond_ffe5(in) : lone_0x80(in)) || (to != "UTF-8" && lone_0x80(out));
}

TEST(CodePageOracle, RandomTextsThroughEveryConverter) {
  struct Case {
    const char* name;
    Converter fn;
    const char* from;
    const char* to;
  } cases[] = {
      {"gbk to utf-8", ob_gbk_2_utf8, "GBK", "UTF-8"},
      {"big5 to utf-8", ob_big5_2_utf8, "CP950", "UTF-8"},
      {"big5 to gbk", ob_big5_2_gbk_str, "CP950", "GBK"},
      {"utf-8 to gbk", ob_utf8_2_gbk, "UTF-8", "GBK"},
      {"utf-8 to big5", ob_utf8_2_big5, "UTF-8", "CP950"},
  };
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  TextMaker maker(seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iconv oracle(c.to, c.from);
    ASSERT_TRUE(oracle.ok());
    int accepted = 0, refused = 0;
    for (int i = 0; i < 10000; ++i) {
      const std::string in = maker.make(c.from);
      const auto want = oracle.convert(in);
      const auto got = ours(c.fn, in);
      if (got) {
        ++accepted;
        // Never an output that iconv would not have made: no raw or malformed bytes.
        ASSERT_TRUE(want.has_value()) << testing::PrintToString(in);
        ASSERT_EQ(*got, *want) << testing::PrintToString(in);
      } else {
        ++refused;
        if (want) {
          ASSERT_TRUE(beyond_the_tables(c.from, in, c.to, *want)) << testing::PrintToString(in);
        }
      }
    }
    // Both paths were exercised.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(refused, 500);
  }
}

TEST(CodePageOracle, AnyFormatGivesOnlyWellFormedOutput) {
  struct Case {
    const char* name;
    Converter fn;
    const char* target;
  } cases[] = {
      {"to utf-8", ob_any_format_to_utf8, "UTF-8"},
      {"to gbk", ob_any_format_to_gbk, "GBK"},
  };
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  TextMaker maker(seed);
  const char* sources[] = {"GBK", "CP950", "UTF-8"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iconv check("UTF-16LE", c.target);
    ASSERT_TRUE(check.ok());
    int accepted = 0;
    for (int i = 0; i < 10000; ++i) {
      const std::string in = maker.make(sources[i % 3]);
      const auto got = ours(c.fn, in);
      if (!got) continue;
      ++accepted;
      ASSERT_TRUE(check.convert(*got).has_value()) << testing::PrintToString(in);
    }
    EXPECT_GT(accepted, 500);
  }
}

}  // namespace

// The library's own format routine: conversions, literal '%' rules, truncation.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/ob_string.h"

namespace {

// Not marked as printf-like on purpose: the literal-'%' cases below are formats that a printf
// checker would reject, yet the routine defines what they print.
std::string fmt(u32 size, const char* format, ...) {
  char buffer[128];
  memset(buffer, '#', sizeof buffer);
  va_list arguments;
  va_start(arguments, format);
  int n = ob_vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  EXPECT_EQ(static_cast<size_t>(n), strlen(buffer));
  return std::string(buffer);
}

TEST(Format, Conversions) {
  EXPECT_EQ(fmt(64, "%d", -5), "-5");
  EXPECT_EQ(fmt(64, "%d", INT_MIN), "-2147483648");
  EXPECT_EQ(fmt(64, "%u", 4294967295u), "4294967295");
  EXPECT_EQ(fmt(64, "%x", 255u), "FF");
  EXPECT_EQ(fmt(64, "%X", 0xABCDEF01u), "ABCDEF01");
  EXPECT_EQ(fmt(64, "%x", 0u), "0");
  EXPECT_EQ(fmt(64, "%ld", -7L), "-7");
  EXPECT_EQ(fmt(64, "%lu", 42UL), "42");
  EXPECT_EQ(fmt(64, "%lld", -1LL), "-1");
  EXPECT_EQ(fmt(64, "%lld", LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(fmt(64, "%llu", ULLONG_MAX), "18446744073709551615");
  EXPECT_EQ(fmt(64, "%s", "text"), "text");
  EXPECT_EQ(fmt(64, "[%s]", static_cast<const char*>(nullptr)), "[]");
  EXPECT_EQ(fmt(64, "a%db%uc%sd", 1, 2u, "x"), "a1b2cxd");
  // 64-bit arguments between 32-bit ones keep the argument list aligned.
  EXPECT_EQ(fmt(64, "%d %llu %d", 1, 1ULL << 40, 3), "1 1099511627776 3");
}

TEST(Format, PercentBeforeOtherCharacters) {
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"100%", "100%"},      // single '%' at the end
      {"%%", "%%"},          // two '%' at the end both appear
      {"%5d", "%5d"},        // widths are text
      {"%-d", "%-d"},
      {"%.2s", "%.2s"},
      {"%lx", "%lx"},        // 'l' and a letter other than d, u or l
      {"%llx", "%llx"},
      {"%q", "%q"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(64, c.format), c.expected) << c.format;
  // Two '%' before d: one '%' and a converted number.
  EXPECT_EQ(fmt(64, "%%d", 12), "%12");
  EXPECT_EQ(fmt(64, "%5%d", 3), "%53");
  EXPECT_EQ(fmt(64, "%l%d", 9), "%l9");
}

TEST(Format, Truncation) {
  EXPECT_EQ(fmt(8, "%s", "abcdefghij"), "abcdefg");
  EXPECT_EQ(fmt(4, "abcdef"), "abc");
  EXPECT_EQ(fmt(4, "ab%d", 12345), "ab5");       // the number keeps its lowest digits
  EXPECT_EQ(fmt(5, "%d", 123456), "3456");
  EXPECT_EQ(fmt(3, "a%d", -5), "a");              // no room for sign and digit
  EXPECT_EQ(fmt(1, "abc"), "");
  EXPECT_EQ(fmt(6, "%llu", ULLONG_MAX), "51615");
}

TEST(Format, SizeZeroWritesNothing) {
  char buffer[4] = {'x', 'y', 'z', 'w'};
  EXPECT_EQ(ob_snprintf(buffer, 0, "%d", 5), 0);
  EXPECT_EQ(std::string(buffer, 4), "xyzw");
  EXPECT_EQ(ob_snprintf(nullptr, 10, "%d", 5), 0);
}

TEST(Format, SnprintfAnswersLength) {
  char buffer[32];
  EXPECT_EQ(ob_snprintf(buffer, sizeof buffer, "%s:%u", "port", 8080u), 9);
  EXPECT_STREQ(buffer, "port:8080");
}

}  // namespace
